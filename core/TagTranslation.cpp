#include "core/TagTranslation.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "apev2/Mp3ApeTag.h"
#include "core/ErrorReport.h"
#include "core/TagTranslationApe.h"
#include "core/TagTranslationLenient.h"
#include "core/TagTranslationText.h"
#include "core/TranslationTable.h"
#include "formats/FormatTags.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/id3v2.h"
#include "platform/Exceptions.h"
#include "platform/FileLease.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"

namespace velmora {

namespace {

// A name that leads to something other than a regular file now (swapped for a device, a FIFO or
// a link since the walk listed it) has no tags to translate and is not opened: opening a device
// can act on it. `mount` receives the mount the entry lies on (0 where the system cannot tell).
bool PassedOver(const std::string& FileName, uint64_t& mount) {
    struct statx sx {};
    if (::statx(AT_FDCWD, FileName.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) !=
        0)
        return false;
    mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return !S_ISREG(sx.stx_mode);
}

// Whether a file's mount tells it apart from its directory's: mounted there from elsewhere.
bool OtherMount(uint64_t mount, const TagOptions& options) {
    return options.DirectoryMount != 0 && mount != 0 && mount != options.DirectoryMount;
}

// The file opened once for reading both tags; nothing when it is passed over. A name swapped
// for something else between the look and the open (the open refuses all but regular files)
// is passed over too; other failures raise EFOpenError. A file mounted there from elsewhere is
// not opened, and should it be mounted between the look and the open, not read.
std::optional<TFileStream> OpenForTags(const std::string& FileName, const TagOptions& options,
                                       TagReport& report) {
    uint64_t mount = 0;
    if (PassedOver(FileName, mount)) return std::nullopt;
    if (OtherMount(mount, options)) {
        report.MountPoint = true;
        return std::nullopt;
    }
    if (options.BeforeOpen) options.BeforeOpen();
    std::optional<TFileStream> file;
    try {
        file.emplace(FileName, TFileStream::Mode::Read);
    } catch (const EFOpenError&) {
        if (PassedOver(FileName, mount)) return std::nullopt;
        throw;
    }
    if (options.DirectoryMount != 0 && OtherMount(MountIdOf(file->Handle()), options)) {
        report.MountPoint = true;
        return std::nullopt;
    }
    return file;
}

// The file as the observer is told of it.
std::string_view ObservedPath(const TagOptions& options, const std::string& FileName) {
    return options.Path.empty() ? std::string_view(FileName) : options.Path;
}

// The ID3v1 tag of the open file loaded into `mp3Tag1` and its texts translated into it.
std::vector<TagTextChange> TranslateV1Texts(const TFileStream& File, Tmp3Tag& mp3Tag1,
                                            TranslationTable* table) {
    std::vector<TagTextChange> changes;
    mp3Tag1.LoadFromOpenFile(File);
    if (!mp3Tag1.TagPresent() || !table) return changes;
    struct Field {
        std::string_view name;
        const std::string& (Tmp3Tag::*get)() const;
        void (Tmp3Tag::*set)(const std::string&);
    };
    static constexpr Field kFields[] = {
        {"Artist", &Tmp3Tag::Artist, &Tmp3Tag::SetArtist},
        {"Title", &Tmp3Tag::Title, &Tmp3Tag::SetTitle},
        {"Album", &Tmp3Tag::Album, &Tmp3Tag::SetAlbum},
    };
    // The three texts with one look at the table file.
    std::vector<std::string> texts;
    for (const Field& f : kFields) texts.push_back((mp3Tag1.*f.get)());
    std::vector<std::u16string> none;
    table->TranslateTagBatch(texts, none);
    for (std::size_t k = 0; k < std::size(kFields); ++k) {
        const Field& f = kFields[k];
        std::string old = (mp3Tag1.*f.get)();
        (mp3Tag1.*f.set)(texts[k]);
        // The writer decides what is stored (and cut); compare with that.
        const std::string& stored = (mp3Tag1.*f.get)();
        if (stored != old) changes.push_back({f.name, std::move(old), stored, {}, true});
    }
    return changes;
}

// The text frames a player shows for artist, album artist, title and album.
constexpr std::array<std::string_view, 4> kTranslatedFrames = {"TPE1", "TPE2", "TIT2", "TALB"};

std::string_view TranslatedFrame(const std::array<char, 4>& ID) {
    for (std::string_view id : kTranslatedFrames)
        if (std::string_view(ID.data(), ID.size()) == id) return id;
    return {};
}

const char* NotWrittenReason(TRewriteOutcome Outcome, const char* NotVerified) {
    switch (Outcome) {
        case TRewriteOutcome::FileChanged:
            return "file changed";
        case TRewriteOutcome::NotVerified:
            return NotVerified;
        case TRewriteOutcome::HardLinked:
            return "hard-linked file";
        case TRewriteOutcome::InUse:
            return "in use by another program";
        default:
            return "";
    }
}

// A load whose result has only warning bits: the tag is there, but not as the reader expects.
std::string WarningReason(uint16_t Result) {
    static constexpr std::pair<uint16_t, const char*> kWarnings[] = {
        {kWarnHeaderFlags, "unknown tag header flags"},
        {kWarnExtFlags, "unknown extended header flags"},
        {kWarnRevision, "revision not 0"},
        {kWarnPaddingSize, "padding size differs from the one stated"},
    };
    char code[8];
    std::snprintf(code, sizeof code, "0x%04X", Result);
    std::string reason = std::string("load warning ") + code;
    const char* separator = ": ";
    for (const auto& [bit, text] : kWarnings) {
        if (!(Result & bit)) continue;
        (reason += separator) += text;
        separator = ", ";
    }
    return reason;
}

// A frame the translation handles: where it is, its ID, and its payload as players read it, or
// why it cannot have a new one.
struct V2Frame {
    int Index;  // 1-based
    std::string_view ID;
    std::optional<std::vector<uint8_t>> Payload;
    std::string_view Refusal;
};

// Decoding charges `Budget` (TTagWriter::Payload).
std::vector<V2Frame> FramesOf(Tid3v2tag& Tag, uint64_t& Budget) {
    std::vector<V2Frame> frames;
    const TFrameIndex& index = Tag.FrameIndex();
    for (int i = 1; i <= static_cast<int>(index.Count()); ++i) {
        const std::string_view id = TranslatedFrame(index.Frame(i).ID);
        if (!id.empty())
            frames.push_back(
                {i, id, TTagWriter::Payload(Tag, i, Budget), TTagWriter::FrameRefusal(Tag, i)});
    }
    return frames;
}

std::vector<V2Frame> FramesOf(const TLenientTag& Tag, uint64_t& Budget) {
    std::vector<V2Frame> frames;
    for (std::size_t i = 0; i < Tag.Frames().size(); ++i) {
        const std::string_view id = TranslatedFrameID(Tag.Frames()[i].Id());
        if (!id.empty())
            frames.push_back(
                {static_cast<int>(i + 1), id, Tag.Payload(i, Budget), Tag.FrameRefusal(i)});
    }
    return frames;
}

// Builds and writes the new tags a writer holds (TTagWriter, TMp3ApeTag, TFormatTags), telling
// the observer through `Before` right before the commit; a dry run only meets the check a write
// would meet first. Returns why the tags are left alone, empty when they are written (or would
// be); `Inode`, when given, receives the inode that bears the name after a write.
template <class Writer>
std::string BuildAndWrite(Writer& writer, const TFileStream& File, const TagOptions& options,
                          void (TagWriteObserver::*Before)(std::string_view, uint64_t, uint64_t,
                                                           const TUndoRecipe&),
                          const char* NotVerified, uint64_t* Inode = nullptr) {
    const std::string& FileName = File.FileName();
    if (!writer.Build()) return writer.Refusal();
    if (options.DryRun) {
        Tmp3Tag::OpenForSave(FileName);  // where the run could not write, it would end here
        if (TFileLease(File.Handle()).InUse())
            return NotWrittenReason(TRewriteOutcome::InUse, NotVerified);
        return {};
    }
    TRewriteOptions write;
    write.Hook = options.WriteHook;
    if (TagWriteObserver* observer = options.Observer) {
        const uint64_t oldInode = writer.OldInode();
        const std::string_view path = ObservedPath(options, FileName);
        write.BeforeCommit = [path, &writer, observer, oldInode, Before](uint64_t NewInode) {
            (observer->*Before)(path, oldInode, NewInode, writer.Undo());
        };
    }
    const TRewriteResult result = writer.Write(write);
    if (result.Outcome == TRewriteOutcome::WrittenInPlace ||
        result.Outcome == TRewriteOutcome::WrittenBeside) {
        if (Inode) *Inode = result.Inode;
        return {};
    }
    return NotWrittenReason(result.Outcome, NotVerified);
}

void TranslateId3v2(const TFileStream& File, const struct stat& Status, TranslationTable* table,
                    LogSink& log, const TagOptions& options, TagReport& report) {
    Tid3v2tag tag;
    const uint16_t loaded = tag.LoadFromOpenFile(File, 0);
    // Tags the loader takes as they are, else those only the lenient reading takes.
    TLenientTag lenient;
    const bool strict = loaded == kLoadOk && !tag.Unsynchronised();
    if (!strict) {
        std::string why;
        if ((loaded & 0xFF00) == kLoadOk && loaded != kLoadOk)
            why = WarningReason(loaded);
        else if (ReadsLeniently(loaded, tag.Unsynchronised()) && ReadLenientTag(File, lenient, why))
            why.clear();
        else if (why.empty())
            return;  // no tag
        if (!why.empty()) {
            if (table) report.V2NotWritten = std::move(why);
            return;
        }
    }
    log.AppendLine("Translating id3 tag v2");
    report.V2Loaded = true;
    if (!table) return;
    // Translated first: a file whose texts stay is not opened again.
    std::vector<int> frames;
    std::vector<std::vector<uint8_t>> decoded;
    // What the load may inflate, the translation may inflate and keep: per file, failed
    // attempts included, so that a tag of compressed frames costs no more than its load.
    const uint64_t limit =
        kInflateFixed + kInflatePerTagByte * (strict ? tag.TagSize() : lenient.StoredSize());
    uint64_t budget = limit;
    std::vector<std::string_view> ids;
    std::string refused;  // why the first frame that cannot be translated is left alone
    for (V2Frame& f : strict ? FramesOf(tag, budget) : FramesOf(lenient, budget)) {
        if (!f.Payload) {
            const std::string_view why = f.Refusal.empty() ? "payload does not decode" : f.Refusal;
            report.V2Changes.push_back({f.ID, {}, {}, why});
            if (refused.empty()) (refused = f.ID) += std::string(": ") + std::string(why);
            continue;
        }
        frames.push_back(f.Index);
        ids.push_back(f.ID);
        decoded.push_back(std::move(*f.Payload));
    }
    std::vector<std::span<const uint8_t>> spans(decoded.begin(), decoded.end());
    // The translated texts are bounded the same way (a table's values may be long).
    std::optional<std::vector<FrameTextTranslation>> all =
        TranslateTextPayloads(spans, *table, options.Latin1, static_cast<std::size_t>(limit));
    if (!all) {
        report.V2NotWritten = "translation too large";
        return;
    }
    std::vector<FrameTextTranslation>& translated = *all;
    std::vector<std::pair<int, std::vector<uint8_t>>> payloads;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        FrameTextTranslation& t = translated[k];
        const std::string_view id = ids[k];
        const bool eightBit = !spans[k].empty() && spans[k][0] == 0;  // encoding 0
        using Outcome = FrameTextTranslation::Outcome;
        if (t.Result == Outcome::Changed) {
            report.V2Changes.push_back({id, std::move(t.Old), std::move(t.New), {}, eightBit});
            payloads.emplace_back(frames[k], std::move(t.Payload));
        } else if (t.Result == Outcome::CannotHold) {
            report.V2Changes.push_back(
                {id, std::move(t.Old), std::move(t.New), "cannot hold", eightBit});
        }
    }
    if (payloads.empty()) {
        // Something would change, or might: the tag is left alone for the first reason met.
        if (!refused.empty())
            report.V2NotWritten = std::move(refused);
        else if (!report.V2Changes.empty())
            report.V2NotWritten = "a text its encoding cannot hold";
        return;
    }
    std::optional<TTagWriter> built;
    if (strict)
        built.emplace(File, Status, tag);
    else
        built.emplace(File, Status, lenient);
    TTagWriter& writer = *built;
    for (auto& [i, payload] : payloads) writer.SetPayload(i, std::move(payload));
    report.V2NotWritten = BuildAndWrite(writer, File, options, &TagWriteObserver::BeforeId3v2Write,
                                        "new tag did not load");
    report.V2Written = report.V2NotWritten.empty();
}

// `Inode` receives the inode that bears the name after a write.
void TranslateApe(const TFileStream& File, const struct stat& Status, TranslationTable* table,
                  LogSink& log, const TagOptions& options, TagReport& report, uint64_t& Inode) {
    TMp3ApeTag tag(File, Status);
    if (!tag.Found()) return;
    if (!tag.Refusal().empty()) {
        if (table) report.ApeNotWritten = tag.Refusal();
        return;
    }
    log.AppendLine("Translating APEv2 tags");
    report.ApeLoaded = true;
    if (!table) return;
    std::string refused;
    if (!TranslateApeTexts(tag, *table, report.ApeChanges, refused)) {
        report.ApeNotWritten = "translation too large";
        return;
    }
    if (!tag.Changed()) {
        // Something would change, or might: the tag is left alone for the first reason met.
        if (!refused.empty())
            report.ApeNotWritten = std::move(refused);
        else if (!report.ApeChanges.empty())
            report.ApeNotWritten = "a text UTF-8 cannot hold";
        return;
    }
    report.ApeNotWritten = BuildAndWrite(tag, File, options, &TagWriteObserver::BeforeFormatWrite,
                                         "new tag did not verify", &Inode);
    report.ApeWritten = report.ApeNotWritten.empty();
}

// Whether the open file begins as an ID3v2 tag does.
bool BeginsWithId3v2(const TFileStream& File) {
    std::array<uint8_t, 3> head{};
    if (File.SizeAtOpen() < 3) return false;
    ReadAt(File.Handle(), 0, head);
    return head == std::array<uint8_t, 3>{'I', 'D', '3'};
}

// The tags of an MP3 file after its ID3v1 tag: the APEv2 tag at its end, then the ID3v2 tag at
// its start, read from the file as the APEv2 write left it: the file read, when that write stayed
// in place or there was none, else the one written beside, which bears the name now. In this
// order every write's record names offsets of the file as it was before the run (the ID3v2 tag
// begins at 0 whatever comes after it), so that an undo run again finds each tag in place.
void TranslateMp3(const TFileStream& File, struct stat Status, TranslationTable* table,
                  LogSink& log, const TagOptions& options, TagReport& report) {
    uint64_t written = 0;
    TranslateApe(File, Status, table, log, options, report, written);
    if (!report.ApeWritten || options.DryRun)
        return TranslateId3v2(File, Status, table, log, options, report);
    if (written == static_cast<uint64_t>(Status.st_ino)) {
        // Written in place: the write's time stamp is the file's now.
        if (::fstat(File.Handle(), &Status) != 0) throw EInOutError(errno);
        return TranslateId3v2(File, Status, table, log, options, report);
    }
    // Looked at before it is opened, as any file is: a device is never opened.
    std::optional<TFileStream> beside;
    struct stat named {};
    if (::lstat(File.FileName().c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
        static_cast<uint64_t>(named.st_ino) == written) {
        try {
            beside.emplace(File.FileName(), TFileStream::Mode::Read);
        } catch (const EFOpenError&) {
        }
    }
    if (!beside || static_cast<uint64_t>(beside->StatusAtOpen().st_ino) != written) {
        // Another file took the name right after the write: its tag is not the one to translate.
        if (table && BeginsWithId3v2(File)) report.V2NotWritten = "file changed";
        return;
    }
    TranslateId3v2(*beside, beside->StatusAtOpen(), table, log, options, report);
}

// The format of the open file by its content; None when it has none of the others.
TAudioFormat FormatOf(const TFileStream& File) {
    std::vector<uint8_t> head(
        static_cast<std::size_t>(std::min<int64_t>(kDetectBytes, File.SizeAtOpen())));
    ReadAt(File.Handle(), 0, head);
    return DetectFormat(head);
}

void TranslateFormat(const TFileStream& File, const struct stat& Status, TAudioFormat Format,
                     TranslationTable* table, LogSink& log, const TagOptions& options,
                     TagReport& report) {
    report.Format = FormatName(Format);
    report.FormatTags = TagsName(Format);
    log.AppendLine("Translating " + std::string(report.Format) + " tags");
    if (!table) return;
    TFormatTags tags(File, Status, Format);
    // Translated first, with one look at the table: a file whose texts stay is not opened again.
    std::vector<std::size_t> values;
    std::vector<std::u16string> texts;
    for (std::size_t i = 0; i < tags.Values().size(); ++i) {
        if (!tags.Values()[i].Readable) continue;  // no text to translate back exactly
        values.push_back(i);
        texts.push_back(tags.Values()[i].Text);
    }
    std::vector<std::string> none;
    table->TranslateTagBatch(none, texts);
    for (std::size_t k = 0; k < values.size(); ++k) {
        const TTagValue& value = tags.Values()[values[k]];
        if (texts[k] == value.Text) continue;
        std::string old = DisplayText(value.Text);
        const bool stored = tags.SetText(values[k], texts[k]);
        report.FormatChanges.push_back(
            {value.Key, std::move(old), DisplayText(texts[k]), stored ? "" : "cannot hold"});
    }
    if (!tags.Changed()) return;
    report.FormatNotWritten = BuildAndWrite(
        tags, File, options, &TagWriteObserver::BeforeFormatWrite, "new tags did not verify");
    report.FormatWritten = report.FormatNotWritten.empty();
}

}  // namespace

TagReport TranslateFileTags(const std::string& FileName, Tmp3Tag& mp3Tag1, TranslationTable* table,
                            LogSink& log, const TagOptions& options) {
    TagReport report;
    // Both tags are read through one open of the file, and translated by one look at the table.
    std::optional<TFileStream> file = OpenForTags(FileName, options, report);
    if (!file) return report;
    TranslationTable::OneLook look(table);
    report.V1Changes = TranslateV1Texts(*file, mp3Tag1, table);
    report.V1Present = mp3Tag1.TagPresent();
    struct stat status = file->StatusAtOpen();
    if (report.V1Present) {
        log.AppendLine("Translating id3 tag v1");
        if (mp3Tag1.TagModified() && TFileLease(file->Handle()).InUse()) {
            // Another program writes the file (a download in progress): its bytes would go
            // after or over the block. Asked through the descriptor read from, as the run would.
            report.V1NotWritten = "in use by another program";
        } else if (mp3Tag1.TagModified()) {
            if (options.DryRun) {
                Tmp3Tag::OpenForSave(FileName);  // where the run could not write, it would end here
            } else {
                if (options.Observer)
                    options.Observer->BeforeId3v1Save(ObservedPath(options, FileName), *file,
                                                      mp3Tag1.BlockToSave());
                mp3Tag1.SaveToLoadedFile(FileName);
                // The ID3v2 write checks the file against what it was after this save; should
                // the look fail, the old status stands and that write finds the file changed.
                struct stat saved {};
                if (::fstat(file->Handle(), &saved) == 0) status = saved;
            }
            report.V1Saved = true;
        }
    }
    try {
        // The tags of another format where the content is one; else an ID3v2 tag, as for MP3.
        const TAudioFormat format = FormatOf(*file);
        if (format != TAudioFormat::None)
            TranslateFormat(*file, status, format, table, log, options, report);
        else
            TranslateMp3(*file, status, table, log, options, report);
    } catch (...) {
        if (report.Written() == 0) throw;
        std::exception_ptr cause = std::current_exception();
        throw ETagsInterrupted(report, cause, ErrorMessage(cause));
    }
    return report;
}

std::vector<TagLeftAlone> TagReport::LeftAlone() const {
    std::vector<TagLeftAlone> alone;
    if (!V1NotWritten.empty()) alone.push_back({kId3v1Kind, V1NotWritten});
    if (!V2NotWritten.empty()) alone.push_back({kId3v2Kind, V2NotWritten});
    if (!ApeNotWritten.empty()) alone.push_back({kApeKind, ApeNotWritten});
    if (!FormatNotWritten.empty()) alone.push_back({FormatTags, FormatNotWritten});
    return alone;
}

bool TranslateTags(const std::string& FileName, Tmp3Tag& mp3Tag1, TranslationTable* table,
                   LogSink& log) {
    return TranslateFileTags(FileName, mp3Tag1, table, log, {}).Written() > 0;
}

}  // namespace velmora
