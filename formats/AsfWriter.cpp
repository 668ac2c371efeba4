// WMA (the ASF specification, revision 01.20.05): a Header Object of objects, each a GUID and a
// 64-bit size, then the Data Object with the audio. The tags: the Content Description Object's
// Title and Author, and the attributes WM/AlbumArtist and WM/AlbumTitle of the Extended Content
// Description Object and of the Metadata and Metadata Library Objects in the Header Extension
// Object. Room comes from a Padding Object; the File Properties Object states the file's size.

#include <algorithm>
#include <array>
#include <cstring>

#include "formats/Bytes.h"
#include "formats/FormatWriter.h"

namespace velmora {

namespace {

using TGuid = std::array<uint8_t, 16>;

// A GUID as the specification writes it, in its stored order (the first three fields
// little-endian).
constexpr TGuid Guid(const char (&Text)[37]) {
    // Takes digits and capital letters only: '0' gives 0, 'A' gives 10 and 'F' gives 15. A
    // lower-case letter would give a wrong number rather than an error, so the constants below are
    // written in capitals.
    auto hex = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); };
    auto byte = [&](int At) {
        return static_cast<uint8_t>(hex(Text[At]) << 4 | hex(Text[At + 1]));
    };
    // For each stored byte, where its two digits stand in the text. The first three fields are
    // reversed and the last eight bytes are in order: kHeader, "75B22630-668E-11CF-A6D9-...", is
    // stored as 30 26 B2 75, 8E 66, CF 11, A6 D9 and so on.
    constexpr int order[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
    TGuid guid{};
    for (int i = 0; i < 16; ++i) guid[static_cast<std::size_t>(i)] = byte(order[i]);
    return guid;
}

constexpr TGuid kHeader = Guid("75B22630-668E-11CF-A6D9-00AA0062CE6C");
constexpr TGuid kFileProperties = Guid("8CABDCA1-A947-11CF-8EE4-00C00C205365");
constexpr TGuid kContentDescription = Guid("75B22633-668E-11CF-A6D9-00AA0062CE6C");
constexpr TGuid kExtendedContent = Guid("D2D0A440-E307-11D2-97F0-00A0C95EA850");
constexpr TGuid kHeaderExtension = Guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365");
constexpr TGuid kMetadata = Guid("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA");
constexpr TGuid kMetadataLibrary = Guid("44231C94-9498-49D1-A141-1D134E457054");
constexpr TGuid kPadding = Guid("1806D474-CADF-4509-A4BA-9AABCB96AAE8");

// These sizes count from the object's first byte: 16 + 8 = 24, then 24 + 4 + 2 = 30 for the Header
// Object and 24 + 16 + 2 + 4 = 46 for the Header Extension Object.
constexpr std::size_t kObjectHeader = 24;     // GUID and size
constexpr std::size_t kHeaderObject = 30;     // and the count of objects, two reserved bytes
constexpr std::size_t kExtensionHeader = 46;  // and a GUID, 16 reserved bits, the data's size
constexpr std::size_t kFileSizeAt = 40;       // in the File Properties Object

// The size is checked first, so a span shorter than a GUID compares as false and nothing past its
// end is read.
bool Is(std::span<const uint8_t> Object, const TGuid& Guid) {
    return Object.size() >= 16 && std::equal(Guid.begin(), Guid.end(), Object.begin());
}

// The attribute names of the two fields, UTF-16LE with their terminating zero.
std::vector<uint8_t> Name(std::u16string_view Text) {
    std::vector<uint8_t> out;
    for (char16_t c : Text) PutLE(out, c, 2);
    PutLE(out, 0, 2);
    return out;
}

struct TNamed {
    std::vector<uint8_t> Name;
    TTagField Field;
    std::string_view Key;
};
// Names are matched byte for byte against these, terminator included. A name in other capitals or
// stored without its zero does not match, and its value is kept as it is.
const std::array<TNamed, 2> kAttributes = {{
    {Name(u"WM/AlbumArtist"), TTagField::AlbumArtist, "WM/AlbumArtist"},
    {Name(u"WM/AlbumTitle"), TTagField::Album, "WM/AlbumTitle"},
}};

// A text as stored: UTF-16LE, mostly with a terminating zero that the length counts.
struct TStored {
    std::span<const uint8_t> Text;
    bool Terminated = false;
};
// Takes off one terminator at most: 41 00 00 00 becomes the text 41 00, marked as terminated. An
// empty value or one of odd length comes back whole and unterminated. The flag lets Rendered write
// a new text the way the old one was stored.
TStored Split(std::span<const uint8_t> Value) {
    if (Value.size() >= 2 && Value.size() % 2 == 0 && Value[Value.size() - 1] == 0 &&
        Value[Value.size() - 2] == 0)
        return {Value.first(Value.size() - 2), true};
    return {Value, false};
}

// Parse must run first. It walks the header, notes where each object and each tag value stands,
// and gathers in FParsed.Skeleton what a write has to leave alone. Build then renders the objects
// with the new texts and lays them over the old header if the sizes can be made to agree, or else
// composes a new file around the copied audio. Build is const and changes none of what Parse
// stored.
class TAsfWriter final : public TFormatWriter {
public:
    void Parse(const TContent& Content) override;
    std::optional<TPieceTable> Build(const TSource& Old,
                                     const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
                                     std::string& Refusal) const override;

private:
    // Where a value stands: its object (in FAll) and its bytes in the header.
    struct TValueAt {
        std::size_t Object;
        std::size_t From, To;  // the value's bytes, its terminator included
        bool Terminated;
    };
    struct TObject {
        std::size_t From, To;  // in the header
    };
    void ReadContentDescription(std::span<const uint8_t> Object, std::size_t At, std::size_t Index);
    void ReadExtendedContent(std::span<const uint8_t> Object, std::size_t At, std::size_t Index);
    void ReadMetadata(std::span<const uint8_t> Object, std::size_t At, std::size_t Index,
                      bool Library);
    void AddValue(TTagField Field, std::string_view Key, std::span<const uint8_t> Value, bool Text,
                  std::size_t Object, std::size_t From);
    // The object `Index` with its values' new texts, and its lengths set anew.
    std::vector<uint8_t> Rendered(std::size_t Index,
                                  const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
                                  bool& Changed) const;

    // A view of the bytes fetched in Parse, not a copy. Rendered and Build read through it, so
    // those bytes must still be there when Build is called.
    std::span<const uint8_t> FHeader;
    // Children of the Header Extension Object get their entries right after it, so places in FAll
    // and FObjects drift apart. With the extension as the fourth object and two children, FObjects
    // is 0, 1, 2, 3, 6 and FExtension is 4, 5.
    std::vector<TObject> FAll;            // every object, those in the Header Extension Object too
    std::vector<std::size_t> FObjects;    // the Header Object's (indices in FAll)
    std::vector<std::size_t> FExtension;  // the Header Extension Object's
    // SIZE_MAX stands for none. It equals no index in Build's loop, so a header without the
    // extension needs no special case there.
    std::size_t FExtensionIndex = SIZE_MAX;  // its place in FObjects
    // Runs parallel to FParsed.Values: entry v of both is the same value, and Texts[v] is its new
    // text. AddValue must therefore add to both each time.
    std::vector<TValueAt> FValueAt;
    uint64_t FFileSize = 0;
};

void TAsfWriter::AddValue(TTagField Field, std::string_view Key, std::span<const uint8_t> Value,
                          bool Text, std::size_t Object, std::size_t From) {
    // The one place where values are recorded. A value that is text and decodes can be shown and
    // compared as text; one of another type, or one that does not decode, is listed with an empty
    // text and a false flag, and its raw bytes go into the skeleton instead.
    const TStored stored = Split(Value);
    std::optional<std::u16string> decoded;
    if (Text) decoded = DecodeText(stored.Text, TTextEncoding::Utf16LE);
    if (decoded) {
        // Called before the push below, so the size is the index this value is about to get. The
        // skeleton gets the mark and whether there was a terminator, but not the text, which may
        // change.
        MarkValue(FParsed.Skeleton, FParsed.Values.size());
        PutLE(FParsed.Skeleton, stored.Terminated, 1);
        FParsed.Values.push_back({Field, Key, std::move(*decoded), true, TTextEncoding::Utf16LE});
    } else {
        AddToSkeleton(FParsed.Skeleton, Value);
        FParsed.Values.push_back({Field, Key, {}, false, TTextEncoding::Utf16LE});
    }
    FValueAt.push_back({Object, From, From + Value.size(), stored.Terminated});
}

void TAsfWriter::ReadContentDescription(std::span<const uint8_t> Object, std::size_t At,
                                        std::size_t Index) {
    TByteView view(Object.subspan(kObjectHeader));
    // Parse has made sure that these ten bytes are there, so only the values that follow can run
    // past the end.
    std::array<uint16_t, 5> lengths{};
    for (uint16_t& l : lengths) l = view.U16LE();
    // The first value's place in the header: 24 bytes of object header and five 16-bit lengths, so
    // 34 bytes after the object's start. It then moves on with each value.
    std::size_t at = At + kObjectHeader + 10;
    // Title, author, copyright, description, rating.
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::span<const uint8_t> value = view.Take(lengths[i]);
        if (!view.Ok()) {
            FParsed.Refusal = "unexpected layout";
            return;
        }
        // An empty title or author is not listed as a value, so Build has no entry through which
        // to give it a text.
        if ((i == 0 || i == 1) && !value.empty())
            AddValue(i == 0 ? TTagField::Title : TTagField::Artist, i == 0 ? "Title" : "Author",
                     value, true, Index, at);
        else
            AddToSkeleton(FParsed.Skeleton, value);
        at += value.size();
    }
    // Bytes after the rating are tolerated here and go into the skeleton, while the two attribute
    // readers refuse an object with bytes left over.
    AddToSkeleton(FParsed.Skeleton, view.Take(view.Remaining()));
}

void TAsfWriter::ReadExtendedContent(std::span<const uint8_t> Object, std::size_t At,
                                     std::size_t Index) {
    TByteView view(Object.subspan(kObjectHeader));
    const uint16_t count = view.U16LE();
    for (uint16_t i = 0; i < count && view.Ok(); ++i) {
        // Each attribute is name length, name, type, value length, value. The lengths come from
        // the file, but a length that is too large only fails the view, which is checked before
        // anything of this attribute is stored.
        std::span<const uint8_t> name = view.Take(view.U16LE());
        const uint16_t type = view.U16LE();
        const uint16_t length = view.U16LE();
        // Taken between the length and the value, so it points at the value's first byte. For a
        // first attribute named WM/AlbumTitle, whose name is 28 bytes with its zero, the position
        // is 2 + 2 + 28 + 2 + 2 = 36 and the value starts at At + 60.
        const std::size_t from = At + kObjectHeader + view.Position();
        std::span<const uint8_t> value = view.Take(length);
        if (!view.Ok()) break;
        AddToSkeleton(FParsed.Skeleton, name);
        PutLE(FParsed.Skeleton, type, 2);
        const TNamed* named = nullptr;
        for (const TNamed& n : kAttributes)
            if (std::equal(name.begin(), name.end(), n.Name.begin(), n.Name.end())) named = &n;
        // An attribute that occurs twice gives two values with the same key, each with its own
        // place. Type 0 is a Unicode string; other types are passed on as not being text.
        if (named)
            AddValue(named->Field, named->Key, value, type == 0, Index, from);
        else
            AddToSkeleton(FParsed.Skeleton, value);
    }
    // The attributes must fill the object exactly. This also catches an object too short to hold
    // even the count.
    if (!view.Ok() || view.Remaining() != 0) FParsed.Refusal = "unexpected layout";
}

void TAsfWriter::ReadMetadata(std::span<const uint8_t> Object, std::size_t At, std::size_t Index,
                              bool Library) {
    TByteView view(Object.subspan(kObjectHeader));
    const uint16_t count = view.U16LE();
    for (uint16_t i = 0; i < count && view.Ok(); ++i) {
        AddToSkeleton(FParsed.Skeleton, view.Take(4));  // language (or reserved), stream
        // Here the name length, type and value length stand together ahead of the name and value,
        // unlike in the Extended Content Description Object. Rendered walks the same layout and
        // must change along with this loop.
        const uint16_t nameLength = view.U16LE();
        const uint16_t type = view.U16LE();
        const uint32_t length = view.U32LE();
        std::span<const uint8_t> name = view.Take(nameLength);
        const std::size_t from = At + kObjectHeader + view.Position();
        std::span<const uint8_t> value = view.Take(length);
        if (!view.Ok()) break;
        AddToSkeleton(FParsed.Skeleton, name);
        PutLE(FParsed.Skeleton, type, 2);
        const TNamed* named = nullptr;
        for (const TNamed& n : kAttributes)
            if (std::equal(name.begin(), name.end(), n.Name.begin(), n.Name.end())) named = &n;
        // The Metadata Object holds no values above 64 KB; the library may.
        if (named && (Library || length < 0x10000))
            AddValue(named->Field, named->Key, value, type == 0, Index, from);
        else
            AddToSkeleton(FParsed.Skeleton, value);
    }
    if (!view.Ok() || view.Remaining() != 0) FParsed.Refusal = "unexpected layout";
}

void TAsfWriter::Parse(const TContent& Content) {
    auto refuse = [&] { FParsed.Refusal = "unexpected layout"; };
    FFileSize = Content.Size();
    if (FFileSize < kHeaderObject) return refuse();
    // Only the fixed part is fetched at first, since the header's full size must be read and
    // checked before the rest is asked for.
    TByteView head(Content.Fetch(0, kHeaderObject));
    head.Skip(16);
    const uint64_t size = head.U64LE();
    const uint32_t count = head.U32LE();
    // The stated size includes the 30 bytes already read. These bounds also make the cast to
    // size_t below harmless.
    if (size < kHeaderObject || size > FFileSize || size > kMaxTagBytes) return refuse();
    FHeader = Content.Fetch(0, static_cast<std::size_t>(size));
    if (!Is(FHeader, kHeader)) return refuse();
    AddToSkeleton(FParsed.Skeleton, FHeader.subspan(28, 2));
    std::size_t at = kHeaderObject;
    // The count comes from the file but cannot make the loop run away: each object must be at
    // least 24 bytes long and fit in what is left, so a count that is too high ends in a refusal
    // when the bytes run out.
    for (uint32_t i = 0; i < count; ++i) {
        TByteView view(FHeader.subspan(at));
        view.Skip(16);
        const uint64_t length = view.U64LE();
        // Compared with what is left rather than added to `at`, so a huge 64-bit length cannot
        // overflow the sum.
        if (!view.Ok() || length < kObjectHeader || length > FHeader.size() - at) return refuse();
        std::span<const uint8_t> object = FHeader.subspan(at, static_cast<std::size_t>(length));
        const std::size_t index = FAll.size();
        FAll.push_back({at, at + object.size()});
        FObjects.push_back(index);
        // Padding leaves no trace in the skeleton because Build may resize, remove or add it. The
        // GUIDs of the other objects keep their order and kind in the comparison.
        if (!Is(object, kPadding)) AddToSkeleton(FParsed.Skeleton, object.first(16));
        if (Is(object, kContentDescription)) {
            if (object.size() < kObjectHeader + 10) return refuse();
            ReadContentDescription(object, at, index);
        } else if (Is(object, kExtendedContent)) {
            ReadExtendedContent(object, at, index);
        } else if (Is(object, kHeaderExtension)) {
            // A second Header Extension Object is refused, as FExtension and FExtensionIndex can
            // describe just one.
            if (FExtensionIndex != SIZE_MAX || object.size() < kExtensionHeader) return refuse();
            FExtensionIndex = FObjects.size() - 1;
            AddToSkeleton(FParsed.Skeleton, object.subspan(kObjectHeader, 18));
            TByteView ext(object.subspan(42, 4));
            // The data size is stated a second time and must agree with the object's own: an
            // object of 146 bytes has to state 100 here. Build sets both numbers anew.
            if (ext.U32LE() != object.size() - kExtensionHeader) return refuse();
            for (std::size_t pos = kExtensionHeader; pos < object.size();) {
                TByteView child(object.subspan(pos));
                child.Skip(16);
                const uint64_t childLength = child.U64LE();
                if (!child.Ok() || childLength < kObjectHeader || childLength > object.size() - pos)
                    return refuse();
                std::span<const uint8_t> inner =
                    object.subspan(pos, static_cast<std::size_t>(childLength));
                const std::size_t innerIndex = FAll.size();
                // The child's `pos` is relative to the extension object, so `at` is added to store
                // it as a position in the header, like the other entries.
                FAll.push_back({at + pos, at + pos + inner.size()});
                FExtension.push_back(innerIndex);
                if (Is(inner, kMetadata) || Is(inner, kMetadataLibrary)) {
                    AddToSkeleton(FParsed.Skeleton, inner.first(16));
                    ReadMetadata(inner, at + pos, innerIndex, Is(inner, kMetadataLibrary));
                } else if (!Is(inner, kPadding)) {
                    // Other children go in whole, since Build copies them unchanged. A Padding
                    // Object in here is copied too and is not used as room; Build looks for
                    // padding among the Header Object's own objects.
                    AddToSkeleton(FParsed.Skeleton, inner);
                }
                pos += inner.size();
            }
        } else if (Is(object, kFileProperties)) {
            if (object.size() < kFileSizeAt + 8) return refuse();
            // A copy, as the header's bytes are read-only. With the size field zeroed, the
            // skeletons before and after a write agree even when the file has grown.
            std::vector<uint8_t> properties(object.begin(), object.end());
            SetLE(properties, kFileSizeAt, 0, 8);  // the file's size may change
            AddToSkeleton(FParsed.Skeleton, properties);
        } else if (!Is(object, kPadding)) {
            AddToSkeleton(FParsed.Skeleton, object);
        }
        // The readers report a failure through FParsed.Refusal and not by a return value, so it
        // has to be looked at before going on.
        if (!FParsed.Refusal.empty()) return;
        at += object.size();
    }
    // The objects must fill the header exactly; a count that is too low leaves bytes over and is
    // refused as well.
    if (at != FHeader.size()) return refuse();
    // The audio range is all that follows the header up to the file's end, which Build carries
    // over untouched.
    FParsed.Audio = {{size, FFileSize}};
}

std::vector<uint8_t> TAsfWriter::Rendered(
    std::size_t Index, const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
    bool& Changed) const {
    const TObject& object = FAll[Index];
    std::span<const uint8_t> old = FHeader.subspan(object.From, object.To - object.From);
    Changed = false;
    // The object's bytes with each changed value replaced, then the lengths before each set anew.
    std::vector<uint8_t> out;
    std::size_t at = object.From;
    std::vector<std::pair<std::size_t, std::size_t>> replaced;  // old value position, new length
    // Relies on the values of one object standing in FValueAt in rising order, as Parse adds them.
    // `at` is the end of the old bytes already handled, so each Append takes the gap between two
    // replaced values. An entry of Texts without a value means the old text stays.
    for (std::size_t v = 0; v < FValueAt.size(); ++v) {
        const TValueAt& value = FValueAt[v];
        if (value.Object != Index || !Texts[v]) continue;
        Changed = true;
        Append(out, FHeader.subspan(at, value.From - at));
        std::vector<uint8_t> text = *Texts[v];
        // The new text comes without a terminator and gets one just where the old value had one.
        if (value.Terminated) PutLE(text, 0, 2);
        replaced.push_back({value.From, text.size()});
        Append(out, text);
        at = value.To;
    }
    // With nothing replaced the old bytes are returned exactly, and Build can copy the object
    // instead of storing it.
    if (!Changed) return {old.begin(), old.end()};
    Append(out, FHeader.subspan(at, object.To - at));
    SetLE(out, 16, out.size(), 8);
    // The lengths before the changed values, found by walking the old object as Parse did.
    if (Is(old, kContentDescription)) {
        std::array<uint16_t, 5> lengths{};
        TByteView oldView(old.subspan(kObjectHeader));
        std::size_t pos = object.From + kObjectHeader + 10;
        for (uint16_t& l : lengths) l = oldView.U16LE();
        std::size_t k = 0;
        for (std::size_t i = 0; i < 5; ++i) {
            if (k < replaced.size() && replaced[k].first == pos) {
                SetLE(out, kObjectHeader + 2 * i, replaced[k].second, 2);
                ++k;
            }
            pos += lengths[i];
        }
        return out;
    }
    // Extended Content Description: name, type, 16-bit length; metadata: a 32-bit length.
    const bool extended = Is(old, kExtendedContent);
    // The walk needs no checks of Ok(): Parse went through the same bytes and refused the header
    // if they did not fit. It reads the old object, whose lengths are still the old ones, and
    // writes into the new one.
    TByteView oldView(old.subspan(kObjectHeader));
    const uint16_t count = oldView.U16LE();
    // A length field precedes its own value, so it has moved only by the changes before it. If the
    // first value grows from 10 to 14 bytes, its length stays in place and the next one is written
    // 4 bytes further on. For a value that shrinks, the unsigned sum wraps round and still gives
    // the right position.
    std::size_t shift = 0;  // of the new bytes against the old
    std::size_t k = 0;
    for (uint16_t i = 0; i < count; ++i) {
        std::size_t lengthAt = 0;
        if (extended) {
            oldView.Skip(oldView.U16LE());
            oldView.Skip(2);
            lengthAt = oldView.Position();
            const uint16_t length = oldView.U16LE();
            const std::size_t from = object.From + kObjectHeader + oldView.Position();
            oldView.Skip(length);
            if (k < replaced.size() && replaced[k].first == from) {
                SetLE(out, kObjectHeader + lengthAt + shift, replaced[k].second, 2);
                shift += replaced[k].second - length;
                ++k;
            }
        } else {
            oldView.Skip(4);
            const uint16_t nameLength = oldView.U16LE();
            oldView.Skip(2);
            // In the first record this is 2 + 4 + 2 + 2 = 10, so its length field is at byte 34 of
            // the object.
            lengthAt = oldView.Position();
            const uint32_t length = oldView.U32LE();
            oldView.Skip(nameLength);
            const std::size_t from = object.From + kObjectHeader + oldView.Position();
            oldView.Skip(length);
            if (k < replaced.size() && replaced[k].first == from) {
                SetLE(out, kObjectHeader + lengthAt + shift, replaced[k].second, 4);
                shift += replaced[k].second - length;
                ++k;
            }
        }
    }
    return out;
}

std::optional<TPieceTable> TAsfWriter::Build(
    const TSource& Old, const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
    std::string&) const {
    // The Header Object's objects anew, the Header Extension Object with its own objects anew.
    const std::size_t n = FObjects.size();
    std::vector<std::vector<uint8_t>> objects(n);
    std::vector<bool> changed(n, false);
    auto old = [&](std::size_t i) {
        const TObject& o = FAll[FObjects[i]];
        return FHeader.subspan(o.From, o.To - o.From);
    };
    for (std::size_t i = 0; i < n; ++i) {
        // A plain bool because Rendered takes a bool by reference, and an element of
        // std::vector<bool> cannot be bound to one.
        bool c = false;
        if (i == FExtensionIndex) {
            // The extension is put together anew even when no child changed. The result then
            // equals the old bytes, since Parse made sure that the children fill it exactly, and
            // `c` stays false.
            std::vector<uint8_t> ext(old(i).begin(), old(i).begin() + kExtensionHeader);
            for (std::size_t inner : FExtension) {
                bool innerChanged = false;
                Append(ext, Rendered(inner, Texts, innerChanged));
                c = c || innerChanged;
            }
            SetLE(ext, 16, ext.size(), 8);
            SetLE(ext, 42, ext.size() - kExtensionHeader, 4);
            objects[i] = std::move(ext);
        } else {
            objects[i] = Rendered(FObjects[i], Texts, c);
        }
        changed[i] = c;
    }
    // Signed, as the header may shrink: positive when the new objects need more bytes than the old
    // ones.
    int64_t delta = 0;
    for (std::size_t i = 0; i < n; ++i)
        delta += static_cast<int64_t>(objects[i].size()) - static_cast<int64_t>(old(i).size());

    // Size is that of the whole object, its 24-byte header included. It must not be smaller, or
    // the resize would cut the header off.
    auto padding = [](uint64_t Size) {
        std::vector<uint8_t> out(kPadding.begin(), kPadding.end());
        PutLE(out, Size, 8);
        out.resize(static_cast<std::size_t>(Size), 0);
        return out;
    };
    // In place: the Header Object's Padding Object gives or takes the difference, or goes when
    // it is exactly as large; without one, a shrink leaves a new one last.
    std::size_t pad = n;
    for (std::size_t i = 0; i < n; ++i)
        if (Is(old(i), kPadding)) pad = i;
    uint32_t count = static_cast<uint32_t>(n);
    bool inPlace = delta == 0;
    if (!inPlace && pad < n) {
        // With a padding of 1000 bytes, growth by 40 leaves 960 and growth by 976 leaves a bare
        // 24-byte header. Growth by 1000 removes the object, while 990 would leave 10 bytes, too
        // few for an object, so the file is written beside.
        const int64_t size = static_cast<int64_t>(objects[pad].size()) - delta;
        if (size >= static_cast<int64_t>(kObjectHeader)) {
            objects[pad] = padding(static_cast<uint64_t>(size));
            inPlace = true;
        } else if (size == 0) {
            objects[pad].clear();
            --count;
            inPlace = true;
        }
    }
    // A header that shrank by 60 bytes gets a Padding Object of 60. One that shrank by fewer than
    // 24 has no room for an object, so it too is written beside.
    if (!inPlace && pad == n && delta <= -static_cast<int64_t>(kObjectHeader)) {
        objects.push_back(padding(static_cast<uint64_t>(-delta)));
        ++count;
        inPlace = true;
    }
    uint64_t fileSize = FFileSize;
    if (!inPlace) {
        // Beside: fresh room in the Padding Object, and as much more as keeps the audio's offset
        // modulo the alignment; the file's size as the File Properties Object states it.
        uint64_t without = kHeaderObject;
        for (std::size_t i = 0; i < objects.size(); ++i)
            if (i != pad) without += objects[i].size();
        // The room is the size of the whole Padding Object, which is why its header is added to
        // the fresh padding asked for.
        const uint64_t room = FreshPadding(FHeader.size(), without, kFreshPadding + kObjectHeader);
        // No padding was added above when this point is reached, so `objects` still has n entries
        // and the new one lands at index `pad`.
        if (pad == n) {
            objects.push_back({});
            ++count;
        }
        objects[pad] = padding(room);
        // The old header's size goes out and the new one's comes in. For a file of 5,000,000 bytes
        // with a header of 5,000, a `without` of 4,800 and a room of 2,200 make 5,002,000.
        fileSize = FFileSize - FHeader.size() + without + room;
    }
    for (std::size_t i = 0; i < n; ++i)
        if (Is(old(i), kFileProperties) && fileSize != FFileSize) {
            // Done once the sizes are settled, and it changes no object's length. Marking the
            // object as changed matters: otherwise the table below would copy the old one with the
            // old file size.
            SetLE(objects[i], kFileSizeAt, fileSize, 8);
            changed[i] = true;
        }
    // Starting from the old 30 bytes keeps the GUID and the two reserved bytes; only the size and
    // the count are written over.
    std::vector<uint8_t> head(FHeader.begin(), FHeader.begin() + kHeaderObject);
    uint64_t size = kHeaderObject;
    for (const std::vector<uint8_t>& object : objects) size += object.size();
    SetLE(head, 16, size, 8);
    SetLE(head, 24, count, 4);
    if (inPlace) {
        for (const std::vector<uint8_t>& object : objects) Append(head, object);
        // The new header is exactly as long as the old one here, since the difference went into
        // padding, so the audio does not move.
        return TPieceTable::Edited(Old, {{0, FHeader.size(), std::move(head)}});
    }
    // Beside: the objects that stay are copies, which the recipe need not hold.
    TPieceTable table(Old);
    table.Literal(std::move(head));
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The test of i against n comes first, because an added Padding Object has no entry in
        // `changed` or FObjects. The padding is excluded by name, as its new bytes are not noted
        // in `changed`.
        if (i < n && !changed[i] && i != pad)
            table.Copy(FAll[FObjects[i]].From, old(i).size());
        else
            table.Literal(objects[i]);
    }
    // Everything after the old header follows unchanged, so the audio only shifts by the
    // difference in header size.
    table.Copy(FHeader.size(), FFileSize - FHeader.size());
    return table;
}

}  // namespace

std::unique_ptr<TFormatWriter> MakeAsfWriter() {
    return std::make_unique<TAsfWriter>();
}

}  // namespace velmora
