// The reading of one cue sheet or playlist, with its encoding (TextCodec) and its reader
// (PlaylistReader) private to it.
#include "core/PlaylistText.h"

#include <algorithm>
#include <optional>

#include "core/TranslationTable.h"
#include "platform/ByteCharset.h"
#include "platform/CodePage.h"
#include "platform/Utf.h"

namespace velmora {

std::string Spliced(std::string_view text, std::size_t from, std::size_t to,
                    const std::vector<PlaylistEdit>& edits) {
    std::string out;
    std::size_t at = from;
    for (const PlaylistEdit& e : edits) {
        out.append(text.substr(at, e.Begin - at));
        out += e.Bytes;
        at = e.End;
    }
    out.append(text.substr(at, to - at));
    return out;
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
            if (!ValidUtf8(name)) return std::nullopt;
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
        // Where nothing that changes can be written, the file is left alone, as a tag is, for
        // the first change's note.
        if (FResult.Edits.empty() && !FResult.Report.Changes.empty()) {
            const PlaylistChange& first = FResult.Report.Changes.front();
            FResult.Report.NotWritten = first.Note != kCannotHold ? "its texts would be too long"
                                        : first.Field == FieldName(FieldKind::Reference)
                                            ? "a new name it cannot hold"
                                            : "a new text it cannot hold";
        }
        std::sort(FResult.Edits.begin(), FResult.Edits.end(),
                  [](const PlaylistEdit& a, const PlaylistEdit& b) {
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
        const bool utf8 = ValidUtf8(FBytes.substr(FStart));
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
        std::vector<PlaylistEdit> edits;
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

}  // namespace

PlaylistText ReadPlaylist(std::string_view bytes, ListFormat format, std::string_view base,
                          const RefTree& tree, TranslationTable* texts, uint64_t limit) {
    return PlaylistReader(bytes, format, base, tree, texts, limit).Read();
}

}  // namespace velmora
