// The APEv2 tag of an MP3 file; how the end of a file is read and searched is private to it.
#include "apev2/Mp3ApeTag.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/Exceptions.h"
#include "platform/Streams.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

constexpr std::size_t kId3v1 = 128;
// Lyrics3 v2.00: "LYRICSBEGIN", fields, the block's size so far in six digits, "LYRICS200".
constexpr std::string_view kLyricsBegin = "LYRICSBEGIN";
constexpr std::string_view kLyricsEnd = "LYRICS200";
constexpr std::size_t kLyricsSizeDigits = 6;
// Read at once from the end of a file: most tags without pictures lie within.
constexpr uint64_t kEndRead = 8192;

bool Holds(std::span<const uint8_t> Bytes, std::string_view Text) {
    return Bytes.size() >= Text.size() && std::memcmp(Bytes.data(), Text.data(), Text.size()) == 0;
}

// A file's last bytes, read as far back as asked and kept.
class TEndOfFile {
public:
    TEndOfFile(int Fd, uint64_t Size) : FFd(Fd), FSize(Size), FFrom(Size) {}

    uint64_t Size() const { return FSize; }
    // Bytes [Offset, Offset + Count), which lie within the file; earlier spans stay valid only
    // until a call that reaches further back.
    std::span<const uint8_t> At(uint64_t Offset, std::size_t Count) {
        if (Offset < FFrom) {
            const uint64_t from = std::min(Offset, FSize - std::min(FSize, kEndRead));
            std::vector<uint8_t> more(static_cast<std::size_t>(FFrom - from));
            ReadAt(FFd, from, more);
            more.insert(more.end(), FBytes.begin(), FBytes.end());
            FBytes = std::move(more);
            FFrom = from;
        }
        return std::span<const uint8_t>(FBytes).subspan(static_cast<std::size_t>(Offset - FFrom),
                                                        Count);
    }
    std::vector<uint8_t> Take() { return std::move(FBytes); }
    uint64_t From() const { return FFrom; }

private:
    int FFd;
    uint64_t FSize;
    uint64_t FFrom;
    std::vector<uint8_t> FBytes;
};

// Where the footer of a tag lies, and where the blocks after the tag begin.
struct TPlace {
    bool Found = false;
    uint64_t FooterAt = 0;
    uint64_t TrailerFrom = 0;
    std::string_view Refusal;
};

// Looked for as other readers look: a footer at the very end; else, after an ID3v1 tag, right
// before it, or before the Lyrics3v2 block that comes before it.
TPlace Locate(TEndOfFile& End) {
    const uint64_t size = End.Size();
    TPlace place;
    auto footerAt = [&](uint64_t At) {
        return At >= kApeFrameSize && Holds(End.At(At - kApeFrameSize, kApeFrameSize), "APETAGEX");
    };
    if (footerAt(size)) return {true, size - kApeFrameSize, size, {}};
    if (size < kId3v1 || !Holds(End.At(size - kId3v1, 3), "TAG")) return place;
    const uint64_t id3v1 = size - kId3v1;
    if (footerAt(id3v1)) return {true, id3v1 - kApeFrameSize, id3v1, {}};
    const std::size_t sizeAndEnd = kLyricsSizeDigits + kLyricsEnd.size();
    if (id3v1 < sizeAndEnd ||
        !Holds(End.At(id3v1 - kLyricsEnd.size(), kLyricsEnd.size()), kLyricsEnd))
        return place;
    uint64_t length = 0;
    for (uint8_t digit : End.At(id3v1 - sizeAndEnd, kLyricsSizeDigits)) {
        if (digit < '0' || digit > '9') return place;
        length = length * 10 + (digit - '0');
    }
    if (length > id3v1 - sizeAndEnd) return place;
    const uint64_t lyrics = id3v1 - sizeAndEnd - length;
    if (!footerAt(lyrics)) return place;
    place = {true, lyrics - kApeFrameSize, lyrics, {}};
    // A block that does not begin where its size says is not one to keep as it stands.
    if (length < kLyricsBegin.size() || !Holds(End.At(lyrics, kLyricsBegin.size()), kLyricsBegin))
        place.Refusal = "unexpected Lyrics3v2 block";
    return place;
}

// Why an artist, album artist, title or album item of this type cannot take a new text.
std::string_view TypeRefusal(TApeItemType Type) {
    switch (Type) {
        case TApeItemType::Text:
            return {};
        case TApeItemType::Binary:
            return "binary item";
        case TApeItemType::Locator:
            return "external locator item";
        case TApeItemType::Reserved:
            break;
    }
    return "item of a reserved type";
}

}  // namespace

TMp3ApeTag::TMp3ApeTag(const TFileStream& File, const struct stat& Status) {
    FFile.Name = File.FileName();
    FFile.Fd = File.Handle();
    FFile.Status = Status;
    TEndOfFile end(File.Handle(), static_cast<uint64_t>(Status.st_size));
    const TPlace place = Locate(end);
    if (!place.Found) return;
    FFound = true;
    const TApeFooter footer = *TApeFooter::Parse(end.At(place.FooterAt, kApeFrameSize));
    FRefusal = place.Refusal.empty() ? footer.Refusal() : place.Refusal;
    if (!FRefusal.empty()) return;
    if (footer.WholeSize() > place.FooterAt + kApeFrameSize) {
        FRefusal = "unexpected layout";
        return;
    }
    FStart = place.FooterAt + kApeFrameSize - footer.WholeSize();
    end.At(FStart, 0);  // everything from the tag's start to the end, read
    FEndFrom = end.From();
    FEnd = end.Take();
    const std::span<const uint8_t> bytes(FEnd);
    FStored = bytes.subspan(static_cast<std::size_t>(FStart - FEndFrom),
                            static_cast<std::size_t>(footer.WholeSize()));
    FTrailer = bytes.subspan(static_cast<std::size_t>(place.TrailerFrom - FEndFrom));
    FTag.emplace(FStored, footer);
    if (!FTag->Refusal().empty()) {
        FRefusal = FTag->Refusal();
        return;
    }
    const std::vector<TApeItem>& items = FTag->Items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::optional<std::size_t> key = ApeTextKey(items[i].Key);
        if (!key) continue;
        const std::span<const uint8_t> value = FTag->Value(items[i]);
        if (const std::string_view why = TypeRefusal(items[i].Type()); !why.empty()) {
            FValues.push_back({i, 0, *key, value, false, why});
            continue;
        }
        const std::vector<std::span<const uint8_t>> parts = ApeValueParts(value);
        for (std::size_t k = 0; k < parts.size(); ++k)
            FValues.push_back({i, k, *key, parts[k], true,
                               items[i].ReadOnly() ? "read-only item" : std::string_view()});
    }
    FParts.resize(FValues.size());
}

void TMp3ApeTag::SetValue(std::size_t Index, std::vector<uint8_t> Bytes) {
    if (!FValues.at(Index).Refusal.empty()) return;
    FParts[Index] = std::move(Bytes);
}

bool TMp3ApeTag::Changed() const {
    return std::any_of(FParts.begin(), FParts.end(), [](const auto& p) { return p.has_value(); });
}

bool TMp3ApeTag::Build() {
    FNew.clear();
    if (!FRefusal.empty()) return false;
    const std::vector<TApeItem>& items = FTag->Items();
    FItemValues.assign(items.size(), std::nullopt);
    for (std::size_t v = 0; v < FValues.size();) {
        // The values of one item follow each other.
        const std::size_t item = FValues[v].Item;
        std::size_t next = v;
        bool changed = false;
        for (; next < FValues.size() && FValues[next].Item == item; ++next)
            changed = changed || FParts[next].has_value();
        if (changed)
            FItemValues[item] = ReplaceApeValueParts(FTag->Value(items[item]),
                                                     std::span(FParts).subspan(v, next - v));
        v = next;
    }
    std::optional<std::vector<uint8_t>> tag = FTag->Render(FItemValues, &FNewStarts);
    if (!tag) {
        FRefusal = "tag too large";
        return false;
    }
    FNew = std::move(*tag);
    // Read back as any tag is read, it must hold what was built.
    const std::optional<TApeFooter> footer = TApeFooter::Parse(std::span(FNew).last(kApeFrameSize));
    if (!footer || footer->WholeSize() != FNew.size() || !HoldsNewItems(TApeTag(FNew, *footer))) {
        FNew.clear();
        FRefusal = "new tag did not verify";
        return false;
    }
    // A copy beside would leave the file's other names with the old one; a dry run tells so too.
    if (!InPlace() && FFile.Status.st_nlink > 1) {
        FNew.clear();
        FRefusal = "hard-linked file";
        return false;
    }
    return true;
}

bool TMp3ApeTag::HoldsNewItems(const TApeTag& Tag) const {
    const TApeFooter& was = FTag->Footer();
    const TApeFooter& is = Tag.Footer();
    if (!Tag.Refusal().empty() || is.Version != was.Version || is.Flags != was.Flags ||
        is.ItemCount != was.ItemCount || Tag.Items().size() != FTag->Items().size())
        return false;
    for (std::size_t i = 0; i < Tag.Items().size(); ++i) {
        const TApeItem& a = FTag->Items()[i];
        const TApeItem& b = Tag.Items()[i];
        const std::span<const uint8_t> value = FItemValues[i] ? *FItemValues[i] : FTag->Value(a);
        const std::span<const uint8_t> now = Tag.Value(b);
        if (a.Flags != b.Flags ||
            !std::equal(a.Key.begin(), a.Key.end(), b.Key.begin(), b.Key.end()) ||
            !std::equal(value.begin(), value.end(), now.begin(), now.end()))
            return false;
    }
    return true;
}

TUndoRecipe TMp3ApeTag::Undo() const {
    TUndoRecipe recipe;
    recipe.Start = FStart;
    recipe.NewSize = FNew.size();
    recipe.NewCrc = Crc32(FNew);
    recipe.OldSize = FStored.size();
    recipe.OldCrc = Crc32(FStored);
    // The items that stay are copies of the new tag's; the rest is given as it was.
    auto literal = [&](std::size_t From, std::size_t To) {
        if (From == To) return;
        if (recipe.Pieces.empty() || recipe.Pieces.back().Copy) recipe.Pieces.emplace_back();
        TUndoPiece& piece = recipe.Pieces.back();
        piece.Bytes.insert(piece.Bytes.end(), FStored.begin() + static_cast<std::ptrdiff_t>(From),
                           FStored.begin() + static_cast<std::ptrdiff_t>(To));
        piece.Length = piece.Bytes.size();
    };
    const std::vector<TApeItem>& items = FTag->Items();
    literal(0, items.empty() ? FStored.size() - kApeFrameSize : items.front().From);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const TApeItem& item = items[i];
        if (FItemValues[i]) {
            literal(item.From, item.To);
            continue;
        }
        const uint64_t length = item.To - item.From;
        if (!recipe.Pieces.empty() && recipe.Pieces.back().Copy &&
            recipe.Pieces.back().Offset + recipe.Pieces.back().Length == FNewStarts[i])
            recipe.Pieces.back().Length += length;
        else
            recipe.Pieces.push_back({true, FNewStarts[i], length, {}});
    }
    literal(FStored.size() - kApeFrameSize, FStored.size());
    return recipe;
}

bool TMp3ApeTag::VerifyBeside(const TFileStream& Temp) const {
    const int fd = Temp.Handle();
    const uint64_t size = static_cast<uint64_t>(Temp.SizeAtOpen());
    if (size != static_cast<uint64_t>(FFile.Status.st_size) - FStored.size() + FNew.size())
        return false;
    try {
        TEndOfFile end(fd, size);
        const TPlace place = Locate(end);
        const uint64_t trailer = FStart + FNew.size();
        if (!place.Found || !place.Refusal.empty() || place.TrailerFrom != trailer ||
            place.FooterAt + kApeFrameSize != trailer)
            return false;
        const std::optional<TApeFooter> footer =
            TApeFooter::Parse(end.At(place.FooterAt, kApeFrameSize));
        if (!footer || footer->WholeSize() != FNew.size()) return false;
        const std::span<const uint8_t> tag = end.At(FStart, FNew.size());
        const std::span<const uint8_t> after =
            end.At(trailer, static_cast<std::size_t>(size - trailer));
        return std::equal(tag.begin(), tag.end(), FNew.begin(), FNew.end()) &&
               HoldsNewItems(TApeTag(tag, *footer)) &&
               std::equal(after.begin(), after.end(), FTrailer.begin(), FTrailer.end()) &&
               SameBytesAt(FFile.Fd, 0, fd, 0, FStart);
    } catch (const Exception&) {
        return false;
    }
}

TRewriteResult TMp3ApeTag::Write(const TRewriteOptions& Options) {
    TRewriteOptions options = Options;
    // The blocks after the tag were read to find it: they are checked again too.
    options.Read.push_back({FStart + FStored.size(), FTrailer});
    options.Verify = [this, &Options](const TFileStream& Temp) {
        return VerifyBeside(Temp) && (!Options.Verify || Options.Verify(Temp));
    };
    return ReplaceFileRegion(FFile, FStart, FStored, FNew, options);
}

}  // namespace velmora
