/*
 * Builds a comparable snapshot of a file's tags and audio properties as TagLib parses them.
 * ReadTagLibView wraps the content in a stream and hands it to the reader for the format, which
 * opens a TagLib file object on it and stops at once if that object is not valid. Otherwise the
 * reader sets Valid and appends to the shared view: values of the four fields to Fields, the rest
 * as text lines to Others, properties to Audio. The stream's error flags are looked at last, since
 * they are set while a reader runs.
 */
#include "formats/TagLibView.h"

#include <apefile.h>
#include <apetag.h>
#include <asffile.h>
#include <asftag.h>
#include <flacfile.h>
#include <id3v1tag.h>
#include <id3v2framefactory.h>
#include <mp4file.h>
#include <mp4tag.h>
#include <oggflacfile.h>
#include <opusfile.h>
#include <tpropertymap.h>
#include <vorbisfile.h>
#include <wavpackfile.h>
#include <xiphcomment.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <span>

#include "formats/TagLibStream.h"
#include "platform/UndoRecipe.h"

namespace velmora {

namespace {

// Narrows each wchar_t to one char16_t. This relies on TagLib keeping UTF-16 code units in its
// wide strings, a character above U+FFFF as two of them; a whole code point in one wchar_t would
// be cut.
std::u16string Units(const TagLib::String& Text) {
    const TagLib::wstring units = Text.toWString();
    return std::u16string(units.begin(), units.end());
}

// The argument true asks for UTF-8; with false TagLib would give Latin-1 and lose other
// characters.
std::string Utf8(const TagLib::String& Text) {
    return Text.to8Bit(true);
}

// std::to_chars rather than std::to_string: the latter, from GCC 12's library, crashed in clang
// 14's build (the fuzzing build).
std::string Number(long long Value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code needs no test. It writes no terminator, hence the string is built up
    // to the returned end.
    char buffer[24];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, Value).ptr);
}

// Bytes in a line: their count and CRC-32.
std::string Digest(const TagLib::ByteVector& Bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(Bytes.data());
    return Number(Bytes.size()) + ":" + Number(Crc32(std::span(data, Bytes.size())));
}

// Joins the parts in order with a tab after each, the last included: "id3v2" and "1" give
// "id3v2\t1\t". An empty part still leaves its tab, so later parts keep their place. Pass numbers
// through Number, because += on a string would take a bare integer as one character code.
template <class... T>
std::string Line(const T&... Parts) {
    std::string line;
    ((line += Parts, line += '\t'), ...);
    return line;
}

// Where names the place the picture was found, so a picture that moves between a FLAC picture
// block and a Vorbis comment shows as a difference. The image itself enters only as its digest.
void AddPicture(std::vector<std::string>& Others, const char* Where,
                const TagLib::FLAC::Picture& P) {
    Others.push_back(Line(Where, Number(P.type()), Utf8(P.mimeType()), Utf8(P.description()),
                          Number(P.width()), Number(P.height()), Number(P.colorDepth()),
                          Number(P.numColors()), Digest(P.data())));
}

// A Vorbis comment: its fields but the four, its pictures, its vendor.
void ReadXiph(TTagLibView& View, TagLib::Ogg::XiphComment* Comment) {
    if (!Comment) return;
    // A key's position is its index in View.Fields: 0 artist, 1 album artist, 2 title, 3 album.
    // The key tables of the other readers and the indexes in ReadAsf keep this order, or views
    // would put values under the wrong field.
    static const char* const kKeys[kTagFields] = {"ARTIST", "ALBUMARTIST", "TITLE", "ALBUM"};
    View.Others.push_back(Line("vendor", Utf8(Comment->vendorID())));
    // TagLib's map is sorted by key and holds Vorbis keys in upper case, so neither the order of
    // different fields in the file nor the case of their names shows in the view. The order of
    // several values under one key does.
    for (const auto& [key, values] : Comment->fieldListMap()) {
        bool four = false;
        for (std::size_t f = 0; f < kTagFields; ++f) {
            if (key != kKeys[f]) continue;
            four = true;
            for (const TagLib::String& v : values) View.Fields[f].push_back(Units(v));
        }
        if (four) continue;
        for (const TagLib::String& v : values)
            View.Others.push_back(Line("field", Utf8(key), Utf8(v)));
    }
    // TagLib takes the pictures it can decode out of the field map, so the loop above does not
    // meet them.
    for (const TagLib::FLAC::Picture* p : Comment->pictureList())
        AddPicture(View.Others, "comment picture", *p);
}

// Artist, title and album of an ID3v1 tag go to Others, not to Fields: a change to them counts as
// a change outside the four fields.
void ReadId3v1(TTagLibView& View, TagLib::ID3v1::Tag* Tag) {
    if (!Tag) return;
    View.Others.push_back(Line("id3v1", Utf8(Tag->title()), Utf8(Tag->artist()), Utf8(Tag->album()),
                               Utf8(Tag->comment()), Utf8(Tag->genre()), Number(Tag->year()),
                               Number(Tag->track())));
}

void ReadApe(TTagLibView& View, TagLib::APE::Tag* Tag) {
    if (!Tag) return;
    static const char* const kKeys[kTagFields] = {"ARTIST", "ALBUM ARTIST", "TITLE", "ALBUM"};
    for (const auto& [key, item] : Tag->itemListMap()) {
        bool four = false;
        for (std::size_t f = 0; f < kTagFields; ++f) {
            // The map's keys are in upper case, so an item stored as "Artist" matches. A binary
            // item or a locator under one of these names is not taken as a field value and falls
            // through to Others with its type.
            if (key != kKeys[f] || item.type() != TagLib::APE::Item::Text) continue;
            four = true;
            for (const TagLib::String& v : item.values()) View.Fields[f].push_back(Units(v));
        }
        if (four) continue;
        std::string values;
        // A separator after each value keeps lists apart: "a" and "b" give other bytes than the
        // single value "ab".
        for (const TagLib::String& v : item.values()) values += Utf8(v) + '\x1F';
        View.Others.push_back(Line("item", Utf8(item.key()), Number(item.type()),
                                   Number(item.isReadOnly()), values, Digest(item.binaryData())));
    }
}

template <class P>
std::vector<std::string> Common(const P* Properties) {
    // Missing properties give one line, "none", so they differ from properties whose numbers are
    // all zero.
    if (!Properties) return {"none"};
    return {Line("length", Number(Properties->lengthInMilliseconds())),
            Line("bitrate", Number(Properties->bitrate())),
            Line("rate", Number(Properties->sampleRate())),
            Line("channels", Number(Properties->channels()))};
}

void ReadFlac(TTagLibView& View, TagLib::IOStream& Stream) {
    // The file object borrows the stream and does not delete it; the stream belongs to
    // ReadTagLibView and outlives it.
    TagLib::FLAC::File file(&Stream, TagLib::ID3v2::FrameFactory::instance());
    if (!file.isValid()) return;
    View.Valid = true;
    ReadXiph(View, file.xiphComment());
    for (const TagLib::FLAC::Picture* p : file.pictureList())
        AddPicture(View.Others, "picture", *p);
    if (file.hasID3v1Tag()) ReadId3v1(View, file.ID3v1Tag());
    // Only the presence of an ID3v2 tag is recorded, as 0 or 1; its contents do not enter the
    // view.
    View.Others.push_back(Line("id3v2", Number(file.hasID3v2Tag())));
    const TagLib::FLAC::Properties* p = file.audioProperties();
    View.Audio = Common(p);
    if (p)
        View.Audio.push_back(Line(Number(p->bitsPerSample()),
                                  Number(static_cast<long long>(p->sampleFrames())),
                                  Digest(p->signature())));
}

// The last branch takes whatever is neither Vorbis nor Opus, so the caller must pass Ogg formats
// only.
void ReadOgg(TTagLibView& View, TagLib::IOStream& Stream, TAudioFormat Format) {
    if (Format == TAudioFormat::OggVorbis) {
        TagLib::Vorbis::File file(&Stream);
        if (!file.isValid()) return;
        View.Valid = true;
        ReadXiph(View, file.tag());
        const TagLib::Vorbis::Properties* p = file.audioProperties();
        View.Audio = Common(p);
        if (p)
            View.Audio.push_back(Line(Number(p->vorbisVersion()), Number(p->bitrateMaximum()),
                                      Number(p->bitrateNominal()), Number(p->bitrateMinimum())));
    } else if (Format == TAudioFormat::OggOpus) {
        TagLib::Ogg::Opus::File file(&Stream);
        if (!file.isValid()) return;
        View.Valid = true;
        ReadXiph(View, file.tag());
        const TagLib::Ogg::Opus::Properties* p = file.audioProperties();
        View.Audio = Common(p);
        if (p) View.Audio.push_back(Line(Number(p->inputSampleRate()), Number(p->opusVersion())));
    } else {
        TagLib::Ogg::FLAC::File file(&Stream);
        if (!file.isValid()) return;
        View.Valid = true;
        ReadXiph(View, file.tag());
        const TagLib::FLAC::Properties* p = file.audioProperties();
        View.Audio = Common(p);
        if (p)
            View.Audio.push_back(Line(Number(p->bitsPerSample()),
                                      Number(static_cast<long long>(p->sampleFrames()))));
    }
}

void ReadMp4(TTagLibView& View, TagLib::IOStream& Stream) {
    TagLib::MP4::File file(&Stream);
    if (!file.isValid()) return;
    View.Valid = true;
    if (TagLib::MP4::Tag* tag = file.tag()) {
        // The literals are split after \xA9 because a hex escape takes every hex digit that
        // follows: in "\xA9ART" the A would join it. Latin1 turns the byte into the single
        // character U+00A9 that begins these atom names.
        const TagLib::String keys[kTagFields] = {TagLib::String("\xA9"
                                                                "ART",
                                                                TagLib::String::Latin1),
                                                 TagLib::String("aART"),
                                                 TagLib::String("\xA9"
                                                                "nam",
                                                                TagLib::String::Latin1),
                                                 TagLib::String("\xA9"
                                                                "alb",
                                                                TagLib::String::Latin1)};
        for (const auto& [key, item] : tag->itemMap()) {
            bool four = false;
            for (std::size_t f = 0; f < kTagFields; ++f) {
                if (key != keys[f]) continue;
                four = true;
                for (const TagLib::String& v : item.toStringList())
                    View.Fields[f].push_back(Units(v));
            }
            if (four) continue;
            // Only the item's lists: TagLib leaves the numbers of an item of another kind
            // undefined. The numbers come in the property map below, as TagLib renders them.
            std::string strings, bytes, covers;
            for (const TagLib::String& v : item.toStringList()) strings += Utf8(v) + '\x1F';
            for (const TagLib::ByteVector& b : item.toByteVectorList()) bytes += Digest(b) + ' ';
            for (const TagLib::MP4::CoverArt& c : item.toCoverArtList())
                covers += Number(c.format()) + ":" + Digest(c.data()) + ' ';
            // An item that holds a number has all three lists empty, so this line shows only its
            // key and data type.
            View.Others.push_back(
                Line("item", Utf8(key), Number(item.atomDataType()), strings, bytes, covers));
        }
    }
    static const char* const kProperties[kTagFields] = {"ARTIST", "ALBUMARTIST", "TITLE", "ALBUM"};
    for (const auto& [key, values] : file.properties()) {
        // The four are skipped here because Fields has them already; left in, a wanted change to
        // one would also alter Others. Other text items may appear twice, as an item and as a
        // property.
        if (std::find(std::begin(kProperties), std::end(kProperties), key) != std::end(kProperties))
            continue;
        for (const TagLib::String& v : values)
            View.Others.push_back(Line("property", Utf8(key), Utf8(v)));
    }
    const TagLib::MP4::Properties* p = file.audioProperties();
    View.Audio = Common(p);
    if (p)
        View.Audio.push_back(
            Line(Number(p->bitsPerSample()), Number(p->isEncrypted()), Number(p->codec())));
}

void ReadAsf(TTagLibView& View, TagLib::IOStream& Stream) {
    TagLib::ASF::File file(&Stream);
    if (!file.isValid()) return;
    View.Valid = true;
    if (TagLib::ASF::Tag* tag = file.tag()) {
        // TagLib gives artist and title as single strings, where empty also stands for absent, so
        // an empty one adds no value. Album artist and album come from the attributes below.
        if (!tag->artist().isEmpty()) View.Fields[0].push_back(Units(tag->artist()));
        if (!tag->title().isEmpty()) View.Fields[2].push_back(Units(tag->title()));
        View.Others.push_back(
            Line("description", Utf8(tag->copyright()), Utf8(tag->comment()), Utf8(tag->rating())));
        for (const auto& [key, attributes] : tag->attributeListMap()) {
            const int field = key == "WM/AlbumArtist" ? 1 : key == "WM/AlbumTitle" ? 3 : -1;
            for (const TagLib::ASF::Attribute& a : attributes) {
                // An attribute with a matching name but another type stays out of Fields and is
                // listed with the rest.
                if (field >= 0 && a.type() == TagLib::ASF::Attribute::UnicodeType) {
                    View.Fields[static_cast<std::size_t>(field)].push_back(Units(a.toString()));
                    continue;
                }
                // The value is written in each form TagLib offers, next to its type, so a change
                // of type shows even where the text stays the same.
                View.Others.push_back(
                    Line("attribute", Utf8(key), Number(a.type()), Number(a.language()),
                         Number(a.stream()), Utf8(a.toString()), Digest(a.toByteVector()),
                         Number(static_cast<long long>(a.toULongLong())), Number(a.toUInt()),
                         Number(a.toUShort()), Number(a.toBool())));
            }
        }
    }
    const TagLib::ASF::Properties* p = file.audioProperties();
    View.Audio = Common(p);
    if (p)
        View.Audio.push_back(Line(Number(p->bitsPerSample()), Number(p->codec()),
                                  Utf8(p->codecName()), Utf8(p->codecDescription()),
                                  Number(p->isEncrypted())));
}

void ReadApeFile(TTagLibView& View, TagLib::IOStream& Stream) {
    TagLib::APE::File file(&Stream);
    if (!file.isValid()) return;
    View.Valid = true;
    // Only the APE tag can fill the four fields. A file with just an ID3v1 tag is valid and has
    // empty Fields.
    if (file.hasAPETag()) ReadApe(View, file.APETag());
    if (file.hasID3v1Tag()) ReadId3v1(View, file.ID3v1Tag());
    const TagLib::APE::Properties* p = file.audioProperties();
    View.Audio = Common(p);
    if (p)
        View.Audio.push_back(
            Line(Number(p->version()), Number(p->bitsPerSample()), Number(p->sampleFrames())));
}

void ReadWavPack(TTagLibView& View, TagLib::IOStream& Stream) {
    TagLib::WavPack::File file(&Stream);
    if (!file.isValid()) return;
    View.Valid = true;
    // Uses the same tag helpers as ReadApeFile, so a change to either helper alters the views of
    // both formats.
    if (file.hasAPETag()) ReadApe(View, file.APETag());
    if (file.hasID3v1Tag()) ReadId3v1(View, file.ID3v1Tag());
    const TagLib::WavPack::Properties* p = file.audioProperties();
    View.Audio = Common(p);
    if (p)
        View.Audio.push_back(Line(Number(p->version()), Number(p->bitsPerSample()),
                                  Number(p->isLossless()), Number(p->sampleFrames())));
}

}  // namespace

TTagLibView ReadTagLibView(TAudioFormat Format, const TPieceTable& Content) {
    TTagLibView view;
    // The name plays no part in choosing the reader; Format alone does.
    TTagLibStream stream(Content, "velmora");
    switch (Format) {
        case TAudioFormat::Flac:
            ReadFlac(view, stream);
            break;
        case TAudioFormat::OggVorbis:
        case TAudioFormat::OggOpus:
        case TAudioFormat::OggFlac:
            ReadOgg(view, stream, Format);
            break;
        case TAudioFormat::Mp4:
            ReadMp4(view, stream);
            break;
        case TAudioFormat::Asf:
            ReadAsf(view, stream);
            break;
        case TAudioFormat::MonkeysAudio:
            ReadApeFile(view, stream);
            break;
        case TAudioFormat::WavPack:
            ReadWavPack(view, stream);
            break;
        case TAudioFormat::None:
            break;
    }
    // What TagLib read from a content that could not be read is no view of it.
    if (stream.ReadFailed() || stream.WriteAttempted()) view = {};
    // An unreadable content, an invalid file and the format None all give the default view, and
    // two of these compare equal. Test Valid before taking equality to mean that the tags match.
    return view;
}

}  // namespace velmora
