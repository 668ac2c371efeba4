"""Files tagged by mutagen for the ID3v2 tag translation, and their check afterwards.

Usage:
    mutagen_translation.py make DIR    writes DIR/tt.ini, the tagged files and DIR/before.json
    mutagen_translation.py check DIR   prints one line per file: "NAME ok", or NAME and what differs

The check reads the files back with mutagen and, independently of the program under test, with a
plain walk over the stored frames: the frames TPE1, TPE2, TIT2 and TALB must hold their texts
translated by the table below (8-bit text byte by byte through [mp3tag], Unicode text per UTF-16
code unit through [translate]), every other frame its stored bytes in order, the tag its version,
and the audio after the tag its hash.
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


def raw_tag(data):
    """Version, the stored frames as (ID, flags, payload), and where the audio starts."""
    assert data[:3] == b"ID3" and data[5] & 0x80 == 0
    version = data[3]
    size = 0
    for b in data[6:10]:
        size = size * 128 + b
    end = 10 + size + (10 if version == 4 and data[5] & 0x10 else 0)
    frames, pos = [], 10
    while pos + 10 <= 10 + size and data[pos] != 0:
        n = 0
        for b in data[pos + 4:pos + 8]:
            n = n * 128 + b if version == 4 else n * 256 + b
        frames.append((data[pos:pos + 4].decode("latin-1"), data[pos + 8:pos + 10].hex(),
                       hashlib.sha256(data[pos + 10:pos + 10 + n]).hexdigest()))
        pos += 10 + n
    return version, frames, end


def snapshot(path):
    with open(path, "rb") as f:
        data = f.read()
    version, frames, end = raw_tag(data)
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
