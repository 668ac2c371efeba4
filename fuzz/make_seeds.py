"""Writes seed inputs for the fuzzers: small tags of every shape the reader knows.

Usage: make_seeds.py OUTPUT_DIR
Creates OUTPUT_DIR/id3v2_file, OUTPUT_DIR/id3v2_write (the same tags), OUTPUT_DIR/id3v2_payload,
OUTPUT_DIR/mp3tag_buffer, OUTPUT_DIR/format_tags, OUTPUT_DIR/playlist and OUTPUT_DIR/tag_translation. When
mutagen can be imported, the small files of tests/id3v2/interop/make_mutagen_files.py are added too,
and those of tests/formats/interop/format_files.py (the encoders that are installed) for
format_tags.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def unsynchronise(data):
    out = bytearray()
    for i, b in enumerate(data):
        out.append(b)
        if b == 0xFF and (i + 1 == len(data) or data[i + 1] == 0 or data[i + 1] >= 0xE0):
            out.append(0)
    return bytes(out)


def frame3(fid, payload, status=0, fmt=0, extra=b""):
    body = extra + payload
    return fid.encode() + struct.pack(">I", len(body)) + bytes([status, fmt]) + body


def frame4(fid, payload, status=0, fmt=0, extra=b""):
    body = extra + payload
    return fid.encode() + syncsafe(len(body)) + bytes([status, fmt]) + body


def tag(version, frames, flags=0, padding=32, ext=b"", unsync=False):
    body = ext + b"".join(frames) + bytes(padding)
    if unsync:
        body = unsynchronise(body)
        flags |= 0x80
    return b"ID3" + bytes([version, 0, flags]) + syncsafe(len(body)) + body + b"\xff\xfb\x90\x00"


TEXTS = [
    b"\x00Caf\xe9\x00",
    b"\x01\xff\xfeA\x00\xe9\x00\x00\x00",
    b"\x02\x00A\x00\xe9",
    b"\x03A\xc3\xa9\x00",
    b"\x09A\x00B\x00",
]


def file_seeds():
    seeds = {}
    seeds["v3-texts"] = tag(3, [frame3("TIT%d" % i, t) for i, t in enumerate(TEXTS)])
    seeds["v4-texts"] = tag(4, [frame4("TPE%d" % i, t) for i, t in enumerate(TEXTS)])
    plain = b"\x00" + b"Compressed title " * 8 + b"\x00"
    packed = zlib.compress(plain)
    seeds["v3-compressed"] = tag(3, [
        frame3("TIT2", packed, fmt=0x80, extra=struct.pack(">I", len(plain))),
        frame3("TALB", b"\x00x", fmt=0x40, extra=b"\x01"),
        frame3("TCOM", b"\x00y", status=0xE0, fmt=0x20, extra=b"\x07"),
    ])
    seeds["v4-compressed-unsync"] = tag(4, [
        frame4("TIT2", unsynchronise(packed), fmt=0x0B, extra=syncsafe(len(plain))),
        frame4("TPE1", unsynchronise(b"\x00A\xff\xe0\xff"), fmt=0x02),
        frame4("TALB", b"\x00z", fmt=0x45, extra=b"\x01\x02" + syncsafe(2)),
    ])
    seeds["v3-unsync-tag"] = tag(3, [frame3("TIT2", b"\x00\xff\xe0\xff\x00A\x00")], unsync=True)
    seeds["v4-unsync-tag"] = tag(4, [frame4("TIT2", b"\x00\xff\xe0A\x00")], unsync=True)
    seeds["v3-ext-crc"] = tag(3, [frame3("TIT2", b"\x00A\x00")], flags=0x40, padding=16,
                              ext=struct.pack(">IBBII", 10, 0x80, 0, 16, 0x12345678))
    seeds["v4-ext-all"] = tag(4, [frame4("TIT2", b"\x00A\x00")], flags=0x40,
                              ext=syncsafe(15) + b"\x01\x70" + b"\x00" + b"\x05" +
                              bytes([1, 2, 3, 4, 5]) + b"\x01\x12")
    seeds["v4-footer-flags"] = tag(4, [frame4("TIT2", b"\x03x\x00")], flags=0x1F)
    seeds["mp3e-padding"] = tag(3, [frame3("TIT2", b"\x00A\x00")], padding=0) + b"MP3e" + bytes(6)
    seeds["no-padding"] = tag(4, [frame4("TIT2", b"\x00A")], padding=0)
    seeds["v3-large-unsync"] = tag(3, [
        frame3("PRIV", b"o\x00" + bytes([0xFF, 0xE0, 0x41, 0xFF, 0x00] * 14000)),
        frame3("TIT2", b"\x00After the ring\x00"),
    ], unsync=True)
    return seeds


def payload_record(mode, fmt, payload):
    return bytes([mode, fmt]) + struct.pack(">H", len(payload)) + payload


def payload_seeds():
    seeds = {}
    seeds["texts"] = b"".join(payload_record(0, 0, t) for t in TEXTS)
    seeds["compressed"] = b"".join(payload_record(0x05, 0, t) for t in TEXTS)
    seeds["unsync"] = payload_record(0x02, 0, b"\x00A\xff\xe0\xff\x00\xff")
    seeds["both"] = payload_record(0x07, 0, b"\x00" + bytes(range(256)))
    seeds["raw-zlib"] = payload_record(0, 0x09, zlib.compress(b"\x00raw zlib\x00"))
    with_dictionary = zlib.compressobj(zdict=b"dictionary")
    seeds["dictionary"] = payload_record(
        0, 0x09, with_dictionary.compress(b"dictionary text") + with_dictionary.flush())
    seeds["encrypted"] = payload_record(0x01, 0x04, b"\x00secret\x00")
    return seeds


def translation_record(kind, mode, payload):
    return bytes([kind, mode, len(payload)]) + payload


def translation_seeds():
    """Inputs of tag_translation_fuzzer: a head byte, then [kind] [mode] [length] [payload]."""
    cyrillic = b"\x01\xff\xfe" + "Жаба Щ".encode("utf-16-le")
    latin = b"\x00Caf\xe9"
    utf8 = b"\x03" + "Жа".encode("utf-8")
    seeds = {}
    for head in (0x10, 0x11, 0x13, 0x17, 0x02):
        seeds["mixed-%02x" % head] = (
            bytes([head])
            + translation_record(0, 0x04, cyrillic)            # TPE1 compressed
            + translation_record(2, 0x00, latin)               # TIT2 plain
            + translation_record(3, 0x04 | 0x10, utf8)         # TALB, a false size
            + translation_record(5, 0x00, b"owner\x00data"))  # PRIV
    # A bomb of 1 + its record's length & 3 MiB.
    seeds["bomb"] = bytes([0x11]) + translation_record(1, 0x07, b"x" * 3)  # TPE2, 4 MiB
    seeds["thirty-two-bombs"] = bytes([0x10]) + b"".join(
        translation_record(k % 8, 0x07, b"x" * 3) for k in range(32))  # 32 x 4 MiB
    seeds["damaged"] = bytes([0x10]) + translation_record(0, 0x04 | 0x08, cyrillic)
    seeds["no-length"] = bytes([0x11]) + translation_record(3, 0x04 | 0x20, cyrillic)
    return seeds


def v1_block(title, artist, album, year, comment, track, genre):
    def field(s, n):
        return s[:n].ljust(n, b"\x00")
    block = b"TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4)
    if track:
        block += field(comment, 28) + b"\x00" + bytes([track])
    else:
        block += field(comment, 30)
    return block + bytes([genre])


def mp3tag_seeds():
    return {
        "v10": v1_block(b"Title", b"Artist", b"Album", b"1999", b"Comment", 0, 17),
        "v11": v1_block(b"T\xe9", b"A", b"B", b"2001", b"C", 7, 255),
        "full": v1_block(b"x" * 30, b"y" * 30, b"z" * 30, b"2024", b"w" * 30, 0, 147),
        "short": b"TAG" + b"short",
        "not-a-tag": b"\xff" * 128,
    }


def ape_item(key, value, flags=0):
    return struct.pack("<II", len(value), flags) + key + b"\x00" + value


def ape_tag(items, header=True):
    body = b"".join(items)
    def frame(flags):
        return b"APETAGEX" + struct.pack("<IIII", 2000, len(body) + 32, len(items), flags) + bytes(8)
    return (frame(0xA0000000) if header else b"") + body + frame(0x80000000 if header else 0)


def apev2_seeds():
    """MP3 files with an APEv2 tag at the end, before ID3v1, before Lyrics3v2 and ID3v1."""
    audio = b"\xff\xfb\x90\x64" + bytes(range(256)) * 4
    items = [ape_item(b"Artist", "Кино".encode()), ape_item(b"TITLE", "Кукушка\x00Звезда".encode()),
             ape_item(b"Year", b"1988"), ape_item(b"album", b"x", 1),
             ape_item(b"Cover Art (Front)", b"c.png\x00" + bytes(64), 2)]
    lyrics = b"LYRICSBEGIN" + b"IND0000210"
    lyrics += b"%06d" % len(lyrics) + b"LYRICS200"
    id3v1 = v1_block(b"Title", b"Artist", b"Album", b"1999", b"Comment", 0, 17)
    return {
        "end": audio + ape_tag(items),
        "end-no-header": audio + ape_tag(items, header=False),
        "before-id3v1": audio + ape_tag(items) + id3v1,
        "before-lyrics3v2": audio + ape_tag(items) + lyrics + id3v1,
        "id3v2-and-id3v1": tag(4, [frame4("TPE1", b"\x03Kino")]) + audio + ape_tag(items) + id3v1,
    }


def playlist_seeds():
    # A format byte (0 cue sheet, 1 M3U, 2 M3U8, 3 PLS, 4 XSPF), then the file; names of the
    # fuzzer's renames (Кино, Кино/Звезда.mp3, a, lists/x) in several forms and encodings.
    texts = {
        "cue": (0, 'PERFORMER "Кино"\r\nFILE "../Кино/Звезда.mp3" WAVE\r\nFILE ../a WAVE\r\n'
                   'FILE "x" MP3\r\n  TRACK 01 AUDIO\r\n    TITLE "t"\r\n'.encode()),
        "m3u": (1, ('#EXTM3U\n#EXTINF:1,a\n../Кино/Звезда.mp3\n/home/u/Music/a/c.mp3\n'
                    'file:///home/u/Music/%D0%9A%D0%B8%D0%BD%D0%BE/q\n..\\кино\\звезда.mp3\n'
                    'C:\\Music\\a\nhttp://x/a\n').encode()),
        "m3u-cp1251": (1, '../Кино/Звезда.mp3\r\n\\Music\\Кино\r\n'.encode("cp1251")),
        "m3u-koi8": (1, "../Кино/Звезда.mp3\n".encode("koi8-r")),
        "m3u8": (2, "\ufeff../a/b\r\n../Кино\r\n".encode()),
        "pls": (3, b"[playlist]\nFile1=../a\nfile2 = x\nNumberOfEntries=2\n"),
        "xspf": (4, ('<?xml version="1.0" encoding="UTF-8"?><playlist><trackList><track>'
                     "<location>../%D0%9A%D0%B8%D0%BD%D0%BE/a&amp;b</location></track>"
                     "<!-- <location>a</location> --></trackList></playlist>").encode()),
    }
    return {name: bytes([kind]) + text for name, (kind, text) in texts.items()}


def write(directory, seeds):
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def mutagen_seeds(directory):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "id3v2", "interop",
                          "make_mutagen_files.py")
    with tempfile.TemporaryDirectory() as tmp:
        for python in ("/usr/bin/python3", sys.executable):
            if subprocess.run([python, script, tmp], stderr=subprocess.DEVNULL).returncode == 0:
                break
        else:
            return
        for name in os.listdir(tmp):
            path = os.path.join(tmp, name)
            if name.endswith(".mp3") and os.path.getsize(path) < 16384:
                shutil.copy(path, os.path.join(directory, "mutagen-" + name))


def format_seeds(directory):
    os.makedirs(directory, exist_ok=True)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "formats",
                          "interop", "format_files.py")
    with tempfile.TemporaryDirectory() as tmp:
        for python in ("/usr/bin/python3", sys.executable):
            if subprocess.run([python, script, "make", tmp], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
        else:
            return
        for name in os.listdir(tmp):
            shutil.copy(os.path.join(tmp, name), os.path.join(directory, name))


def main():
    out = sys.argv[1]
    write(os.path.join(out, "id3v2_file"), file_seeds())
    mutagen_seeds(os.path.join(out, "id3v2_file"))
    write(os.path.join(out, "id3v2_write"), file_seeds())
    mutagen_seeds(os.path.join(out, "id3v2_write"))
    write(os.path.join(out, "id3v2_payload"), payload_seeds())
    write(os.path.join(out, "mp3tag_buffer"), mp3tag_seeds())
    format_seeds(os.path.join(out, "format_tags"))
    write(os.path.join(out, "apev2_mp3"), apev2_seeds())
    write(os.path.join(out, "playlist"), playlist_seeds())
    write(os.path.join(out, "tag_translation"), translation_seeds())


if __name__ == "__main__":
    main()
