// The reference pass, with the reading of one file's text (PlaylistText) private to it.
#include "core/References.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/Journal.h"
#include "core/RenamingRun.h"
#include "core/TranslationTable.h"
#include "platform/ByteCharset.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/FileAttributes.h"
#include "platform/Streams.h"
#include "platform/UndoRecipe.h"
#include "platform/Utf.h"

namespace velmora {

std::size_t PlaylistReport::References() const {
    return static_cast<std::size_t>(
        std::count_if(Changes.begin(), Changes.end(), [](const auto& c) {
            return c.Field == FieldName(FieldKind::Reference) && c.Note.empty();
        }));
}

std::string_view PlaylistKind(std::string_view name) {
    return ListKind(ListFormatOf(name));
}

namespace {

constexpr std::string_view kCannotHold = "cannot hold";

// The 8-bit code pages a file of Cyrillic names may be in, as iconv and people name them.
struct CodePage {
    const char* Charset;
    const char* Name;
};
constexpr CodePage kCyrillicPages[] = {
    {"WINDOWS-1251", "Windows-1251"}, {"KOI8-R", "KOI8-R"}, {"CP866", "CP866"}};

bool CyrillicOrMark(char16_t c) {
    if ((c >= 0x0400 && c <= 0x045F) || c == 0x0490 || c == 0x0491) return true;
    for (char16_t mark :
         {u'\u00A0', u'\u00AB', u'\u00BB', u'\u2013', u'\u2014', u'\u2026', u'\u2116', u'\u2018',
          u'\u2019', u'\u201A', u'\u201C', u'\u201D', u'\u201E'})
        if (c == mark) return true;
    return false;
}

bool AllCyrillic(std::string_view bytes, const ByteCharset& page) {
    for (char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        if (b >= 0x80 && !CyrillicOrMark(page.Decode(b))) return false;
    }
    return true;
}

bool WellFormedUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp;
        const std::size_t n = DecodeUtf8(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The encoding an XML declaration names ("<?xml version="1.0" encoding="..."?>"), lower case;
// empty without one.
std::string XmlEncoding(std::string_view text, std::size_t start) {
    if (text.compare(start, 5, "<?xml") != 0) return {};
    const std::size_t end = text.find("?>", start);
    if (end == std::string_view::npos) return {};
    const std::string_view decl = text.substr(start, end - start);
    const std::size_t key = decl.find("encoding");
    if (key == std::string_view::npos) return {};
    std::size_t at = decl.find_first_of("\"'", key);
    if (at == std::string_view::npos) return {};
    const std::size_t close = decl.find(decl[at], at + 1);
    if (close == std::string_view::npos) return {};
    std::string name(decl.substr(at + 1, close - at - 1));
    for (char& c : name) c = Lower(c);
    return name;
}

// RFC 3986, section 3.3: the bytes a path segment holds as they are (pchar); with `keepHigh`,
// bytes above 0x7F too (an IRI, RFC 3987).
std::string PercentEncoded(std::string_view bytes, bool keepHigh) {
    static constexpr std::string_view kSafe = "-._~!$&'()*+,;=:@";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                           (b >= '0' && b <= '9') || kSafe.find(c) != std::string_view::npos ||
                           (keepHigh && b >= 0x80);
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
    }
    return out;
}

std::string XmlEscaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

struct Edit {
    std::size_t Begin = 0, End = 0;
    std::string Bytes;
};

// `text` from `from` with `edits` (sorted, within [from, to), offsets of `text`) made, up to `to`.
std::string Spliced(std::string_view text, std::size_t from, std::size_t to,
                    const std::vector<Edit>& edits) {
    std::string out;
    std::size_t at = from;
    for (const Edit& e : edits) {
        out.append(text.substr(at, e.Begin - at));
        out += e.Bytes;
        at = e.End;
    }
    out.append(text.substr(at, to - at));
    return out;
}

// What the reading of one file gives: its report, and the edits of its bytes.
struct PlaylistText {
    PlaylistReport Report;
    std::vector<Edit> Edits;
};

// How the names of a file's references become names on disk, and the new names its text.
class TextCodec {
public:
    explicit TextCodec(const NameCodec& names) : FNames(names) {}

    bool Utf8 = true;
    const ByteCharset* Page = nullptr;  // an 8-bit file's code page, once known

    // The name on disk a reference's bytes stand for: as they are in a UTF-8 file or, with
    // `viaPage`, read through the code page and written as names are: in UTF-8, or with
    // `legacy` in the legacy character set of the names.
    std::optional<std::string> NameOf(const std::string& bytes, bool viaPage, bool legacy) const {
        if (Utf8 || !viaPage) return bytes;
        std::optional<std::u16string> wide = Page->ToUtf16(bytes);
        if (!wide) return std::nullopt;
        return legacy ? FNames.EncodeLegacy(*wide) : NameCodec::Encode(*wide);
    }
    // Whether names that are not UTF-8 are read in a character set of their own.
    bool LegacyNames() const { return !FNames.Charset().empty(); }
    // The bytes that stand for the name on disk `name` in the file; nothing when its encoding
    // has none.
    std::optional<std::string> TextOf(const std::string& name, bool viaPage) const {
        if (Utf8) {
            if (!WellFormedUtf8(name)) return std::nullopt;
            return name;
        }
        if (!viaPage) return name;
        return Page->FromUtf16(FNames.Decode(name));
    }
    // Bytes of the file as UTF-8, for display.
    std::string Shown(std::string_view bytes) const {
        if (Utf8 || !Page) return std::string(bytes);
        std::optional<std::u16string> wide = Page->ToUtf16(bytes);
        return wide ? Utf16ToUtf8(*wide) : std::string(bytes);
    }

private:
    const NameCodec& FNames;
};

// Reads the references and texts of one file and works out its edits.
class PlaylistReader {
public:
    PlaylistReader(std::string_view bytes, ListFormat format, std::string_view base,
                   const RefTree& tree, TranslationTable* texts, uint64_t limit)
        : FBytes(bytes),
          FFormat(format),
          FBase(base),
          FTree(tree),
          FTexts(texts),
          FLimit(limit),
          FCodec(*tree.Names) {
        FResult.Report.Kind = ListKind(format);
    }

    PlaylistText Read() {
        if (!Decide()) return std::move(FResult);
        FCrLf = FBytes.find("\r\n") != std::string_view::npos;
        const std::vector<ListField> fields = FindFields(FFormat, FBytes, FStart);
        std::vector<std::pair<const ListField*, Reference>> pending;
        for (const ListField& field : fields) {
            if (field.Kind != FieldKind::Reference) continue;
            Reference ref = ParseReference(FBytes, field);
            if (ref.Root == RefRoot::Outside || ref.Parts.empty()) continue;
            if (!FCodec.Utf8 && ref.HighBytes) {
                // Byte for byte first; else through the code page, declared or still to be found.
                const Resolution raw = ResolveWith(ref, false, true);
                if (!raw.Edits.empty() || raw.Exists || !raw.Inside) {
                    Apply(field, ref, raw, false);
                } else if (FCodec.Page) {
                    Apply(field, ref, ResolveWith(ref, true, false), true);
                } else {
                    pending.emplace_back(&field, std::move(ref));
                }
                continue;
            }
            Apply(field, ref, ResolveWith(ref, false, false), false);
        }
        if (!pending.empty() && !FindCodePage(pending, FTree.Names->Charset())) {
            FResult.Edits.clear();
            FResult.Report.Changes.clear();
            FResult.Report.NotWritten =
                "neither UTF-8 nor, with confidence, one 8-bit code page: no single one of "
                "Windows-1251, KOI8-R and CP866 reads its references";
            return std::move(FResult);
        }
        for (auto& [field, ref] : pending) Apply(*field, ref, ResolveWith(ref, true, false), true);
        if (FTexts && FFormat == ListFormat::Cue) TranslateTexts(fields);
        std::sort(FResult.Edits.begin(), FResult.Edits.end(), [](const Edit& a, const Edit& b) {
            return a.Begin != b.Begin ? a.Begin < b.Begin : a.End < b.End;
        });
        return std::move(FResult);
    }

private:
    // The encoding by the rules of References.h, as far as it is known before the references;
    // false (with the reason) when the file is not read.
    bool Decide() {
        PlaylistReport& report = FResult.Report;
        auto refuse = [&](std::string why) {
            report.NotWritten = std::move(why);
            return false;
        };
        if (FBytes.starts_with("\xFF\xFE") || FBytes.starts_with("\xFE\xFF"))
            return refuse("UTF-16 text, which is not read");
        const bool bom = FBytes.starts_with("\xEF\xBB\xBF");
        FStart = bom ? 3 : 0;
        if (FBytes.find('\0') != std::string_view::npos)
            return refuse("not text: it holds zero bytes");
        const bool utf8 = WellFormedUtf8(FBytes.substr(FStart));
        std::string declared = FFormat == ListFormat::Xspf ? XmlEncoding(FBytes, FStart) : "";
        if (declared == "utf8") declared = "utf-8";
        if (!declared.empty() && declared != "utf-8") {
            const ByteCharset* page = bom ? nullptr : ByteCharset::Find(declared);
            if (!page) return refuse("its declared encoding " + declared + " is not read");
            FCodec.Utf8 = false;
            FCodec.Page = page;
            report.Encoding = declared;
            return true;
        }
        if (utf8) {
            report.Encoding = bom ? "UTF-8 with BOM" : "UTF-8";
            return true;
        }
        if (bom) return refuse("not valid UTF-8 after its byte order mark");
        if (FFormat == ListFormat::M3u8)
            return refuse("not valid UTF-8, which an .m3u8 file is by definition");
        if (FFormat == ListFormat::Xspf) return refuse("not valid UTF-8, its XML encoding");
        FCodec.Utf8 = false;
        report.Encoding = "8-bit";
        return true;
    }

    Resolution ResolveWith(const Reference& ref, bool viaPage, bool wantExists) const {
        auto resolve = [&](bool legacy) -> std::optional<Resolution> {
            std::vector<std::string> names;
            names.reserve(ref.Parts.size());
            for (const RefPart& part : ref.Parts) {
                std::optional<std::string> name = FCodec.NameOf(part.Bytes, viaPage, legacy);
                if (!name) return std::nullopt;
                names.push_back(std::move(*name));
            }
            return Resolve(ref, names, FBase, FTree, ref.Windows || FCrLf, wantExists);
        };
        std::optional<Resolution> found = resolve(false);
        // Names that are not UTF-8 on disk, read in their own character set.
        if (viaPage && FCodec.LegacyNames() && (!found || (found->Edits.empty() && !found->Exists)))
            if (std::optional<Resolution> legacy = resolve(true);
                legacy && (!legacy->Edits.empty() || legacy->Exists))
                return *legacy;
        return found.value_or(Resolution{});
    }

    // Whether some reference of `pending` names an entry read in the code page `page`.
    bool Reads(const ByteCharset* page,
               const std::vector<std::pair<const ListField*, Reference>>& pending) {
        FCodec.Page = page;
        return std::any_of(pending.begin(), pending.end(), [&](const auto& p) {
            const Resolution r = ResolveWith(p.second, true, true);
            return !r.Edits.empty() || r.Exists;
        });
    }

    // The code page the rule picks for the references in `pending`, made the file's: that of
    // the names, else the one Cyrillic code page.
    bool FindCodePage(const std::vector<std::pair<const ListField*, Reference>>& pending,
                      const std::string& namesCharset) {
        std::string picked;
        const ByteCharset* names = namesCharset.empty() ? nullptr : ByteCharset::Find(namesCharset);
        if (names && Reads(names, pending)) {
            picked = namesCharset;
        } else {
            for (const CodePage& candidate : kCyrillicPages) {
                const ByteCharset* page = ByteCharset::Find(candidate.Charset);
                if (!page || !AllCyrillic(FBytes, *page) || !Reads(page, pending)) continue;
                if (!picked.empty()) return false;
                picked = candidate.Name;
                names = page;
            }
        }
        if (picked.empty()) return false;
        FCodec.Page = names;
        FResult.Report.Encoding = picked;
        FResult.Report.CodePageFound = true;
        return true;
    }

    // Whether `text`, the new bytes of a name at `at` in the field, keeps the file's syntax.
    bool Holds(std::string_view text, const ListField& field, const Reference& ref,
               std::size_t at) const {
        if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
            return false;
        if (field.Quoted && text.find('"') != std::string_view::npos) return false;
        if (ref.Windows && !ref.Uri && text.find('\\') != std::string_view::npos) return false;
        if (at == field.Begin && !text.empty()) {
            // A line that begins so would be a comment, a value in quotes.
            if ((FFormat == ListFormat::M3u || FFormat == ListFormat::M3u8) && text[0] == '#')
                return false;
            if (FFormat == ListFormat::Cue && !field.Quoted && text[0] == '"') return false;
        }
        return true;
    }

    void Apply(const ListField& field, const Reference& ref, const Resolution& res, bool viaPage) {
        if (res.Edits.empty()) return;
        std::vector<Edit> edits;
        bool holds = true;
        for (const RefEdit& e : res.Edits) {
            const RefPart& part = ref.Parts[e.Part];
            std::optional<std::string> text = FCodec.TextOf(e.NewName, viaPage);
            if (text && ref.Uri) text = PercentEncoded(*text, ref.RawHigh);
            if (text && ref.Xml) text = XmlEscaped(*text);
            if (!text || !Holds(*text, field, ref, part.Begin)) {
                holds = false;
                break;
            }
            edits.push_back({part.Begin, part.End, std::move(*text)});
        }
        std::string value;
        if (holds) {
            value = Spliced(FBytes, field.Begin, field.End, edits);
            // A name with a space needs quotes where none stood.
            if (FFormat == ListFormat::Cue && !field.Quoted &&
                value.find_first_of(" \t") != std::string::npos) {
                edits.insert(edits.begin(), {field.Begin, field.Begin, "\""});
                edits.push_back({field.End, field.End, "\""});
                value = '"' + value + '"';
            }
        }
        const std::string_view old = FBytes.substr(field.Begin, field.End - field.Begin);
        FResult.Report.Changes.push_back({FieldName(FieldKind::Reference), field.Line,
                                          FCodec.Shown(old),
                                          holds ? FCodec.Shown(value) : FCodec.Shown(old),
                                          holds ? std::string_view() : kCannotHold});
        if (holds)
            FResult.Edits.insert(FResult.Edits.end(), std::make_move_iterator(edits.begin()),
                                 std::make_move_iterator(edits.end()));
    }

    // A cue sheet's texts, all with one look at the table.
    void TranslateTexts(const std::vector<ListField>& fields) {
        std::vector<const ListField*> texts;
        std::vector<std::string> bytes;
        std::vector<std::u16string> wide;
        for (const ListField& field : fields) {
            if (field.Kind == FieldKind::Reference) continue;
            const std::string_view value = FBytes.substr(field.Begin, field.End - field.Begin);
            texts.push_back(&field);
            if (FCodec.Utf8)
                wide.push_back(*Utf8ToUtf16(value));
            else
                bytes.emplace_back(value);
        }
        if (texts.empty()) return;
        if (!FTexts->TranslateTagBatch(bytes, wide, static_cast<std::size_t>(FLimit))) {
            FResult.Report.Changes.push_back({"texts", 0, {}, {}, "too long"});
            return;
        }
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const ListField& field = *texts[i];
            const std::string_view old = FBytes.substr(field.Begin, field.End - field.Begin);
            std::optional<std::string> now;
            if (!FCodec.Utf8)
                now = std::move(bytes[i]);
            else if (WellFormedUtf16(wide[i]))
                now = Utf16ToUtf8(wide[i]);
            if (now && *now == old) continue;
            const bool holds =
                now && now->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos &&
                !(field.Quoted && now->find('"') != std::string::npos);
            FResult.Report.Changes.push_back({FieldName(field.Kind), field.Line, FCodec.Shown(old),
                                              holds ? FCodec.Shown(*now) : FCodec.Shown(old),
                                              holds ? std::string_view() : kCannotHold});
            if (holds) FResult.Edits.push_back({field.Begin, field.End, std::move(*now)});
        }
    }

    std::string_view FBytes;
    ListFormat FFormat;
    std::string_view FBase;
    const RefTree& FTree;
    TranslationTable* FTexts;
    uint64_t FLimit;
    std::size_t FStart = 0;
    bool FCrLf = false;
    TextCodec FCodec;
    PlaylistText FResult;
};

// What puts the old bytes of [start, oldEnd) back from the new ones, `edits` made there.
TUndoRecipe UndoOf(std::string_view old, std::size_t start, std::size_t oldEnd,
                   const std::vector<Edit>& edits, std::span<const uint8_t> newRegion) {
    TUndoRecipe recipe;
    recipe.Start = start;
    const auto oldRegion =
        std::span(reinterpret_cast<const uint8_t*>(old.data()) + start, oldEnd - start);
    recipe.OldSize = oldRegion.size();
    recipe.OldCrc = Crc32(oldRegion);
    recipe.NewSize = newRegion.size();
    recipe.NewCrc = Crc32(newRegion);
    std::size_t at = start;  // in the old file
    uint64_t inNew = 0;      // where the old byte `at` stands in the new region
    for (const Edit& e : edits) {
        if (e.Begin > at) {
            recipe.Pieces.push_back({true, inNew, e.Begin - at, {}});
            inNew += e.Begin - at;
        }
        if (e.End > e.Begin) {
            TUndoPiece piece;
            piece.Bytes.assign(oldRegion.begin() + static_cast<std::ptrdiff_t>(e.Begin - start),
                               oldRegion.begin() + static_cast<std::ptrdiff_t>(e.End - start));
            piece.Length = piece.Bytes.size();
            if (!recipe.Pieces.empty() && !recipe.Pieces.back().Copy) {
                TUndoPiece& last = recipe.Pieces.back();
                last.Bytes.insert(last.Bytes.end(), piece.Bytes.begin(), piece.Bytes.end());
                last.Length = last.Bytes.size();
            } else {
                recipe.Pieces.push_back(std::move(piece));
            }
        }
        inNew += e.Bytes.size();
        at = e.End;
    }
    return recipe;
}

const char* OutcomeReason(TRewriteOutcome outcome) {
    switch (outcome) {
        case TRewriteOutcome::WrittenInPlace:
        case TRewriteOutcome::WrittenBeside:
            return "";
        case TRewriteOutcome::FileChanged:
            return "file changed";
        case TRewriteOutcome::NotVerified:
            return "the file written beside did not read back as written";
        case TRewriteOutcome::HardLinked:
            return "hard-linked file";
        case TRewriteOutcome::InUse:
            return "in use by another program";
    }
    return "";
}

// Drops the lines of the walk that finds the files after a stopped run.
class NullSink final : public LogSink {
public:
    void AppendLine(std::string_view) override {}
};

}  // namespace

struct ReferencePass::Impl {
    struct File {
        std::string Disk;    // where it is, relative to the chosen folder
        std::string Before;  // where it was before the run
    };

    ReferenceOptions Options;
    bool DryRun;
    bool CrossMounts;
    TranslationTable* Texts;
    const NameCodec& NameText;
    LogSink& Log;
    const std::vector<RunObserver*>& Observers;
    RenameMap Map;
    std::vector<File> Files;

    std::string Dir;
    UniqueFd Top;
    DirPlace TopPlace;
    RefTree Tree;
    std::string CurrentDir;  // the directory open as Current, relative to the chosen folder
    UniqueFd Current;
    DirPlace CurrentPlace;

    Impl(const ReferenceOptions& options, bool dryRun, bool crossMounts, TranslationTable* texts,
         const NameCodec& names, LogSink& log, const std::vector<RunObserver*>& observers)
        : Options(options),
          DryRun(dryRun),
          CrossMounts(crossMounts),
          Texts(texts),
          NameText(names),
          Log(log),
          Observers(observers) {}

    // Where a path of the tree before the run is on disk now.
    std::string OnDisk(const std::string& before) const {
        return DryRun ? before : Map.After(before);
    }

    bool Exists(const std::string& before) const {
        const std::string disk = OnDisk(before);
        struct stat st {};
        return ::fstatat(Top.Get(), disk.empty() ? "." : disk.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
               0;
    }

    std::vector<std::string> Names(const std::string& before) const {
        std::vector<std::string> names;
        const std::string disk = OnDisk(before);
        UniqueFd dir(::openat(Top.Get(), disk.empty() ? "." : disk.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<DirEntry> entries;
        if (!dir || !ListDirectory(dir.Get(), entries)) return names;
        RenameMap::Node node = RenameMap::kRoot;
        for (const std::string& name : PathNames(before))
            if (node != RenameMap::kNone) node = Map.ByOld(node, name);
        for (DirEntry& e : entries) {
            const RenameMap::Node entry =
                DryRun || node == RenameMap::kNone ? RenameMap::kNone : Map.ByNew(node, e.Name);
            names.push_back(entry == RenameMap::kNone ? std::move(e.Name) : Map.OldName(entry));
        }
        return names;
    }

    // Makes the directory `path` (relative to the chosen folder) current, reached from the top
    // one name at a time without following links, on the run's mount; false when it cannot.
    bool EnterDirectory(std::string_view path) {
        if (Current && path == CurrentDir) return true;
        Current.Reset();
        UniqueFd at;
        int fd = Top.Get();
        DirPlace place = TopPlace;
        for (const std::string& name : PathNames(path)) {
            UniqueFd next = OpenDirectory(fd, name, place);
            if (!next || (!CrossMounts && !place.SameMount(TopPlace))) return false;
            at = std::move(next);
            fd = at.Get();
        }
        if (!at) at.Reset(::dup(Top.Get()));
        if (!at || !MakeCurrent(at.Get())) return false;
        Current = std::move(at);
        CurrentDir = std::string(path);
        CurrentPlace = place;
        return true;
    }

    // Why the file `name` of the current directory cannot be written as `sizeChanges` needs,
    // as far as can be told without writing; empty when nothing stands in the way.
    std::string WriteRefusal(const struct stat& st, const std::string& name, bool sizeChanges) {
        if (NoWriteBit(st.st_mode)) return "read-only file";
        if (::faccessat(Current.Get(), name.c_str(), W_OK, AT_EACCESS) != 0)
            return std::strerror(errno);
        if (sizeChanges) {
            if (st.st_nlink > 1) return "hard-linked file";
            if (::faccessat(Current.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
                return std::string("its folder cannot be written (") + std::strerror(errno) + ")";
        }
        return {};
    }

    std::string Write(const RunEntry& entry, const std::string& name, int fd, const struct stat& st,
                      std::string_view bytes, const std::vector<Edit>& edits) {
        const std::size_t start = edits.front().Begin;
        std::size_t oldEnd = 0;
        for (const Edit& e : edits) oldEnd = std::max(oldEnd, e.End);
        const std::string region = Spliced(bytes, start, oldEnd, edits);
        const auto newRegion =
            std::span(reinterpret_cast<const uint8_t*>(region.data()), region.size());
        const auto oldRegion =
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + start, oldEnd - start);
        if (std::string why = WriteRefusal(st, name, region.size() != oldRegion.size());
            !why.empty())
            return why;
        const TUndoRecipe undo = UndoOf(bytes, start, oldEnd, edits, newRegion);
        TRewriteFile file;
        file.Name = name;
        file.Fd = fd;
        file.Status = st;
        TRewriteOptions write;
        write.Hook = Options.WriteHook;
        write.Read.push_back(
            {0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())});
        const std::string whole =
            std::string(bytes.substr(0, start)) + region + std::string(bytes.substr(oldEnd));
        write.Verify = [&whole](const std::string& temp) {
            try {
                TFileStream check(temp, TFileStream::Mode::Read);
                std::string now(whole.size() + 1, '\0');
                now.resize(check.Read(now.data(), now.size()));
                return now == whole;
            } catch (const Exception&) {
                return false;
            }
        };
        write.BeforeCommit = [&](uint64_t newInode) {
            for (RunObserver* observer : Observers)
                observer->BeforePlaylistWrite(entry, static_cast<uint64_t>(st.st_ino), newInode,
                                              undo);
        };
        try {
            const TRewriteOutcome outcome =
                ReplaceFileRegion(file, start, oldRegion, newRegion, write).Outcome;
            // The copy beside is made from the file: one changed meanwhile fails the check.
            if (outcome == TRewriteOutcome::NotVerified &&
                !HoldsAt(fd, 0,
                         std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())))
                return OutcomeReason(TRewriteOutcome::FileChanged);
            return OutcomeReason(outcome);
        } catch (const EFOpenError&) {
            return "cannot be opened for writing";
        } catch (const EStreamError& e) {
            return e.Message();
        } catch (const EInOutError& e) {
            return e.Message();
        }
    }

    void Tell(const RunEntry& entry, const PlaylistReport& report) {
        for (RunObserver* observer : Observers) observer->OnPlaylist(entry, report);
        if (report.NotWritten.empty()) return;
        const Notice notice{NoticeKind::PlaylistLeftAlone,
                            Dir,
                            entry.Path,
                            entry.Id,
                            report.NotWritten,
                            report.Kind};
        for (RunObserver* observer : Observers) observer->OnNotice(notice);
    }

    void Process(const File& f) {
        const auto [dir, leaf] = SplitPath(f.Disk);
        const std::string name(leaf);
        RunEntry entry{f.Disk, leaf, {}, EntryType::Regular};
        PlaylistReport report;
        report.Kind = PlaylistKind(name);
        auto leave = [&](std::string why) {
            report.NotWritten = std::move(why);
            Tell(entry, report);
        };
        if (Map.Renames() == 0 && !Texts) return Tell(entry, report);  // nothing can change
        if (!EnterDirectory(dir)) return leave("its folder cannot be entered");
        entry.Mount = CurrentPlace.Mount;
        UniqueFd fd(
            ::openat(Current.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd) return leave(errno == ELOOP ? "not a regular file" : std::strerror(errno));
        if (::fstat(fd.Get(), &st) != 0) return leave(std::strerror(errno));
        entry.Id = {st.st_dev, st.st_ino};
        if (!S_ISREG(st.st_mode)) return leave("not a regular file");
        // A file mounted there from elsewhere is never read (the walk told of it).
        if (const uint64_t mount = MountIdOf(fd.Get());
            mount != 0 && CurrentPlace.Mount != 0 && mount != CurrentPlace.Mount)
            return;
        if (static_cast<uint64_t>(st.st_size) > Options.MaxFileSize) {
            const uint64_t limit = Options.MaxFileSize;
            return leave("larger than " + (limit % (1 << 20) == 0
                                               ? std::to_string(limit >> 20) + " MiB"
                                               : std::to_string(limit) + " bytes"));
        }
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        try {
            ReadAt(fd.Get(), 0, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
        } catch (const Exception& e) {
            return leave(e.Message());
        }
        const std::string base(SplitPath(f.Before).first);
        PlaylistText text =
            PlaylistReader(bytes, ListFormatOf(name), base, Tree, Texts, Options.MaxFileSize)
                .Read();
        report = std::move(text.Report);
        if (report.NotWritten.empty() && !text.Edits.empty()) {
            if (DryRun) {
                std::size_t grows = 0, shrinks = 0;
                for (const Edit& e : text.Edits) {
                    grows += e.Bytes.size();
                    shrinks += e.End - e.Begin;
                }
                report.NotWritten = WriteRefusal(st, name, grows != shrinks);
            } else {
                Log.AppendLine("Updating " + std::string(report.Kind) + ": " +
                               DisplayPath(Dir, f.Disk) +
                               (report.CodePageFound ? " (read as " + report.Encoding + ")" : ""));
                report.NotWritten = Write(entry, name, fd.Get(), st, bytes, text.Edits);
            }
            report.Written = report.NotWritten.empty();
        }
        Tell(entry, report);
    }

    // The files of the tree as it is now, by a walk of their own.
    void FindFiles() {
        class Finder final : public RunObserver {
        public:
            explicit Finder(Impl& pass) : FPass(pass) {}
            void OnEntry(const EntryReport& e) override {
                if (e.Type == EntryType::Regular &&
                    ListFormatOf(SplitPath(e.Path).second) != ListFormat::None)
                    FPass.Files.push_back({std::string(e.Path), FPass.Map.Before(e.Path)});
            }

        private:
            Impl& FPass;
        } finder(*this);
        Files.clear();
        NullSink quiet;
        RenamingRun::Options options;
        options.DryRun = true;
        options.CrossMounts = CrossMounts;
        options.Observers = {&finder};
        RenamingRun(nullptr, quiet, std::move(options)).recurseDirectories(Dir);
    }

    void Run(const std::string& dir, const DirPlace& top, bool findRest) {
        Dir = dir;
        if (findRest && !DryRun) FindFiles();
        if (Files.empty()) return;
        Top = OpenDirectory(AT_FDCWD, dir, TopPlace);
        if (!Top || TopPlace.Id != top.Id)
            throw Exception("The folder " + DisplayPath(dir, "") + " was moved during the run");
        Tree.Map = &Map;
        Tree.Roots.push_back(PathNames(dir));
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr),
                                                         &std::free);
        if (real && PathNames(real.get()) != Tree.Roots.front())
            Tree.Roots.push_back(PathNames(real.get()));
        DirPlace above;
        UniqueFd parent = OpenDirectory(Top.Get(), "..", above);
        Tree.MountRoot = !parent || above.Id == TopPlace.Id || !above.SameMount(TopPlace);
        Tree.Exists = [this](const std::string& before) { return Exists(before); };
        Tree.List = [this](const std::string& before) { return Names(before); };
        Tree.Names = &NameText;
        std::sort(Files.begin(), Files.end(),
                  [](const File& a, const File& b) { return a.Disk < b.Disk; });
        for (const File& f : Files) Process(f);
    }
};

ReferencePass::ReferencePass(const ReferenceOptions& options, bool dryRun, bool crossMounts,
                             TranslationTable* texts, const NameCodec& names, LogSink& log,
                             const std::vector<RunObserver*>& observers)
    : FImpl(std::make_unique<Impl>(options, dryRun, crossMounts, texts, names, log, observers)) {}

ReferencePass::~ReferencePass() = default;

void ReferencePass::Entry(std::string_view parent, std::string_view oldName,
                          std::string_view newName, EntryType type) {
    Impl& p = *FImpl;
    if (!newName.empty()) p.Map.Add(parent, p.DryRun, oldName, newName);
    const std::string_view name = newName.empty() ? oldName : newName;
    if (type != EntryType::Regular || ListFormatOf(name) == ListFormat::None) return;
    std::string disk(parent);
    disk += p.DryRun ? oldName : name;
    std::string before = p.DryRun ? disk : p.Map.Before(parent) + std::string(oldName);
    p.Files.push_back({std::move(disk), std::move(before)});
}

void ReferencePass::Run(const std::string& dir, const DirPlace& top, bool findRest) {
    FImpl->Run(dir, top, findRest);
}

}  // namespace velmora
