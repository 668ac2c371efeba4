#!/usr/bin/env python3
"""Files of the formats whose tags Velmora translates, for its tests, and what mutagen reads in
them.

  format_files.py make DIR [NAME...]
                             (only the files named, when names are given) a second of silence encoded by Debian's encoders and tagged by
                             mutagen with Cyrillic values (several per field), cover art,
                             ReplayGain and MusicBrainz fields, with padding and without. Prints
                             one line per file made ("made NAME") or left out ("skipped NAME:
                             why", when an encoder is missing).
  format_files.py dump FILE...  per file, one line of JSON: the four fields' values, every other field, the
                                the audio's properties and a digest of the audio's bytes, read
                                by mutagen and by this script, and for MP4 a digest of the audio
                                packets as ffprobe demuxes them through the chunk offsets (where
                                ffprobe is installed).
"""

import base64
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys

import mutagen
from mutagen.apev2 import APEValue, BINARY
from mutagen.asf import ASF
from mutagen.flac import FLAC, Picture
from mutagen.monkeysaudio import MonkeysAudio
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
from mutagen.oggflac import OggFLAC
from mutagen.oggopus import OggOpus
from mutagen.oggvorbis import OggVorbis
from mutagen.wavpack import WavPack

PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 8
TITLES = ["Группа крови", "Звезда по имени Солнце"]
ARTISTS = ["Кино", "Виктор Цой"]
ALBUM_ARTIST = "Кино и Цой"
ALBUM = "Группа крови (1988)"
MBID = "c3b9b5a4-5b4e-4f6e-9c1d-2b7e0d9a1f00"


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def xiph(tags, picture):
    tags["TITLE"] = TITLES
    tags["artist"] = ARTISTS
    tags["ALBUMARTIST"] = [ALBUM_ARTIST]
    tags["Album"] = [ALBUM]
    tags["REPLAYGAIN_TRACK_GAIN"] = ["-6.50 dB"]
    tags["REPLAYGAIN_TRACK_PEAK"] = ["0.988"]
    tags["MUSICBRAINZ_ALBUMID"] = [MBID]
    tags["COMMENT"] = ["Записано в Ленинграде"]
    if picture:
        p = Picture()
        p.type = 3
        p.mime = "image/png"
        p.desc = "обложка"
        p.data = PNG
        tags["METADATA_BLOCK_PICTURE"] = [base64.b64encode(p.write()).decode("ascii")]


def make(directory, wanted):
    wav = os.path.join(directory, "silence.wav")
    if shutil.which("ffmpeg"):
        run("ffmpeg", "-hide_banner", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "1",
            "-y", wav)
    else:
        # A WAV file by hand: the encoders other than ffmpeg read it.
        data = bytes(44100 * 4)
        with open(wav, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                    struct.pack("<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16) + b"data" +
                    struct.pack("<I", len(data)) + data)

    def path(name):
        return os.path.join(directory, name)

    made = []

    def skip(name, why):
        print("skipped %s: %s" % (name, why))

    def encoded(name, tool, *command):
        if wanted and name not in wanted:
            return False
        if not shutil.which(tool):
            skip(name, tool + " is not installed")
            return False
        run(*command)
        return True

    for padded in (True, False):
        suffix = "" if padded else "-no-padding"
        padding = None if padded else (lambda info: 0)

        name = "flac%s.flac" % suffix
        if encoded(name, "flac", "flac", "-s", "-f", "-o", path(name), wav):
            f = FLAC(path(name))
            xiph(f, False)
            p = Picture()
            p.type = 3
            p.mime = "image/png"
            p.desc = "обложка"
            p.data = PNG
            f.add_picture(p)
            f.save(padding=padding)
            made.append(name)

        name = "ogg-flac%s.oga" % suffix
        if encoded(name, "flac", "flac", "-s", "-f", "--ogg", "-o", path(name), wav):
            f = OggFLAC(path(name))
            xiph(f, False)
            f.save(padding=padding)
            made.append(name)

        name = "vorbis%s.ogg" % suffix
        if encoded(name, "oggenc", "oggenc", "-Q", "-o", path(name), wav):
            f = OggVorbis(path(name))
            xiph(f, True)
            f.save(padding=padding)
            made.append(name)

        name = "opus%s.opus" % suffix
        if encoded(name, "opusenc", "opusenc", "--quiet", wav, path(name)):
            f = OggOpus(path(name))
            xiph(f, True)
            f.save(padding=padding)
            made.append(name)

        for layout, flags in (("", []), ("-faststart", ["-movflags", "+faststart"])):
            name = "m4a%s%s.m4a" % (layout, suffix)
            if encoded(name, "ffmpeg", "ffmpeg", "-hide_banner", "-i", wav, "-c:a", "aac", *flags,
                       "-y", path(name)):
                f = MP4(path(name))
                f["\xa9nam"] = TITLES
                f["\xa9ART"] = ARTISTS
                f["aART"] = [ALBUM_ARTIST]
                f["\xa9alb"] = [ALBUM]
                f["----:com.apple.iTunes:replaygain_track_gain"] = [MP4FreeForm(b"-6.50 dB")]
                f["----:com.apple.iTunes:MusicBrainz Album Id"] = [MP4FreeForm(MBID.encode())]
                f["\xa9cmt"] = ["Записано в Ленинграде"]
                f["trkn"] = [(3, 10)]
                f["covr"] = [MP4Cover(PNG, MP4Cover.FORMAT_PNG)]
                f.save(padding=padding)
                made.append(name)

        name = "wma%s.wma" % suffix
        if encoded(name, "ffmpeg", "ffmpeg", "-hide_banner", "-i", wav, "-c:a", "wmav2", "-y",
                   path(name)):
            f = ASF(path(name))
            f["Title"] = [TITLES[0]]
            f["Author"] = [ARTISTS[0]]
            f["WM/AlbumArtist"] = [ALBUM_ARTIST, "Виктор Цой"]
            f["WM/AlbumTitle"] = [ALBUM]
            f["replaygain_track_gain"] = ["-6.50 dB"]
            f["MusicBrainz/Album Id"] = [MBID]
            f["Description"] = ["Записано в Ленинграде"]
            f.save(padding=padding)
            made.append(name)

    # Monkey's Audio has no encoder in Debian: a version 3.99 descriptor and header by hand
    # (one frame of made-up bytes), tagged by mutagen.
    name = "monkeys-audio.ape"
    le = lambda v, n: v.to_bytes(n, "little")
    if wanted and name not in wanted:
        name = None
    descriptor = (b"MAC " + le(3990, 2) + le(0, 2) + le(52, 4) + le(24, 4) + le(4, 4) + le(0, 4) +
                  le(1000, 4) + le(0, 4) + le(0, 4) + bytes(16))
    header = (le(2000, 2) + le(0, 2) + le(73728, 4) + le(44100, 4) + le(1, 4) + le(16, 2) +
              le(2, 2) + le(44100, 4))
    if name:
        with open(path(name), "wb") as out:
            out.write(descriptor + header + le(80, 4) +
                      bytes((i * 7 + 3) & 0xFF for i in range(1000)))
        f = MonkeysAudio(path(name))
        f.add_tags()
        f["Title"] = "\0".join(TITLES)
        f["Artist"] = "\0".join(ARTISTS)
        f["Album Artist"] = ALBUM_ARTIST
        f["Album"] = ALBUM
        f["REPLAYGAIN_TRACK_GAIN"] = "-6.50 dB"
        f["Cover Art (Front)"] = APEValue(b"cover.png\0" + PNG, BINARY)
        f.save()
        made.append(name)

    name = "wavpack.wv"
    if encoded(name, "wavpack", "wavpack", "-q", "-y", wav, "-o", path(name)):
        f = WavPack(path(name))
        f.add_tags()
        f["Title"] = "\0".join(TITLES)
        f["Artist"] = "\0".join(ARTISTS)
        f["Album Artist"] = ALBUM_ARTIST
        f["Album"] = ALBUM
        f["REPLAYGAIN_TRACK_GAIN"] = "-6.50 dB"
        f["MUSICBRAINZ_ALBUMID"] = MBID
        f["Cover Art (Front)"] = APEValue(b"cover.png\0" + PNG, BINARY)
        f.save()
        made.append(name)

    os.remove(wav)
    for name in made:
        print("made " + name)


# The four fields' names in each tag type.
FOUR = {
    "vorbis": ["artist", "albumartist", "title", "album"],
    "mp4": ["\xa9ART", "aART", "\xa9nam", "\xa9alb"],
    "asf": ["Author", "WM/AlbumArtist", "Title", "WM/AlbumTitle"],
    "ape": ["artist", "album artist", "title", "album"],
}


def value_text(v):
    if isinstance(v, bytes):
        return "bytes:" + hashlib.sha1(v).hexdigest()
    if isinstance(v, MP4Cover):
        return "cover:%d:%s" % (v.imageformat, hashlib.sha1(bytes(v)).hexdigest())
    if isinstance(v, MP4FreeForm):
        return "freeform:%d:%s" % (v.dataformat, bytes(v).decode("utf-8", "replace"))
    if hasattr(v, "kind") and hasattr(v, "value"):  # APE and ASF values
        if getattr(v, "kind", None) == BINARY:
            return "binary:" + hashlib.sha1(v.value).hexdigest()
        return "%s:%s" % (type(v).__name__, v.value if not isinstance(v.value, bytes) else
                          hashlib.sha1(v.value).hexdigest())
    return repr(v)


def ogg_audio(data):
    """The packets' bytes and granule positions of the pages after the header pages."""
    pos, pages = 0, []
    while pos < len(data):
        assert data[pos:pos + 4] == b"OggS"
        flags, granule, serial, seq = struct.unpack("<BqII", data[pos + 5:pos + 22])
        segments = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + segments]
        body = data[pos + 27 + segments:pos + 27 + segments + sum(lacing)]
        pages.append((granule, body))
        pos += 27 + segments + sum(lacing)
    # The audio pages: those with a granule position other than 0 and -1, and what follows.
    first = next(i for i, (g, _) in enumerate(pages) if g not in (0, -1))
    digest = hashlib.sha1()
    for granule, body in pages[first:]:
        digest.update(struct.pack("<q", granule) + body)
    return digest.hexdigest()


def mp4_audio(data):
    digest, pos = hashlib.sha1(), 0
    while pos + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack(">Q", data[pos + 8:pos + 16])[0], 16
        elif size == 0:
            size = len(data) - pos
        if kind == b"mdat":
            digest.update(data[pos + header:pos + size])
        pos += size
    return digest.hexdigest()


def asf_audio(data):
    size = struct.unpack("<Q", data[16:24])[0]  # the header object's
    return hashlib.sha1(data[size:]).hexdigest()


def flac_audio(data):
    pos = 4
    while True:
        last, length = data[pos] & 0x80, int.from_bytes(data[pos + 1:pos + 4], "big")
        pos += 4 + length
        if last:
            return hashlib.sha1(data[pos:]).hexdigest()


def ape_audio(data):
    end = len(data) - (128 if data[-128:-125] == b"TAG" else 0)
    footer = data[end - 32:end]
    assert footer[:8] == b"APETAGEX"
    size, count, flags = struct.unpack("<III", footer[12:24])
    start = end - size - (32 if flags & 0x80000000 else 0)
    return hashlib.sha1(data[:start]).hexdigest()


def packets(name):
    # MP4 only: there the container's tables (chunk offsets) say where the audio packets lie,
    # and a write that moves them must move the tables with them. Elsewhere the audio's bytes
    # lie together and their digest says all.
    if not shutil.which("ffprobe") or not name.endswith(".m4a"):
        return None
    run = subprocess.run(["ffprobe", "-v", "quiet", "-select_streams", "a:0", "-show_data_hash",
                          "MD5", "-show_entries", "packet=data_hash,pts", "-of", "csv=p=0", name],
                         capture_output=True)
    return "%d %s" % (run.returncode, hashlib.sha1(run.stdout).hexdigest())


def dump(name):
    f = mutagen.File(name)
    with open(name, "rb") as raw:
        data = raw.read()
    if isinstance(f, MP4):
        kind, audio = "mp4", mp4_audio(data)
    elif isinstance(f, ASF):
        kind, audio = "asf", asf_audio(data)
    elif isinstance(f, (WavPack, MonkeysAudio)):
        kind, audio = "ape", ape_audio(data)
    elif isinstance(f, FLAC):
        kind, audio = "vorbis", flac_audio(data)
    else:
        kind, audio = "vorbis", ogg_audio(data)
    four = {k: [] for k in FOUR[kind]}
    others = []
    # Vorbis comments and ASF attributes as the pairs they are stored as, in order (mutagen's
    # keys() of ASF is a set).
    pairs = [(k, [v]) for k, v in f.tags] if kind in ("vorbis", "asf") else f.tags.items()
    for key, values in pairs:
        if not isinstance(values, list):
            values = [values]
        match = next((k for k in FOUR[kind] if k == (key.lower() if kind in ("vorbis", "ape")
                                                      else key)), None)
        for v in values:
            if match is not None:
                if kind == "ape":
                    four[match].extend(str(v).split("\0"))
                else:
                    four[match].append(str(v))
            else:
                others.append([key, value_text(v)])
    if isinstance(f, FLAC):
        for p in f.pictures:
            others.append(["picture", "%d %s %s %s" % (p.type, p.mime, p.desc,
                                                      hashlib.sha1(p.data).hexdigest())])
    info = {k: v for k, v in sorted(vars(f.info).items()) if isinstance(v, (int, float, str))}
    print(json.dumps({"four": four, "others": others, "info": info, "audio": audio,
                      "packets": packets(name)},
                     ensure_ascii=False, sort_keys=True))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], set(sys.argv[3:]))
    else:
        for name in sys.argv[2:]:
            dump(name)
