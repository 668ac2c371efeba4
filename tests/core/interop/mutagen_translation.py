"""Files tagged by mutagen for the ID3v2 tag translation, and their check afterwards.

Usage:
    mutagen_translation.py make DIR    writes DIR/tt.ini, the tagged files and DIR/before.json
    mutagen_translation.py check DIR   prints one line per file: "NAME ok", or NAME and what differs

The check reads the files back with mutagen and, independently of the program under test, with a
plain walk over the stored frames: the frames TPE1, TPE2, TIT2 and TALB must hold their texts
translated by the table below (8-bit text byte by byte through [mp3tag], Unicode text per UTF-16
code unit through [translate]), every other frame its stored bytes in order, the tag its version,
and the audio after the tag its hash.

Some files take shapes mutagen does not write, made from its output by small builders below: a
version 2.2 tag (3-character frames), a version 2.3 tag with tag-level unsynchronisation, a
version 2.4 tag whose frame sizes are plain numbers, and one whose header announces an extended
header that is not there. Their frames are compared as decoded (unsynchronisation undone).
"""

import hashlib
import json
import os
import random
import sys

from mutagen.id3 import APIC, COMM, ID3, PRIV, TALB, TCON, TIT2, TPE1, TPE2, TXXX

# Cyrillic letters and their Latin transliteration; some grow, so tags must grow too.
LETTERS = {
    "К": "K", "и": "i", "н": "n", "о": "o", "Г": "G", "р": "r", "у": "u", "п": "p", "а": "a",
    "к": "k", "в": "v", "Щ": "Shch", "ж": "zh", "е": "e", "Ж": "Zh", "А": "A", "я": "ya",
    "Б": "B", "л": "l", "с": "s", "ы": "y", "й": "y", "т": "t", "Н": "N", "ч": "ch", "ь": "'",
}
FOUR = ("TPE1", "TPE2", "TIT2", "TALB")


def table_text():
    lines = ["[translate]"]
    lines += ["f%d=%s" % (ord(c), v) for c, v in LETTERS.items()]
    lines += ["[mp3tag]"]
    lines += ["f%d=%s" % (c.encode("cp1251")[0], v) for c, v in LETTERS.items()]
    return "\n".join(lines) + "\n"


def translate(text, encoding):
    if encoding == 0:
        # Mutagen reads encoding 0 as Latin-1: the stored bytes are Windows-1251 here.
        out = b""
        for b in text.encode("latin-1"):
            c = bytes([b]).decode("cp1251", errors="replace")
            out += LETTERS[c].encode("latin-1") if c in LETTERS else bytes([b])
        return out.decode("latin-1")
    return "".join(LETTERS.get(c, c) for c in text)


def cp1251(text):
    """A Cyrillic text as a 1251-encoded byte string shown as Latin-1, as mutagen stores it."""
    return text.encode("cp1251").decode("latin-1")


def others(seed, picture=2000):
    rnd = random.Random(seed)
    return [
        COMM(encoding=1, lang="rus", desc="", text=["Комментарий"]),
        TXXX(encoding=3, desc="Кино", text=["stays"]),
        TCON(encoding=0, text=["Rock"]),
        PRIV(owner="velmora@example.org", data=rnd.randbytes(64)),
        APIC(encoding=1, mime="image/jpeg", type=3, desc="Обложка", data=rnd.randbytes(picture)),
    ]


def four(encoding, artist="Кино", band="Кино", title="Группа крови", album="Группа крови"):
    convert = cp1251 if encoding == 0 else (lambda t: t)
    if isinstance(artist, list):
        artist = [convert(a) for a in artist]
    else:
        artist = [convert(artist)]
    return [
        TPE1(encoding=encoding, text=artist),
        TPE2(encoding=encoding, text=[convert(band)]),
        TIT2(encoding=encoding, text=[convert(title)]),
        TALB(encoding=encoding, text=[convert(album)]),
    ]


# name, version, frames, padding (None: mutagen's default)
CASES = [
    ("v23-enc0-cp1251.mp3", 3, lambda: four(0) + others(1), None),
    ("v24-enc0-cp1251.mp3", 4, lambda: four(0) + others(2), None),
    ("v23-enc1.mp3", 3, lambda: four(1) + others(3), None),
    ("v24-enc1.mp3", 4, lambda: four(1) + others(4), None),
    ("v24-enc2.mp3", 4, lambda: four(2) + others(5), None),
    ("v24-enc3.mp3", 4, lambda: four(3) + others(6), None),
    ("v24-list-enc3.mp3", 4, lambda: four(3, artist=["Кино", "Ария", "Жанна"]) + others(7), None),
    ("v24-list-enc1.mp3", 4, lambda: four(1, artist=["Кино", "Щит"]) + others(8), None),
    ("v23-no-padding.mp3", 3, lambda: four(0, artist="Жанна") + others(9), 0),
    ("v24-no-padding.mp3", 4, lambda: four(3, "ЩЩЩЩЩЩЩЩ", "Щ", "Щ", "Щ") + others(10), 0),
    ("v24-much-padding.mp3", 4, lambda: four(3) + others(11), 100000),
    ("v23-large-picture.mp3", 3, lambda: four(1, artist="Щука") + others(12, picture=3 << 20), 0),
    ("v24-large-picture.mp3", 4, lambda: four(3) + others(13, picture=3 << 20), 4000),
    ("v24-must-grow.mp3", 4,
     lambda: four(3, artist="Щит" * 100, title="Щ" * 300) + others(14), 10),
    ("v24-latin-only.mp3", 4, lambda: four(3, "Band", "Band", "Song", "Album") + others(15), None),
]

V22_NAMES = {"TP1": "TPE1", "TP2": "TPE2", "TT2": "TIT2", "TAL": "TALB"}


def syncsafe(n, count=4):
    return bytes((n >> (7 * i)) & 0x7F for i in reversed(range(count)))


def unsynchronise(body):
    out = bytearray()
    for i, b in enumerate(body):
        out.append(b)
        if b == 0xFF and (i + 1 == len(body) or body[i + 1] == 0 or body[i + 1] >= 0xE0):
            out.append(0)
    return bytes(out)


def utf16(text):
    return b"\x01\xff\xfe" + text.encode("utf-16-le")


def v22_tag(seed):
    """A version 2.2 tag: the four texts in UTF-16 and Windows-1251, a comment, a picture."""
    rnd = random.Random(seed)
    frames = [
        ("TP1", utf16("Кино")),
        ("TP2", b"\x00" + "Кино".encode("cp1251")),
        ("TT2", utf16("Группа крови")),
        ("TAL", b"\x00" + "Группа крови".encode("cp1251")),
        ("TCO", b"\x00Rock"),
        ("COM", b"\x01rus\xff\xfe\x00\x00\xff\xfe" + "Комментарий".encode("utf-16-le")),
        ("PIC", b"\x00JPG\x03\x00" + rnd.randbytes(2000)),
    ]
    body = b"".join(fid.encode() + len(p).to_bytes(3, "big") + p for fid, p in frames)
    body += bytes(100)
    return b"ID3\x02\x00\x00" + syncsafe(len(body)) + body


def frames_of(data):
    """The header and the frames of a tag that mutagen wrote (version 2.3 or 2.4, no flags)."""
    size = 0
    for b in data[6:10]:
        size = size * 128 + b
    return data[:10], data[10:10 + size]


def unsynchronised_tag(tag):
    header, body = frames_of(tag)
    body = unsynchronise(body)
    return header[:5] + bytes([header[5] | 0x80]) + syncsafe(len(body)) + body


def plain_sizes_tag(tag):
    header, body = frames_of(tag)
    out, pos = bytearray(), 0
    while pos + 10 <= len(body) and body[pos] != 0:
        n = 0
        for b in body[pos + 4:pos + 8]:
            n = n * 128 + b
        out += body[pos:pos + 4] + n.to_bytes(4, "big") + body[pos + 8:pos + 10 + n]
        pos += 10 + n
    out += body[pos:]
    return header + bytes(out)


def extended_flag_tag(tag):
    return tag[:5] + bytes([tag[5] | 0x40]) + tag[6:]


# name, version, frames, padding, and how the tag mutagen wrote is reshaped (None: not at all)
RESHAPED = [
    ("v23-unsynchronised.mp3", 3,
     lambda: four(1) + others(21, picture=4000), 200, unsynchronised_tag),
    ("v24-plain-sizes.mp3", 4, lambda: four(3) + others(22), 200, plain_sizes_tag),
    ("v24-plain-sizes-must-grow.mp3", 4, lambda: four(3, "Щ" * 100, "Щ", "Щ", "Щ") + others(25),
     0, plain_sizes_tag),
    ("v24-extended-flag-without-one.mp3", 4, lambda: four(1) + others(23), 200,
     extended_flag_tag),
]
PLAIN_SIZES = {"v24-plain-sizes.mp3", "v24-plain-sizes-must-grow.mp3"}


def raw_tag(data, plain_sizes=False):
    """Version, the frames as (ID, flags, payload hash), and where the audio starts.

    Tag-level unsynchronisation (versions 2.2 and 2.3) is undone first; an extended header flag
    with a frame right after the header is read past, as the peers read it."""
    assert data[:3] == b"ID3"
    version, flags = data[3], data[5]
    size = 0
    for b in data[6:10]:
        size = size * 128 + b
    end = 10 + size + (10 if version == 4 and flags & 0x10 else 0)
    body = data[10:10 + size]
    if flags & 0x80:
        assert version in (2, 3), "frame-level unsynchronisation is not walked here"
        body = body.replace(b"\xff\x00", b"\xff")
    head, id_size, size_bytes = (6, 3, 3) if version == 2 else (10, 4, 4)
    pos = 0
    if version > 2 and flags & 0x40 and not body[:4].isalnum():
        n = int.from_bytes(body[:4], "big")
        pos = 4 + n if version == 3 else sum(b << (7 * (3 - i)) for i, b in enumerate(body[:4]))
    frames = []
    while pos + head <= len(body) and body[pos] != 0:
        n = 0
        for b in body[pos + id_size:pos + id_size + size_bytes]:
            n = n * 128 + b if version == 4 and not plain_sizes else n * 256 + b
        fid = body[pos:pos + id_size].decode("latin-1")
        frames.append((V22_NAMES.get(fid, fid), body[pos + 8:pos + head].hex(),
                       hashlib.sha256(body[pos + head:pos + head + n]).hexdigest()))
        pos += head + n
    return version, frames, end


def snapshot(path):
    with open(path, "rb") as f:
        data = f.read()
    version, frames, end = raw_tag(data, os.path.basename(path) in PLAIN_SIZES)
    tag = ID3(path)
    texts = {fid: [int(tag[fid].encoding), list(tag[fid].text)] for fid in FOUR if fid in tag}
    return {
        "version": version,
        "frames": [[fid, flags, payload if fid not in FOUR else ""] for fid, flags, payload in frames],
        "texts": texts,
        "audio": hashlib.sha256(data[end:]).hexdigest(),
        "audio_size": len(data) - end,
    }


def make(directory):
    with open(os.path.join(directory, "tt.ini"), "w") as f:
        f.write(table_text())
    before = {}
    for name, version, frames, padding in CASES:
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(b"\xff\xfb\x90\x64" + random.Random(name).randbytes(200000))
        tag = ID3()
        for frame in frames():
            tag.add(frame)
        if padding is None:
            tag.save(path, v2_version=version)
        else:
            tag.save(path, v2_version=version, padding=lambda info: padding)
        before[name] = snapshot(path)
    for name, version, frames, padding, reshape in RESHAPED:
        path = os.path.join(directory, name)
        audio = b"\xff\xfb\x90\x64" + random.Random(name).randbytes(200000)
        tag = ID3()
        for frame in frames():
            tag.add(frame)
        with open(path, "wb") as f:
            f.write(audio)
        tag.save(path, v2_version=version, padding=lambda info: padding)
        with open(path, "rb") as f:
            data = f.read()
        written = data[:len(data) - len(audio)]
        with open(path, "wb") as f:
            f.write(reshape(written) + audio)
        before[name] = snapshot(path)
    path = os.path.join(directory, "v22.mp3")
    with open(path, "wb") as f:
        f.write(v22_tag(24) + b"\xff\xfb\x90\x64" + random.Random("v22").randbytes(200000))
    before["v22.mp3"] = snapshot(path)
    with open(os.path.join(directory, "before.json"), "w") as f:
        json.dump(before, f)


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
        if new["version"] != old["version"]:
            problems.append("version %d" % new["version"])
        if new["frames"] != old["frames"]:
            problems.append("other frames differ")
        if (new["audio"], new["audio_size"]) != (old["audio"], old["audio_size"]):
            problems.append("audio differs")
        for fid, (encoding, texts) in old["texts"].items():
            want = [encoding, [translate(t, encoding) for t in texts]]
            if new["texts"].get(fid) != want:
                problems.append("%s is %r, not %r" % (fid, new["texts"].get(fid), want))
        print(name, "ok" if not problems else "; ".join(problems))


if __name__ == "__main__":
    {"make": make, "check": check}[sys.argv[1]](sys.argv[2])
