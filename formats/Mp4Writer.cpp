// MP4 (ISO/IEC 14496-12 boxes, "atoms"): the tags are items of moov/udta/meta/ilst, each item an
// atom named after its field ("©ART", "aART", "©nam", "©alb") holding one 'data' atom per value:
// a type (1: UTF-8, 2: UTF-16), a locale, the text. Room for a change comes from a 'free' atom
// after ilst, meta, udta or moov, or from a new one. A moov that grows on a copy beside moves what
// follows it; the chunk offsets (stco, co64) that point there move with it.

#include <algorithm>
#include <array>
#include <cstring>

#include "formats/Bytes.h"
#include "formats/FormatWriter.h"

namespace velmora {

namespace {

struct TAtom {
    std::array<char, 4> Type{};
    uint64_t Offset = 0;  // of its header in the file
    uint64_t Header = 8;  // 16 with a 64-bit size
    uint64_t Size = 0;    // header included
    uint64_t End() const { return Offset + Size; }
    bool Is(std::string_view T) const { return std::memcmp(Type.data(), T.data(), 4) == 0; }
    bool Free() const { return Is("free") || Is("skip"); }
};

// The atoms inside [From, To) of `Bytes` (which start at file offset `Base`); false when one
// runs beyond `To`.
bool Children(std::span<const uint8_t> Bytes, uint64_t Base, uint64_t From, uint64_t To,
              std::vector<TAtom>& Out) {
    Out.clear();
    for (uint64_t pos = From; pos < To;) {
        if (To - pos < 8) return false;
        TByteView view(Bytes.subspan(static_cast<std::size_t>(pos - Base),
                                     static_cast<std::size_t>(To - pos)));
        TAtom atom;
        atom.Offset = pos;
        atom.Size = view.U32BE();
        std::span<const uint8_t> type = view.Take(4);
        std::copy(type.begin(), type.end(), atom.Type.begin());
        if (atom.Size == 1) {
            atom.Size = view.U64BE();
            atom.Header = 16;
        } else if (atom.Size == 0) {
            atom.Size = To - pos;
        }
        if (!view.Ok() || atom.Size < atom.Header || atom.Size > To - pos) return false;
        Out.push_back(atom);
        pos += atom.Size;
    }
    return true;
}

struct TField {
    std::string_view Type;  // as stored, Latin-1
    std::string_view Key;   // for users, UTF-8
    TTagField Field;
};
constexpr std::array<TField, 4> kFields = {{
    {"\xA9"
     "ART",
     "\xC2\xA9"
     "ART",
     TTagField::Artist},
    {"aART", "aART", TTagField::AlbumArtist},
    {"\xA9"
     "nam",
     "\xC2\xA9"
     "nam",
     TTagField::Title},
    {"\xA9"
     "alb",
     "\xC2\xA9"
     "alb",
     TTagField::Album},
}};

// Containers whose children this writer walks for the skeleton and the chunk offsets.
bool Container(const TAtom& A) {
    return A.Is("moov") || A.Is("trak") || A.Is("mdia") || A.Is("minf") || A.Is("stbl") ||
           A.Is("edts") || A.Is("dinf") || A.Is("mvex");
}

class TMp4Writer final : public TFormatWriter {
public:
    void Parse(const TContent& Content) override;
    std::optional<TPieceTable> Build(const TSource& Old,
                                     const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
                                     std::string& Refusal) const override;

private:
    struct TValueAt {
        uint64_t Data = 0;  // offset of its 'data' atom
        uint64_t Size = 0;  // of the atom
    };
    struct TTable {
        uint64_t Entries = 0;  // offset of the first entry
        uint32_t Count = 0;
        bool Wide = false;  // co64
    };
    void Walk(std::span<const uint8_t> Moov, const TAtom& Atom, bool InMoov);
    void ReadMeta(std::span<const uint8_t> Moov, const TAtom& Meta);
    void ReadIlst(std::span<const uint8_t> Moov, const TAtom& Ilst);
    // The mdat an offset points into, and where in it; for the skeleton.
    void AddOffset(uint64_t Offset);
    std::vector<uint8_t> NewIlst(
        std::span<const uint8_t> Moov,
        const std::vector<std::optional<std::vector<uint8_t>>>& Texts) const;

    std::vector<TAtom> FTop;
    std::vector<TAtom> FChain;  // moov, udta, meta, ilst, as far as they exist
    std::vector<TAtom> FItems;  // of ilst
    // Per atom of FChain: the atom right after it in its parent (none: type all zeros).
    std::array<TAtom, 4> FAfter{};
    std::vector<TValueAt> FValueAt;
    std::vector<TTable> FTables;
    std::vector<TRange> FMdats;  // payloads
    bool FFragmented = false;
};

void TMp4Writer::AddOffset(uint64_t Offset) {
    for (std::size_t i = 0; i < FMdats.size(); ++i)
        if (Offset >= FMdats[i].From && Offset <= FMdats[i].To) {
            PutLE(FParsed.Skeleton, i, 8);
            PutLE(FParsed.Skeleton, Offset - FMdats[i].From, 8);
            return;
        }
    PutLE(FParsed.Skeleton, ~uint64_t{0}, 8);
    PutLE(FParsed.Skeleton, Offset, 8);
}

void TMp4Writer::Walk(std::span<const uint8_t> Moov, const TAtom& Atom, bool InMoov) {
    const uint64_t base = FChain.front().Offset;
    AddToSkeleton(FParsed.Skeleton, std::string_view(Atom.Type.data(), 4));
    if (Atom.Free()) return;
    auto bytes = [&](uint64_t From, uint64_t To) {
        return Moov.subspan(static_cast<std::size_t>(From - base),
                            static_cast<std::size_t>(To - From));
    };
    if (Atom.Is("stco") || Atom.Is("co64")) {
        TByteView view(bytes(Atom.Offset + Atom.Header, Atom.End()));
        view.Skip(4);  // version and flags
        TTable table{Atom.Offset + Atom.Header + 8, view.U32BE(), Atom.Is("co64")};
        if (!view.Ok() || table.Count > view.Remaining() / (table.Wide ? 8 : 4)) {
            FParsed.Refusal = "unexpected layout";
            return;
        }
        for (uint32_t i = 0; i < table.Count; ++i)
            AddOffset(table.Wide ? view.U64BE() : view.U32BE());
        FTables.push_back(table);
        return;
    }
    if (Atom.Is("udta") && InMoov && FChain.size() == 1) {
        FChain.push_back(Atom);
        std::vector<TAtom> children;
        if (!Children(Moov, base, Atom.Offset + Atom.Header, Atom.End(), children)) {
            FParsed.Refusal = "unexpected layout";
            return;
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (children[i].Is("meta") && FChain.size() == 2) {
                if (i + 1 < children.size()) FAfter[2] = children[i + 1];
                ReadMeta(Moov, children[i]);
            } else if (!children[i].Free()) {
                AddToSkeleton(FParsed.Skeleton, bytes(children[i].Offset, children[i].End()));
            }
        }
        return;
    }
    if (!Container(Atom)) {
        AddToSkeleton(FParsed.Skeleton, bytes(Atom.Offset, Atom.End()));
        return;
    }
    std::vector<TAtom> children;
    if (!Children(Moov, base, Atom.Offset + Atom.Header, Atom.End(), children)) {
        FParsed.Refusal = "unexpected layout";
        return;
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (Atom.Is("moov") && children[i].Is("udta") && FChain.size() == 1 &&
            i + 1 < children.size())
            FAfter[1] = children[i + 1];
        Walk(Moov, children[i], Atom.Is("moov"));
    }
}

void TMp4Writer::ReadMeta(std::span<const uint8_t> Moov, const TAtom& Meta) {
    const uint64_t base = FChain.front().Offset;
    FChain.push_back(Meta);
    // A 'meta' atom is a full box (version and flags first), except in QuickTime's files, where a
    // child atom follows its header at once.
    uint64_t first = Meta.Offset + Meta.Header;
    TByteView probe(Moov.subspan(static_cast<std::size_t>(first - base),
                                 static_cast<std::size_t>(Meta.End() - first)));
    probe.Skip(4);
    const bool quickTime = probe.Expect("hdlr");
    if (!quickTime) {
        AddToSkeleton(FParsed.Skeleton, Moov.subspan(static_cast<std::size_t>(first - base), 4));
        first += 4;
    }
    std::vector<TAtom> children;
    if (!Children(Moov, base, first, Meta.End(), children)) {
        FParsed.Refusal = "unexpected layout";
        return;
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        const TAtom& child = children[i];
        if (child.Is("ilst") && FChain.size() == 3) {
            if (i + 1 < children.size()) FAfter[3] = children[i + 1];
            ReadIlst(Moov, child);
        } else if (!child.Free()) {
            AddToSkeleton(FParsed.Skeleton,
                          Moov.subspan(static_cast<std::size_t>(child.Offset - base),
                                       static_cast<std::size_t>(child.Size)));
        }
    }
}

void TMp4Writer::ReadIlst(std::span<const uint8_t> Moov, const TAtom& Ilst) {
    const uint64_t base = FChain.front().Offset;
    FChain.push_back(Ilst);
    auto bytes = [&](uint64_t From, uint64_t To) {
        return Moov.subspan(static_cast<std::size_t>(From - base),
                            static_cast<std::size_t>(To - From));
    };
    if (!Children(Moov, base, Ilst.Offset + Ilst.Header, Ilst.End(), FItems)) {
        FParsed.Refusal = "unexpected layout";
        return;
    }
    for (const TAtom& item : FItems) {
        const TField* field = nullptr;
        for (const TField& f : kFields)
            if (item.Is(f.Type)) field = &f;
        std::vector<TAtom> children;
        if (!field || item.Header != 8 ||
            !Children(Moov, base, item.Offset + 8, item.End(), children)) {
            AddToSkeleton(FParsed.Skeleton, bytes(item.Offset, item.End()));
            continue;
        }
        AddToSkeleton(FParsed.Skeleton, std::string_view(item.Type.data(), 4));
        for (const TAtom& child : children) {
            if (!child.Is("data") || child.Header != 8 || child.Size < 16) {
                AddToSkeleton(FParsed.Skeleton, bytes(child.Offset, child.End()));
                continue;
            }
            // The type indicator and the locale stay; the text follows them.
            AddToSkeleton(FParsed.Skeleton, bytes(child.Offset + 4, child.Offset + 16));
            TByteView view(bytes(child.Offset + 8, child.Offset + 12));
            const uint32_t type = view.U32BE();
            std::span<const uint8_t> text = bytes(child.Offset + 16, child.End());
            const TTextEncoding encoding = type == 2 ? TTextEncoding::Utf16BE : TTextEncoding::Utf8;
            std::optional<std::u16string> decoded;
            if (type == 1 || type == 2) decoded = DecodeText(text, encoding);
            if (decoded) {
                MarkValue(FParsed.Skeleton, FParsed.Values.size());
                FParsed.Values.push_back(
                    {field->Field, field->Key, std::move(*decoded), true, encoding});
            } else {
                AddToSkeleton(FParsed.Skeleton, text);
                FParsed.Values.push_back({field->Field, field->Key, {}, false, encoding});
            }
            FValueAt.push_back({child.Offset, child.Size});
        }
    }
}

void TMp4Writer::Parse(const TContent& Content) {
    const uint64_t size = Content.Size();
    auto refuse = [&] { FParsed.Refusal = "unexpected layout"; };
    // The top-level atoms, by their headers alone.
    for (uint64_t pos = 0; pos < size;) {
        if (size - pos < 8 || FTop.size() > 100000) return refuse();
        TByteView view(Content.Fetch(pos, std::min<uint64_t>(16, size - pos)));
        TAtom atom;
        atom.Offset = pos;
        atom.Size = view.U32BE();
        std::span<const uint8_t> type = view.Take(4);
        std::copy(type.begin(), type.end(), atom.Type.begin());
        if (atom.Size == 1) {
            atom.Size = view.U64BE();
            atom.Header = 16;
        } else if (atom.Size == 0) {
            atom.Size = size - pos;
        }
        if (!view.Ok() || atom.Size < atom.Header || atom.Size > size - pos) return refuse();
        FTop.push_back(atom);
        pos += atom.Size;
    }
    if (FTop.empty() || !FTop.front().Is("ftyp")) return refuse();
    const TAtom* moov = nullptr;
    for (std::size_t i = 0; i < FTop.size(); ++i) {
        const TAtom& atom = FTop[i];
        if (atom.Is("mdat")) FMdats.push_back({atom.Offset + atom.Header, atom.End()});
        if (atom.Is("moof")) FFragmented = true;
        if (!atom.Is("moov")) continue;
        if (moov) return refuse();
        moov = &atom;
    }
    if (!moov || moov->Size > kMaxTagBytes) return refuse();
    FParsed.Audio = FMdats;
    std::span<const uint8_t> bytes = Content.Fetch(moov->Offset, moov->Size);
    FChain = {*moov};
    for (std::size_t i = 0; i + 1 < FTop.size(); ++i)
        if (FTop[i].Offset == moov->Offset) FAfter[0] = FTop[i + 1];
    Walk(bytes, *moov, false);
}

std::vector<uint8_t> TMp4Writer::NewIlst(
    std::span<const uint8_t> Moov,
    const std::vector<std::optional<std::vector<uint8_t>>>& Texts) const {
    const uint64_t base = FChain.front().Offset;
    const TAtom& ilst = FChain[3];
    auto bytes = [&](uint64_t From, uint64_t To) {
        return Moov.subspan(static_cast<std::size_t>(From - base),
                            static_cast<std::size_t>(To - From));
    };
    std::vector<uint8_t> out;
    Append(out, bytes(ilst.Offset, ilst.Offset + ilst.Header));
    std::size_t value = 0;
    for (const TAtom& item : FItems) {
        // The values of this item, in the order Parse met them.
        std::vector<std::size_t> mine;
        while (value < FValueAt.size() && FValueAt[value].Data >= item.Offset &&
               FValueAt[value].Data < item.End())
            mine.push_back(value++);
        bool changed = false;
        for (std::size_t v : mine) changed = changed || Texts[v].has_value();
        if (!changed) {
            Append(out, bytes(item.Offset, item.End()));
            continue;
        }
        const std::size_t start = out.size();
        Append(out, bytes(item.Offset, item.Offset + 8));
        uint64_t at = item.Offset + 8;
        for (std::size_t v : mine) {
            const TValueAt& data = FValueAt[v];
            Append(out, bytes(at, data.Data));  // the item's other children before it
            if (!Texts[v]) {
                Append(out, bytes(data.Data, data.Data + data.Size));
            } else {
                PutBE(out, 16 + Texts[v]->size(), 4);
                Append(out, bytes(data.Data + 4, data.Data + 16));
                Append(out, *Texts[v]);
            }
            at = data.Data + data.Size;
        }
        Append(out, bytes(at, item.End()));
        SetBE(out, start, out.size() - start, 4);
    }
    SetBE(out, ilst.Header == 16 ? 8 : 0, out.size(), ilst.Header == 16 ? 8 : 4);
    return out;
}

std::optional<TPieceTable> TMp4Writer::Build(
    const TSource& Old, const std::vector<std::optional<std::vector<uint8_t>>>& Texts,
    std::string& Refusal) const {
    if (FChain.size() < 4) {
        Refusal = "no tags";
        return std::nullopt;
    }
    const TAtom& moov = FChain[0];
    const TAtom& ilst = FChain[3];
    std::span<const uint8_t> moovBytes = Old.Fetch(moov.Offset, moov.Size);
    const std::vector<uint8_t> newIlst = NewIlst(moovBytes, Texts);
    const int64_t delta = static_cast<int64_t>(newIlst.size()) - static_cast<int64_t>(ilst.Size);

    bool tooLarge = false;
    // The edit of a container's size, `By` bytes larger.
    auto resized = [&](const TAtom& Atom, int64_t By) {
        const uint64_t size = static_cast<uint64_t>(static_cast<int64_t>(Atom.Size) + By);
        tooLarge = tooLarge || (Atom.Header == 8 && size > 0xFFFFFFFFu);
        std::vector<uint8_t> field;
        PutBE(field, size, Atom.Header == 16 ? 8 : 4);
        const uint64_t at = Atom.Offset + (Atom.Header == 16 ? 8 : 0);
        return TEdit{at, at + field.size(), std::move(field)};
    };
    // Laid out at its full size first: appending to a short vector makes GCC 12 at -O3 warn of
    // an overflow that cannot happen.
    auto freeAtom = [](uint64_t Size) {
        std::vector<uint8_t> atom(static_cast<std::size_t>(Size), 0);
        SetBE(atom, 0, Size, 4);
        SetBE(atom, 4, 0x66726565, 4);  // "free"
        return atom;
    };
    auto done = [&](std::vector<TEdit> Edits) -> std::optional<TPieceTable> {
        if (tooLarge) {
            Refusal = "tag too large";
            return std::nullopt;
        }
        return TPieceTable::Edited(Old, std::move(Edits));
    };

    // In place: the free atom nearest after ilst, meta, udta or moov gives or takes the
    // difference, or goes when it is exactly as large; the containers between grow or shrink.
    // Without one, a shrink leaves a new free atom after ilst.
    if (delta == 0) return done({{ilst.Offset, ilst.End(), newIlst}});
    for (std::size_t level = 4; level-- > 0;) {
        const TAtom& free = FAfter[level];
        const int64_t size = static_cast<int64_t>(free.Size) - delta;
        if (!free.Free() || free.Header != 8 || (size != 0 && size < 8)) continue;
        std::vector<uint8_t> span = newIlst;
        Append(span, Old.Fetch(ilst.End(), static_cast<std::size_t>(free.Offset - ilst.End())));
        if (size > 0) Append(span, freeAtom(static_cast<uint64_t>(size)));
        std::vector<TEdit> edits{{ilst.Offset, free.End(), std::move(span)}};
        for (std::size_t c = level; c < 3; ++c) edits.push_back(resized(FChain[c], delta));
        return done(std::move(edits));
    }
    if (delta <= -8) {
        std::vector<uint8_t> span = newIlst;
        Append(span, freeAtom(static_cast<uint64_t>(-delta)));
        return done({{ilst.Offset, ilst.End(), std::move(span)}});
    }

    // Beside: fresh room in a free atom after ilst, so much that moov grows by a multiple of the
    // alignment: what follows it moves by that, and the chunk offsets into it with it.
    if (FFragmented) {
        Refusal = "fragmented MP4 that must grow";
        return std::nullopt;
    }
    const TAtom& next = FAfter[3];
    const bool reuse = next.Free() && next.Header == 8;
    const int64_t replaced = static_cast<int64_t>(ilst.Size + (reuse ? next.Size : 0));
    const int64_t least = static_cast<int64_t>(newIlst.size() + 8 + kFreshPadding) - replaced;
    const int64_t align = static_cast<int64_t>(kAlignment);
    const uint64_t room =
        8 + kFreshPadding + static_cast<uint64_t>(((-least) % align + align) % align);
    const int64_t grown = static_cast<int64_t>(newIlst.size() + room) - replaced;
    std::vector<uint8_t> span = newIlst;
    Append(span, freeAtom(room));
    std::vector<TEdit> edits{{ilst.Offset, reuse ? next.End() : ilst.End(), std::move(span)}};
    for (std::size_t c = 0; c < 3; ++c) edits.push_back(resized(FChain[c], grown));
    for (const TTable& table : FTables) {
        TByteView view(moovBytes.subspan(static_cast<std::size_t>(table.Entries - moov.Offset)));
        std::vector<uint8_t> entries;
        for (uint32_t i = 0; i < table.Count; ++i) {
            uint64_t offset = table.Wide ? view.U64BE() : view.U32BE();
            if (offset >= moov.End()) offset += static_cast<uint64_t>(grown);
            if (!table.Wide && offset > 0xFFFFFFFFu) {
                Refusal = "chunk offsets beyond 4 GB";
                return std::nullopt;
            }
            PutBE(entries, offset, table.Wide ? 8 : 4);
        }
        edits.push_back({table.Entries, table.Entries + entries.size(), std::move(entries)});
    }
    return done(std::move(edits));
}

}  // namespace

std::unique_ptr<TFormatWriter> MakeMp4Writer() {
    return std::make_unique<TMp4Writer>();
}

}  // namespace velmora
