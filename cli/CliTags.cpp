// velmora-cli tag, id3v1 and id3v2: the tag translation of single files, and what the two tag
// readers make of a file, as JSON.

#include <charconv>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "cli/CliCommands.h"
#include "core/TagTranslation.h"
#include "core/TranslationTable.h"
#include "id3v1/mp3Tag.h"
#include "id3v2/TextReading.h"
#include "id3v2/id3v2.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"

namespace velmora {

namespace {

// Keys in the order they are set.
using Json = nlohmann::ordered_json;

std::string Hex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::string Hex(std::string_view bytes) {
    return Hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// One line of JSON; a text that is not UTF-8 (a file name) has U+FFFD for its stray bytes.
void PrintJson(CliConsole& console, const Json& json) {
    console.Line(json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Json Id3v1Json(const std::string& file) {
    Tmp3Tag tag;  // fresh per file: nothing of another file's reading shows
    tag.LoadFromFile(file);
    Json json;
    json["file"] = file;
    json["present"] = tag.TagPresent();
    json["v1tag"] = tag.v1Tag();
    json["track"] = tag.Track();
    json["genre_id"] = tag.GenreID();
    json["genre"] = tag.Genre();
    json["title_hex"] = Hex(tag.Title());
    json["artist_hex"] = Hex(tag.Artist());
    json["album_hex"] = Hex(tag.Album());
    json["year_hex"] = Hex(tag.Year());
    json["comment_hex"] = Hex(tag.Comment());
    return json;
}

Json Id3v2Json(const std::string& file, int64_t offset, bool payload) {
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

    TFrameIndex& frames = tag.FrameIndex();
    const int count = static_cast<int>(frames.Count());
    Json list = Json::array();
    std::vector<std::string> textIds;  // distinct IDs beginning with "T", first appearance first
    for (int i = 1; i <= count; ++i) {
        const TFrameRecord& f = frames.Frame(i);
        Json frame;
        std::string id = frames.GetFrameID(i);
        frame["id"] = id;
        frame["position"] = f.Position;
        frame["header_size"] = f.HeaderSize;
        frame["frame_flags"] = {f.FrameFlags[0], f.FrameFlags[1]};
        frame["stream_flags"] = {f.StreamFlags[0], f.StreamFlags[1]};
        frame["data_length"] = f.DataLength;
        frame["encryption_method"] = f.EncryptionMethod;
        frame["group_id"] = f.GroupID;
        frame["size"] = frames.GetDataSize(i);
        if (payload) {
            frame["unsync_result"] = frames.RemoveUnsynchronisation(i);
            frame["decompress_result"] = frames.Decompress(i);
            frame["data_hex"] = Hex(frames.Data(i).Bytes());
        }
        list.push_back(std::move(frame));
        if (!id.empty() && id[0] == 'T' &&
            std::find(textIds.begin(), textIds.end(), id) == textIds.end())
            textIds.push_back(id);
    }
    json["frames"] = std::move(list);

    Json texts = Json::array();
    for (const std::string& id : textIds) {
        std::string text;
        uint8_t code = tag.GetTextFrame(id, text);
        texts.push_back(Json{{"id", id}, {"code", code}, {"text_hex", Hex(text)}});
    }
    json["texts"] = std::move(texts);
    return json;
}

}  // namespace

std::optional<int64_t> ParseOffset(const std::string& text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

int RunTag(const CliArgs& args, CliConsole& console) {
    TranslationTable table(TablePath(args));
    Tmp3Tag mp3Tag1;  // one component for every file, as in the window
    ConsoleSink sink(console);
    std::size_t files = 0, written = 0;
    std::exception_ptr error;
    try {
        CheckTable(args);
        // An error ends the command, as it ends a run: the files after it are left alone.
        for (const std::string& file : args.Operands) {
            written += TranslateFileTags(file, mp3Tag1, &table, sink, {}).Written();
            ++files;
        }
    } catch (...) {
        error = std::current_exception();
    }
    bool ok = console.Finish();
    if (error) console.Message(ErrorReportText(ErrorMessage(error)));
    if (!ok) console.Message("Cannot write to standard output.");
    console.Message(std::to_string(files) + " files, " + std::to_string(written) + " tags written");
    return error || !ok ? kExitError : kExitOk;
}

namespace {

// One JSON object per file, from `inspect`; a file whose inspection raises gets `file` and
// `error` instead and makes the exit status 1.
int InspectEach(const CliArgs& args, CliConsole& console,
                const std::function<Json(const std::string&)>& inspect) {
    bool failed = false;
    for (const std::string& file : args.Operands) {
        if (std::ferror(stdout)) break;  // nobody reads any more
        try {
            PrintJson(console, inspect(file));
        } catch (...) {
            PrintJson(console,
                      Json{{"file", file}, {"error", ErrorMessage(std::current_exception())}});
            failed = true;
        }
    }
    if (!console.Finish()) {
        console.Message("Cannot write to standard output.");
        return kExitError;
    }
    return failed ? kExitError : kExitOk;
}

}  // namespace

int RunId3v1(const CliArgs& args, CliConsole& console) {
    return InspectEach(args, console, Id3v1Json);
}

int RunId3v2(const CliArgs& args, CliConsole& console) {
    int64_t offset = ParseOffset(args.Value("--offset").value_or("0")).value_or(0);
    bool payload = args.Has("--payload");
    // The reader turns its own errors into result codes; an error here is one it cannot.
    return InspectEach(args, console,
                       [&](const std::string& file) { return Id3v2Json(file, offset, payload); });
}

}  // namespace velmora
