// velmora-cli tag, tags, id3v1 and id3v2: the tag translation of single files, the four fields
// of any file's tags, and what the two ID3 readers make of a file, as JSON.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "cli/CliCommands.h"
#include "cli/CliText.h"
#include "core/TagReading.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/TextReading.h"
#include "id3v2/id3v2.h"
#include "platform/Escape.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"

namespace velmora {

namespace {

// Keys in the order they are set.
using Json = nlohmann::ordered_json;

// One line of JSON; a text that is not UTF-8 (a file name) has U+FFFD for its stray bytes.
void PrintJson(CliConsole& console, const Json& json) {
    console.Line(json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json Id3v1Json(const std::string& file) {
    CheckIsFile(file);
    Tmp3Tag tag;  // fresh per file: nothing of another file's reading shows
    tag.LoadFromFile(file);
    Json json;
    json["file"] = file;
    json["present"] = tag.TagPresent();
    json["v1tag"] = tag.v1Tag();
    json["track"] = tag.Track();
    json["genre_id"] = tag.GenreID();
    json["genre"] = tag.Genre();
    json["title_hex"] = ToHex(tag.Title());
    json["artist_hex"] = ToHex(tag.Artist());
    json["album_hex"] = ToHex(tag.Album());
    json["year_hex"] = ToHex(tag.Year());
    json["comment_hex"] = ToHex(tag.Comment());
    return json;
}

// Writes one line of JSON to standard output piece by piece, so that a tag of very many or
// very large frames never has its whole line in memory.
class JsonLineWriter {
public:
    ~JsonLineWriter() {
        // A line cut short by an error still ends, so the error's own line stands apart.
        if (FOpen) std::fputc('\n', stdout);
    }
    void Raw(std::string_view text) {
        FOpen = true;
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    void Value(const Json& json) { Raw(json.dump(-1, ' ', false, Json::error_handler_t::replace)); }
    // An object's members without its closing brace, so that more can follow.
    void OpenObject(const Json& json) {
        std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace);
        text.pop_back();
        Raw(text);
    }
    void HexString(std::span<const uint8_t> bytes) {
        Raw("\"");
        constexpr std::size_t kPiece = 1 << 15;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece)
            Raw(ToHex(bytes.subspan(at, std::min(kPiece, bytes.size() - at))));
        Raw("\"");
    }
    void End() {
        std::fputc('\n', stdout);
        FOpen = false;
    }

private:
    bool FOpen = false;
};

void PrintId3v2(const std::string& file, int64_t offset, bool payload) {
    CheckIsFile(file);
    // A file that cannot be opened is an error here as for id3v1, not only a result code.
    TFileStream(file, TFileStream::Mode::Read);
    Tid3v2tag tag;  // fresh per file
    uint16_t result = tag.LoadFromFile(file, offset);
    Json json;
    json["file"] = file;
    json["result"] = result;
    json["version"] = tag.Version();
    json["revision"] = tag.Revision();
    json["flags"] = tag.Flags();
    json["tag_size"] = tag.TagSize();
    json["ext_flags"] = tag.ExtFlags();
    json["ext_header_size"] = tag.ExtHeaderSize();
    json["padding_size"] = tag.PaddingSize();
    json["crc"] = tag.CRC();
    json["restrictions"] = tag.Restrictions();
    json["read_only"] = tag.ReadOnly();
    json["load_complete"] = tag.LoadComplete();
    json["progress"] = tag.Progress();
    json["status"] = tag.Status();

    JsonLineWriter out;
    out.OpenObject(json);
    out.Raw(",\"frames\":[");

    // The texts, per distinct ID beginning with "T" in order of first appearance, are what
    // GetTextFrame gives; read in the same pass over the frames, so that a tag of many IDs
    // costs no pass per ID.
    struct TextOfID {
        std::string id;
        std::optional<uint8_t> code;  // none until a frame of the ID decides it
        std::string text;
        std::string utf8;  // the deciding frame's text, whatever its encoding
    };
    std::vector<TextOfID> texts;
    std::unordered_map<std::string, std::size_t> textSlot;

    TFrameIndex& frames = tag.FrameIndex();
    const int count = static_cast<int>(frames.Count());
    for (int i = 1; i <= count; ++i) {
        const TFrameRecord& f = frames.Frame(i);
        std::string id = frames.GetFrameID(i);
        // Written as the JSON library writes it (the ID is four of A-Z and 0-9, the rest
        // numbers), since a tag may hold hundreds of thousands of frames.
        char text[320];
        int n = std::snprintf(
            text, sizeof text,
            "%s{\"id\":\"%s\",\"position\":%d,\"header_size\":%d,\"frame_flags\":[%u,%u],"
            "\"stream_flags\":[%u,%u],\"data_length\":%d,\"encryption_method\":%u,"
            "\"group_id\":%u,\"size\":%lld",
            i > 1 ? "," : "", id.c_str(), f.Position, f.HeaderSize, f.FrameFlags[0],
            f.FrameFlags[1], f.StreamFlags[0], f.StreamFlags[1], f.DataLength, f.EncryptionMethod,
            f.GroupID, static_cast<long long>(frames.GetDataSize(i)));
        out.Raw(std::string_view(text, static_cast<std::size_t>(n)));
        if (payload) {
            const int32_t unsync = frames.RemoveUnsynchronisation(i);
            const int32_t inflate = frames.Decompress(i);
            n = std::snprintf(
                text, sizeof text,
                ",\"unsync_result\":%d,\"decompress_result\":%d,\"data_hex\":", unsync, inflate);
            out.Raw(std::string_view(text, static_cast<std::size_t>(n)));
            out.HexString(frames.Data(i).Bytes());
        }
        out.Raw("}");
        if (id.empty() || id[0] != 'T') continue;
        auto [slot, added] = textSlot.try_emplace(id, texts.size());
        if (added) texts.push_back({id, std::nullopt, {}, {}});
        TextOfID& t = texts[slot->second];
        if (t.code || !IsTextFrameID(id)) continue;
        if (const uint8_t code = ReadTextOfFrame(frames, i, t.text); code != TextNone) {
            t.code = code;
            // Restored by the reading; an encrypted payload has no text to show.
            if (code != TextEncrypted) t.utf8 = TextAsUtf8(frames.Data(i).Bytes());
        }
    }
    out.Raw("],\"texts\":");

    Json list = Json::array();
    for (TextOfID& t : texts) {
        if (!IsTextFrameID(t.id)) t.code = tag.GetTextFrame(t.id, t.text);  // looks at no frame
        if (!t.code) t.text.clear();  // no frame of the ID yields text
        list.push_back(Json{{"id", t.id},
                            {"code", t.code.value_or(TextNone)},
                            {"text_hex", ToHex(t.text)},
                            {"text", t.utf8}});
    }
    out.Value(list);
    out.Raw("}");
    out.End();
}

}  // namespace

std::optional<int64_t> ParseOffset(const std::string& text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // The reader takes the offset's low 32 bits; a value that 32 bits cannot hold, signed or
    // unsigned, would silently name another offset.
    if (value < INT32_MIN || value > int64_t{UINT32_MAX}) return std::nullopt;
    return value;
}

namespace {

// The tag translation's lines for one file, each after the file's name.
class FileSink final : public LogSink {
public:
    explicit FileSink(CliConsole& console) : FConsole(console) {}
    void Start(const std::string& file) { FFile = EscapeBytes(file); }
    void AppendLine(std::string_view line) override {
        FConsole.Line(FFile + ": " + EscapeBytes(line));
    }

private:
    CliConsole& FConsole;
    std::string FFile;
};

}  // namespace

int RunTag(const CliArgs& args, CliConsole& console) {
    const bool verbose = args.Has("--verbose");
    const bool latin1 = args.Has("--tags-latin1");
    TranslationTable table(TablePath(args));
    Tmp3Tag mp3Tag1;  // one component for every file, as in the window
    FileSink sink(console);
    std::size_t written = 0, leftAlone = 0, failed = 0;
    std::exception_ptr error;  // an error before the first file: nothing is done
    try {
        CheckTable(args);
        WarnOfTable(args, table, console);
    } catch (...) {
        error = std::current_exception();
    }
    // A file that cannot be handled is told, and the command goes on with the next one.
    for (std::size_t i = 0; !error && i < args.Operands.size(); ++i) {
        const std::string& file = args.Operands[i];
        std::exception_ptr failure;
        TagReport report;
        try {
            CheckIsFile(file);
            sink.Start(file);
            TagOptions options;
            options.Latin1 = latin1 || table.Latin1Tags();
            report = TranslateFileTags(file, mp3Tag1, &table, sink, options);
        } catch (const ETagsInterrupted& e) {
            report = e.Report();  // what was written before the error counts
            try {
                e.RethrowCause();
            } catch (...) {
                failure = std::current_exception();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        const std::vector<TagLeftAlone> alone = report.LeftAlone();
        for (const TagLeftAlone& a : alone)
            console.Line(EscapeBytes(file) + ": Left alone: " + std::string(a.Kind) + ": " +
                         EscapeBytes(a.Reason));
        leftAlone += alone.size();
        if (!failure && !report.V1Present && !report.V2Loaded && !report.ApeLoaded &&
            alone.empty() && report.Format.empty())
            console.Line(EscapeBytes(file) + ": no tag");
        if (const std::size_t saved = report.Written(); saved) {
            written += saved;
            if (verbose)
                console.Message(EscapeBytes(file) + ": " + Counted(saved, "tag", "tags") +
                                " written");
        }
        if (failure) {
            ++failed;
            // The message names the file where it is the platform's ("Cannot open file %s").
            const std::string text = ErrorText(failure);
            console.Message(text.find(EscapeBytes(file)) != std::string::npos
                                ? text
                                : EscapeBytes(file) + ": " + text);
        }
    }
    bool ok = console.Finish();
    if (error) console.Message(ErrorText(error));
    if (!ok) console.Message("cannot write to standard output");
    if (!error)
        console.Message(
            Counted(args.Operands.size(), "file", "files") + ", " +
            Counted(written, "tag", "tags") + " written" +
            (leftAlone ? ", " + Counted(leftAlone, "tag", "tags") + " left alone" : "") +
            (failed ? ", " + Counted(failed, "file", "files") + " not handled" : ""));
    return error || failed || !ok ? kExitError : kExitOk;
}

namespace {

// One JSON object per file, from `inspect`; a file whose inspection raises gets `file` and
// `error` instead and makes the exit status 1.
int InspectEach(const CliArgs& args, CliConsole& console,
                const std::function<void(const std::string&)>& inspect) {
    bool failed = false;
    for (const std::string& file : args.Operands) {
        if (std::ferror(stdout)) break;  // nobody reads any more
        try {
            inspect(file);
        } catch (...) {
            PrintJson(console,
                      Json{{"file", file}, {"error", ErrorMessage(std::current_exception())}});
            failed = true;
        }
    }
    if (!console.Finish()) {
        console.Message("cannot write to standard output");
        return kExitError;
    }
    return failed ? kExitError : kExitOk;
}

}  // namespace

int RunId3v1(const CliArgs& args, CliConsole& console) {
    return InspectEach(args, console,
                       [&](const std::string& file) { PrintJson(console, Id3v1Json(file)); });
}

int RunTags(const CliArgs& args, CliConsole& console) {
    return InspectEach(args, console, [&](const std::string& file) {
        CheckIsFile(file);
        const FileTagsView view = ReadFileTags(file);
        Json json;
        json["file"] = file;
        json["format"] = view.Format;
        json["tags"] = Json::array();
        for (const TagFieldsView& tag : view.Tags) {
            Json fields;
            fields["kind"] = tag.Kind;
            for (std::size_t f = 0; f < kTagFieldNames.size(); ++f)
                fields[std::string(kTagFieldNames[f])] = tag.Fields[f];
            json["tags"].push_back(std::move(fields));
        }
        PrintJson(console, json);
    });
}

int RunId3v2(const CliArgs& args, CliConsole& console) {
    int64_t offset = ParseOffset(args.Value("--offset").value_or("0")).value_or(0);
    bool payload = args.Has("--payload");
    // The reader turns its own errors into result codes; an error here is one it cannot.
    return InspectEach(args, console,
                       [&](const std::string& file) { PrintId3v2(file, offset, payload); });
}

}  // namespace velmora
