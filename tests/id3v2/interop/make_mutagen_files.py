"""Writes MP3 files whose ID3v2 tags come from mutagen, and a manifest of what each frame holds.

Usage: make_mutagen_files.py OUTPUT_DIR

OUTPUT_DIR/manifest.txt lists, per file:
    file NAME
    frame ID text RESULT HEX   the code and text GetTextFrame(ID) must give
    frame ID data HEX          the frame's payload bytes
    end
one `frame` line per frame, in the order mutagen stored them. HEX is "-" when empty. The
expectations come from what mutagen reads back and from the frame layouts of the ID3v2
documents, never from the reader under test.
"""

import os
import random
import sys

from mutagen.id3 import (APIC, COMM, ID3, PRIV, TALB, TCOM, TCOP, TIT1, TIT2, TIT3, TOPE, TPE1,
                         TPE2, TPUB, TXXX)

CODECS = {0: "latin-1", 1: "utf-16", 2: "utf-16-be", 3: "utf-8"}
AUDIO = b"\xff\xfb\x90\x64" + bytes(400)  # an MPEG frame header and silence


def rand_bytes(seed, n):
    return random.Random(seed).randbytes(n)


def expected_text(frame, version, tag_bytes):
    """What the reader yields for a text frame: the first value as 8-bit text, kept up to the
    first character beyond 0xFF (code 4), with the 0x00 that ends it for the 8-bit encodings."""
    if frame.FrameID == "TXXX":
        return 3, b""
    value = frame.text[0] if frame.text else ""
    for i, ch in enumerate(value):
        if ord(ch) > 0xFF:
            return 4, value[:i].encode("latin-1")
    text = value.encode("latin-1")
    if frame.encoding in (0, 3):
        encoded = value.encode(CODECS[int(frame.encoding)])
        # The 0x00 after the first value is kept when the payload holds one.
        if len(frame_payload(tag_bytes, frame.FrameID, version)) > 1 + len(encoded):
            text += b"\x00"
    return 0, text


def frame_payload(tag_bytes, wanted, version):
    """The stored payload of the first frame with ID `wanted` (no frame flags are used here)."""
    size = 0
    for b in tag_bytes[6:10]:
        size = size * 128 + b
    pos, end = 10, 10 + size
    while pos + 10 <= end and tag_bytes[pos:pos + 4] != b"\x00\x00\x00\x00":
        raw = tag_bytes[pos + 4:pos + 8]
        n = 0
        for b in raw:
            n = n * 128 + b if version == 4 else n * 256 + b
        if tag_bytes[pos:pos + 4].decode("latin-1") == wanted:
            return tag_bytes[pos + 10:pos + 10 + n]
        pos += 10 + n
    raise KeyError(wanted)


def expected_data(frame):
    """Payload layouts of the ID3v2.4.0 frames document, sections 4.27 and 4.14."""
    if frame.FrameID == "PRIV":
        return frame.owner.encode("latin-1") + b"\x00" + frame.data
    if frame.FrameID == "APIC":
        enc = int(frame.encoding)
        term = b"\x00\x00" if enc in (1, 2) else b"\x00"
        desc = frame.desc.encode(CODECS[enc]) if frame.desc else b""
        return (bytes([enc]) + frame.mime.encode("latin-1") + b"\x00" + bytes([frame.type]) +
                desc + term + frame.data)
    return None


def write_file(directory, name, version, frames, padding=None):
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(AUDIO)
    tag = ID3()
    for frame in frames:
        tag.add(frame)
    if padding is None:
        tag.save(path, v2_version=version)
    else:
        tag.save(path, v2_version=version, padding=lambda info: padding)
    with open(path, "rb") as f:
        tag_bytes = f.read()
    lines = ["file " + name]
    for frame in ID3(path).values():
        fid = frame.FrameID
        if fid.startswith("T"):
            result, text = expected_text(frame, version, tag_bytes)
            lines.append("frame %s text %d %s" % (fid, result, text.hex() or "-"))
        else:
            data = expected_data(frame)
            if data is None:
                data = frame_payload(tag_bytes, fid, version)
            lines.append("frame %s data %s" % (fid, data.hex() or "-"))
    lines.append("end")
    return lines


def text_frames():
    return [
        TIT2(encoding=0, text=["Caf\u00e9 au lait"]),
        TPE1(encoding=1, text=["Bj\u00f6rk Gu\u00f0mundsd\u00f3ttir"]),
        TALB(encoding=2, text=["Homogenic \u00ff"]),
        TCOM(encoding=3, text=["\u00c9lectronique", "Pop"]),
        TIT1(encoding=3, text=["Ab\u0100c"]),
        TIT3(encoding=1, text=["\u20ac 5"]),
        TPUB(encoding=2, text=["Big \u03a9"]),
        TXXX(encoding=3, desc="mood", text=["calm"]),
        COMM(encoding=0, lang="eng", desc="", text=["A comment"]),
        PRIV(owner="velmora@example.org", data=b"\x00\xff\x00\xe0\xff"),
    ]


def large_frames(version):
    return [
        TIT2(encoding=0, text=["Large"]),
        PRIV(owner="big", data=rand_bytes(1, 70000)),
        APIC(encoding=3 if version == 4 else 1, mime="image/png", type=3, desc="Cover \u00e9",
             data=rand_bytes(2, 30000)),
        # Longer than the rest, so it is stored last, well past the first 65,536 bytes.
        TCOP(encoding=3, text=["\u00e9t\u00e9 " * 30000]),
        TOPE(encoding=1, text=["Orig \u00e8" * 200]),
        TPE2(encoding=0, text=["Band"]),
    ]


def main():
    directory = sys.argv[1]
    manifest = []
    manifest += write_file(directory, "v24-encodings.mp3", 4, text_frames())
    manifest += write_file(directory, "v23-encodings.mp3", 3, text_frames())
    manifest += write_file(directory, "v24-no-padding.mp3", 4, text_frames(), padding=0)
    manifest += write_file(directory, "v24-large.mp3", 4, large_frames(4))
    manifest += write_file(directory, "v23-large.mp3", 3, large_frames(3))
    with open(os.path.join(directory, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
