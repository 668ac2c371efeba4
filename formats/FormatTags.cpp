#include "formats/FormatTags.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "formats/FormatWriter.h"
#include "formats/PieceTable.h"
#include "formats/TagLibView.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"
#include "platform/UniqueFd.h"

namespace velmora {

TFormatTags::TFormatTags(const TFileStream& File, const struct stat& Status, TAudioFormat Format)
    : FFormat(Format) {
    FFile.Name = File.FileName();
    FFile.Fd = File.Handle();
    FFile.Status = Status;
    // The size comes from Status and not from a new fstat, so Status must match the file as it is
    // now.
    FSource = std::make_unique<TSource>(File.Handle(), static_cast<uint64_t>(Status.st_size));
    FWriter = MakeFormatWriter(Format);
    // Without a writer there are no values either, and the refusal makes Build return before it
    // uses FWriter.
    if (!FWriter) {
        FRefusal = "unknown format";
        return;
    }
    FWriter->Parse(*FSource);
    FValues = FWriter->Parsed().Values;
    FRefusal = FWriter->Parsed().Refusal;
    FTexts.resize(FValues.size());
}

// Defined here, where the types that the header only declares are complete, as the unique_ptr
// members need to delete them.
TFormatTags::~TFormatTags() = default;

bool TFormatTags::SetText(std::size_t Index, std::u16string Text) {
    // at() throws for an index out of range, before the unchecked accesses below; the three lists
    // have the same size.
    TTagValue& value = FValues.at(Index);
    if (!value.Readable) return false;
    const TTagValue& old = FWriter->Parsed().Values[Index];
    // The comparison is with the file's text, not the last one set: going from "A" to "B" and back
    // to "A" empties the slot, so Changed() no longer counts it.
    if (Text == old.Text) {
        FTexts[Index].reset();
        value.Text = std::move(Text);
        return true;
    }
    // Encoding comes before any assignment, so a text that cannot be stored leaves the earlier
    // text and bytes as they were.
    std::optional<std::vector<uint8_t>> bytes = EncodeText(Text, value.Encoding);
    if (!bytes) return false;
    FTexts[Index] = std::move(*bytes);
    value.Text = std::move(Text);
    return true;
}

bool TFormatTags::Changed() const {
    return std::any_of(FTexts.begin(), FTexts.end(), [](const auto& t) { return t.has_value(); });
}

bool TFormatTags::Build() {
    // The earlier result goes first, so that InPlace and Undo do not answer from it when this
    // build fails.
    FNew.reset();
    if (!FRefusal.empty()) return false;
    TTagLibView old = ReadTagLibView(FFormat, TPieceTable::Whole(*FSource));
    if (!old.Valid) {
        FRefusal = "TagLib cannot read the file";
        return false;
    }
    // TagLib must read the four fields as the writer does, value for value. A value that is no
    // text in its encoding TagLib may read otherwise, or not at all: only its place is compared.
    const std::vector<TTagValue>& parsed = FWriter->Parsed().Values;
    std::array<std::vector<std::size_t>, kTagFields> all, readable;  // value indices per field
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        const std::size_t f = static_cast<std::size_t>(parsed[i].Field);
        all[f].push_back(i);
        if (parsed[i].Readable) readable[f].push_back(i);
    }
    std::array<std::vector<std::size_t>, kTagFields> seen;  // the values TagLib's list holds
    for (std::size_t f = 0; f < kTagFields; ++f) {
        // Pairs TagLib's list with value indices. Of three artists with the second unreadable, a
        // list of three pairs with 0, 1, 2 and a list of two with 0 and 2; position k in TagLib's
        // list is then value seen[f][k], which the update of FExpected relies on too.
        if (old.Fields[f].size() == all[f].size())
            seen[f] = all[f];
        else if (old.Fields[f].size() == readable[f].size())
            seen[f] = readable[f];
        bool same = seen[f].size() == old.Fields[f].size();
        for (std::size_t k = 0; same && k < seen[f].size(); ++k)
            same = !parsed[seen[f][k]].Readable || parsed[seen[f][k]].Text == old.Fields[f][k];
        if (!same) {
            FRefusal = "TagLib reads the tags otherwise";
            return false;
        }
    }

    std::string refusal;
    std::optional<TPieceTable> table = FWriter->Build(*FSource, FTexts, refusal);
    if (!table) {
        FRefusal = refusal.empty() ? "unexpected layout" : refusal;
        return false;
    }
    // A copy beside would leave the file's other names with the old one; a dry run tells so too.
    if (!table->InPlace() && FFile.Status.st_nlink > 1) {
        FRefusal = "hard-linked file";
        return false;
    }
    // FNew and FExpected must both be set before Holds runs, which reads them. TagLib's old view
    // can be moved from here, as its last comparison is done.
    FNew = std::make_unique<TPieceTable>(std::move(*table));
    FExpected = std::make_unique<TTagLibView>(std::move(old));
    // TagLib must then read the new texts where they changed, and as before elsewhere.
    for (std::size_t f = 0; f < kTagFields; ++f)
        for (std::size_t k = 0; k < seen[f].size(); ++k)
            if (FTexts[seen[f][k]]) FExpected->Fields[f][k] = FValues[seen[f][k]].Text;
    if (!Holds(*FNew)) {
        FNew.reset();
        FRefusal = "new tags did not verify";
        return false;
    }
    return true;
}

// A fresh writer parses Content, so FWriter keeps the old reading to compare with. Skeleton,
// values, the audio's place and TagLib's view must all agree.
bool TFormatTags::Holds(const TPieceTable& Content) const {
    std::unique_ptr<TFormatWriter> check = MakeFormatWriter(FFormat);
    try {
        check->Parse(Content);
    } catch (const Exception&) {
        return false;
    }
    const TParsedTags& old = FWriter->Parsed();
    const TParsedTags& now = check->Parsed();
    // The equal counts checked here are what lets the loops below index both lists with one i.
    if (!now.Refusal.empty() || now.Skeleton != old.Skeleton ||
        now.Values.size() != FValues.size() || now.Audio.size() != old.Audio.size())
        return false;
    for (std::size_t i = 0; i < FValues.size(); ++i) {
        const TTagValue& a = FValues[i];
        const TTagValue& b = now.Values[i];
        if (a.Field != b.Field || a.Key != b.Key || a.Readable != b.Readable ||
            a.Encoding != b.Encoding || (a.Readable && a.Text != b.Text))
            return false;
    }
    // The audio lies where the new content put the old audio, as long as it was.
    for (std::size_t i = 0; i < old.Audio.size(); ++i) {
        const TRange& was = old.Audio[i];
        const TRange& is = now.Audio[i];
        // If the pieces put audio from 5000 to 9000 at 9096, the new parse must report exactly
        // 9096 to 13096.
        const std::optional<uint64_t> at = FNew->Where(was.From, was.To - was.From);
        if (!at || is.From != *at || is.To - is.From != was.To - was.From) return false;
    }
    return ReadTagLibView(FFormat, Content) == *FExpected;
}

bool TFormatTags::InPlace() const {
    return FNew && FNew->InPlace();
}

TUndoRecipe TFormatTags::Undo() const {
    return FNew ? FNew->Undo() : TUndoRecipe{};
}

TRewriteResult TFormatTags::Write(const TRewriteOptions& Options) {
    TRewriteOptions options = Options;
    // Every byte the writer read of the tags (what the new content is built from) must still be
    // in the file right before the write.
    for (const auto& [offset, bytes] : FSource->Kept()) options.Read.push_back({offset, bytes});
    options.Verify = [this, &Options](const TFileStream& Temp) {
        TSource written(Temp.Handle(), static_cast<uint64_t>(Temp.SizeAtOpen()));
        try {
            if (!Holds(TPieceTable::Whole(written))) return false;
            for (const TRange& audio : FWriter->Parsed().Audio) {
                const uint64_t length = audio.To - audio.From;
                const std::optional<uint64_t> at = FNew->Where(audio.From, length);
                if (!at || !SameBytesAt(FFile.Fd, audio.From, Temp.Handle(), *at, length))
                    return false;
            }
        } catch (const Exception&) {
            return false;
        }
        return !Options.Verify || Options.Verify(Temp);
    };
    return ReplaceFilePieces(FFile, FNew->Pieces(), options);
}

}  // namespace velmora
