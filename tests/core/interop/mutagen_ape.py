"""MP3 files with APEv2 tags written by mutagen for the tag translation, and their check afterwards.

Usage:
    mutagen_ape.py make DIR    writes DIR/tt.ini, the files and DIR/before.json
    mutagen_ape.py check DIR   prints one line per file: "NAME ok", or NAME and what differs

The check reads each file back with mutagen and, independently of the program under test, with a
plain walk over the stored items: the values of Artist, Album Artist, Title and Album (keys in any
case) must hold their texts translated by the table below (per UTF-16 code unit through
[translate]), an item flagged read-only its old value; every other item its key, flags and value
bytes, the items their order, the tag its header or none; the bytes before the tag (the audio, an
ID3v2 tag whose texts mutagen must read translated too) and after it (Lyrics3v2, ID3v1) theirs.

mutagen writes the tag with a header, at the end of the file or, with an ID3v1 tag saved after it,
before that. Shapes it does not write are made from its output by small builders below: a tag
without header, a Lyrics3v2 block between the tag and the ID3v1 tag, an item flagged read-only.
"""

import hashlib
import json
import os
import random
import struct
import sys

from mutagen.apev2 import APEv2, APEValue, BINARY, TEXT
from mutagen.id3 import ID3, TCON, TIT2, TPE1

# Cyrillic letters and their Latin transliteration; "Щ" grows, the two-letter ones keep their size.
LETTERS = {
    "К": "K", "и": "i", "н": "n", "о": "o", "Г": "G", "р": "r", "у": "u", "п": "p", "а": "a",
    "к": "k", "в": "v", "Щ": "Shch", "Ж": "Zh", "Ч": "Ch", "Ш": "Sh", "Ц": "Ts", "Я": "Ya",
    "З": "Z", "е": "e", "з": "z", "д": "d", "ы": "y", "й": "y", "т": "t", "л": "l", "ь": "'",
}
FOUR = ("artist", "album artist", "title", "album")
HAS_HEADER, IS_HEADER = 0x80000000, 0x20000000


def table_text():
    return "\n".join(["[translate]"] + ["f%d=%s" % (ord(c), v) for c, v in LETTERS.items()]) + "\n"


def translate(text):
    return "".join(LETTERS.get(c, c) for c in text)


def audio(name):
    return b"\xff\xfb\x90\x64" + random.Random(name).randbytes(100000)


def cover(seed, size=2000):
    return APEValue(b"cover.jpg\0" + random.Random(seed).randbytes(size), BINARY)


def items(seed, artist="Кино", title=("Группа крови", "Звезда"), picture=2000):
    return [
        ("Artist", artist),
        ("Album Artist", "Кино"),
        ("TITLE", list(title)),
        ("album", "Звезда по имени Солнце"),
        ("Year", "1989"),
        ("Comment", "Кино: не трогать"),
        ("Cover Art (Front)", cover(seed, picture)),
    ]


def locate(data):
    """Where the tag lies (start, end of the footer), as mutagen and the documents find it."""
    end = len(data)
    if data[end - 32:end - 24] != b"APETAGEX":
        assert data[end - 128:end - 125] == b"TAG"
        end -= 128
        if data[end - 9:end] == b"LYRICS200":
            end -= 15 + int(data[end - 15:end - 9])
        assert data[end - 32:end - 24] == b"APETAGEX"
    size, count, flags = struct.unpack("<III", data[end - 20:end - 8])
    start = end - size - (32 if flags & HAS_HEADER else 0)
    return start, end


def walk(data):
    """The items as stored: key, flags, value; and whether the tag has a header."""
    start, end = locate(data)
    size, count, flags = struct.unpack("<III", data[end - 20:end - 8])
    pos = start + (32 if flags & HAS_HEADER else 0)
    out = []
    for _ in range(count):
        length, item_flags = struct.unpack("<II", data[pos:pos + 8])
        key_end = data.index(b"\0", pos + 8)
        key = data[pos + 8:key_end].decode("ascii")
        out.append((key, item_flags, data[key_end + 1:key_end + 1 + length]))
        pos = key_end + 1 + length
    assert pos == end - 32
    return out, bool(flags & HAS_HEADER), start, end


def save_ape(path, pairs):
    tag = APEv2()
    for key, value in pairs:
        tag[key] = value
    tag.save(path)


def without_header(data):
    start, end = locate(data)
    footer = bytearray(data[end - 32:end])
    struct.pack_into("<I", footer, 20, struct.unpack("<I", footer[20:24])[0] & ~HAS_HEADER)
    return data[:start] + data[start + 32:end - 32] + bytes(footer) + data[end:]


def with_lyrics(data):
    _, end = locate(data)
    body = b"LYRICSBEGIN" + b"IND0000210" + b"EAL00012Group Kino" + b"LYR00011Pachka sigaret"
    return data[:end] + body + b"%06d" % len(body) + b"LYRICS200" + data[end:]


def read_only_album(data):
    """The album item flagged read-only (flags bit 0)."""
    start, end = locate(data)
    items, header, _, _ = walk(data)
    pos = start + (32 if header else 0)
    out = bytearray(data)
    for key, flags, value in items:
        if key.lower() == "album":
            struct.pack_into("<I", out, pos + 4, flags | 1)
        pos += 8 + len(key) + 1 + len(value)
    return bytes(out)


def id3v1_block():
    """An ID3v1.1 tag of Latin texts, which the table leaves as they are."""
    def field(text, width):
        return text.encode("latin-1").ljust(width, b"\0")
    return (b"TAG" + field("Gruppa krovi", 30) + field("Kino", 30) + field("Zvezda", 30) +
            b"1989" + field("", 28) + b"\0\x07\x11")


def make_file(directory, name, pairs, id3v2=False, id3v1=False, reshape=None):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(audio(name))
    if id3v2:
        tag = ID3()
        tag.add(TPE1(encoding=3, text=["Кино"]))
        tag.add(TIT2(encoding=1, text=["Группа крови"]))
        tag.add(TCON(encoding=0, text=["Rock"]))
        tag.save(path, v1=0)
    save_ape(path, pairs)
    if id3v1 and id3v2:
        # Saved after the APEv2 tag, mutagen puts the ID3v1 tag at the end, after it.
        ID3(path).save(path, v1=2)
    elif id3v1:
        with open(path, "ab") as f:
            f.write(id3v1_block())
    if reshape:
        with open(path, "rb") as f:
            data = f.read()
        with open(path, "wb") as f:
            f.write(reshape(data))


# name, items, ID3v2 tag, ID3v1 tag, reshape
CASES = [
    ("at-the-end.mp3", lambda: items(1), False, False, None),
    ("before-id3v1.mp3", lambda: items(2), False, True, None),
    ("all-three-tags.mp3", lambda: items(3), True, True, None),
    ("in-place.mp3", lambda: [("Artist", "ЖЧШ"), ("Title", "ЦЯ"), ("Year", "1")], False, True,
     None),
    ("must-grow-large-picture.mp3", lambda: items(5, artist="Щ" * 50, picture=300000), True,
     False, None),
    ("no-header.mp3", lambda: items(6), False, True, without_header),
    ("lyrics3v2-before-id3v1.mp3", lambda: items(7), False, True, with_lyrics),
    ("read-only-album.mp3", lambda: items(8), False, False, read_only_album),
    ("latin-only.mp3", lambda: [("Artist", "Kino"), ("Title", "Zvezda")], False, False, None),
]


def snapshot(path):
    with open(path, "rb") as f:
        data = f.read()
    items, header, start, end = walk(data)
    ape = APEv2(path)
    id3 = {}
    try:
        tag = ID3(path)
        id3 = {fid: [str(t) for t in tag[fid].text] for fid in ("TPE1", "TIT2", "TCON") if fid in tag}
        head = tag.size
    except Exception:
        head = 0
    return {
        # The four items' values as they are, every other one's by its hash.
        "items": [[key, flags, value.hex() if key.lower() in FOUR else hashlib.sha256(value).hexdigest()]
                  for key, flags, value in items],
        "header": header,
        "mutagen": {k: [v.kind, list(v) if v.kind == TEXT else hashlib.sha256(v.value).hexdigest()]
                    for k, v in ape.items()},
        "id3v2": id3,
        "audio": hashlib.sha256(data[head:start]).hexdigest(),
        "after": data[end:].hex(),
    }


def make(directory):
    with open(os.path.join(directory, "tt.ini"), "w") as f:
        f.write(table_text())
    before = {}
    for name, pairs, id3v2, id3v1, reshape in CASES:
        make_file(directory, name, pairs(), id3v2, id3v1, reshape)
        before[name] = snapshot(os.path.join(directory, name))
    with open(os.path.join(directory, "before.json"), "w") as f:
        json.dump(before, f)


def translated_item(key, flags, value):
    """The item as it must be after the translation: a text value of the four, not read-only,
    translated; any other as it was."""
    if key.lower() not in FOUR or flags & 7 != 0:
        return [key, flags, value]
    text = bytes.fromhex(value).decode("utf-8")
    return [key, flags, "\0".join(translate(t) for t in text.split("\0")).encode("utf-8").hex()]


def check(directory):
    with open(os.path.join(directory, "before.json")) as f:
        before = json.load(f)
    for name, old in before.items():
        try:
            new = snapshot(os.path.join(directory, name))
        except Exception as error:  # mutagen or the walk refused the file
            print(name, "unreadable:", error)
            continue
        problems = []
        want = [translated_item(*item) for item in old["items"]]
        if [item[:2] for item in new["items"]] != [item[:2] for item in want]:
            problems.append("keys or flags %r" % [item[:2] for item in new["items"]])
        else:
            for is_, was in zip(new["items"], want):
                if is_ != was:
                    problems.append("%s differs" % is_[0])
        if new["header"] != old["header"]:
            problems.append("header")
        for key, (kind, value) in old["mutagen"].items():
            flags = [fl for k, fl, _ in old["items"] if k == key][0]
            if kind == TEXT and key.lower() in FOUR and not flags & 1:
                value = [translate(t) for t in value]
            if new["mutagen"].get(key) != [kind, value]:
                problems.append("mutagen reads %s as %r" % (key, new["mutagen"].get(key)))
        want_id3 = {fid: [translate(t) if fid != "TCON" else t for t in texts]
                    for fid, texts in old["id3v2"].items()}
        if new["id3v2"] != want_id3:
            problems.append("ID3v2 %r" % new["id3v2"])
        if new["audio"] != old["audio"]:
            problems.append("audio differs")
        if new["after"] != old["after"]:
            problems.append("the blocks after the tag differ")
        print(name, "ok" if not problems else "; ".join(problems))


if __name__ == "__main__":
    {"make": make, "check": check}[sys.argv[1]](sys.argv[2])
