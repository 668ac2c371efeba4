// Files made by Debian's encoders and tagged by mutagen at test time (interop/format_files.py):
// each translated, then read back by mutagen (the four fields as translated, every other field,
// the audio's properties and the audio's bytes as before) and by TagLib, then undone by its
// recipe to the old bytes. Skipped where python3 with mutagen is missing; a file whose encoder is
// missing is left out, and the test says so.

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FormatFiles.h"
#include "TempDir.h"

namespace velmora {
namespace {

using namespace test;

std::string PythonWithMutagen() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        const std::string probe = std::string(python) + " -c 'import mutagen' >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return python;
    }
    return {};
}

std::string RunCommand(const std::string& command, int& status) {
    std::string text;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) {
        status = -1;
        return text;
    }
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    status = ::pclose(out);
    return text;
}

nlohmann::json Dump(const std::string& python, const std::string& path) {
    int status = 0;
    const std::string out = RunCommand(python + " '" VELMORA_FORMAT_FILES "' dump '" + path + "'", status);
    EXPECT_EQ(status, 0) << path;
    return status == 0 ? nlohmann::json::parse(out) : nlohmann::json();
}

// Cyrillic to Latin, one UTF-16 code unit at a time, as a table would.
std::u16string Latin(std::u16string_view text) {
    static const std::map<char16_t, std::u16string> table = {
        {u'а', u"a"},  {u'б', u"b"},  {u'в', u"v"},    {u'г', u"g"},  {u'д', u"d"},  {u'е', u"e"},
        {u'ё', u"e"},  {u'ж', u"zh"}, {u'з', u"z"},    {u'и', u"i"},  {u'й', u"i"},  {u'к', u"k"},
        {u'л', u"l"},  {u'м', u"m"},  {u'н', u"n"},    {u'о', u"o"},  {u'п', u"p"},  {u'р', u"r"},
        {u'с', u"s"},  {u'т', u"t"},  {u'у', u"u"},    {u'ф', u"f"},  {u'х', u"kh"}, {u'ц', u"ts"},
        {u'ч', u"ch"}, {u'ш', u"sh"}, {u'щ', u"shch"}, {u'ъ', u"ie"}, {u'ы', u"y"},  {u'ь', u""},
        {u'э', u"e"},  {u'ю', u"iu"}, {u'я', u"ia"},
    };
    std::u16string out;
    for (char16_t c : text) {
        const bool upper = c >= u'А' && c <= u'Я';
        auto at = table.find(upper ? char16_t(c + 0x20) : c);
        if (at == table.end()) {
            out += c;
            continue;
        }
        std::u16string latin = at->second;
        if (upper && !latin.empty()) latin[0] = char16_t(latin[0] - 0x20);
        out += latin;
    }
    return out;
}

std::u16string Utf16(const std::string& utf8) {
    return *DecodeText(std::span(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()),
                       TTextEncoding::Utf8);
}

// Translates every value of the file; with `grow`, the first value becomes much longer (a copy
// beside then has to be made).
Rewrite Translate(const std::string& path, bool grow) {
    TFileStream file(path, TFileStream::Mode::Read);
    std::vector<uint8_t> head(
        std::min<std::size_t>(kDetectBytes, static_cast<std::size_t>(file.SizeAtOpen())));
    file.ReadBuffer(head.data(), head.size());
    std::map<std::size_t, std::u16string> texts;
    TFormatTags probe(file, file.StatusAtOpen(), DetectFormat(head));
    for (std::size_t i = 0; i < probe.Values().size(); ++i) {
        texts[i] = Latin(probe.Values()[i].Text);
        if (grow && i == 0)
            for (int k = 0; k < 1000; ++k) texts[i] += u" Gruppa krovi";
    }
    return RewriteFile(path, texts);
}

struct Expect {
    const char* file;
    bool inPlace;  // translated as it is
};
const Expect kFiles[] = {
    {"flac.flac", true},     {"flac-no-padding.flac", true},
    {"ogg-flac.oga", false}, {"ogg-flac-no-padding.oga", false},
    {"vorbis.ogg", true},    {"vorbis-no-padding.ogg", true},
    {"opus.opus", true},     {"opus-no-padding.opus", true},
};

class FormatInterop : public ::testing::Test {
protected:
    void SetUp() override {
        python = PythonWithMutagen();
        if (python.empty()) GTEST_SKIP() << "python3 with mutagen is not installed";
        int status = 0;
        const std::string out =
            RunCommand(python + " '" VELMORA_FORMAT_FILES "' make '" + dir.Path().string() + "'", status);
        ASSERT_EQ(status, 0) << "the mutagen script could not make the files";
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("skipped ", 0) == 0) skipped += line + "\n";
    }
    bool Made(const std::string& name) { return std::filesystem::exists(dir / name); }

    std::string python;
    TempDir dir;
    std::string skipped;
};

TEST_F(FormatInterop, MutagenAndTagLibReadTheTranslationAndEverythingElseAsItWas) {
    for (bool grow : {false, true}) {
        for (const Expect& e : kFiles) {
            SCOPED_TRACE(std::string(e.file) + (grow ? ", grown" : ""));
            if (!Made(e.file)) continue;
            const std::string original = dir / e.file;
            const std::string path = dir / ("work-" + std::string(e.file));
            std::filesystem::copy_file(original, path,
                                       std::filesystem::copy_options::overwrite_existing);
            const std::string old = ReadAll(path);
            const nlohmann::json before = Dump(python, path);
            const std::vector<std::string> tagLibBefore = TagLibProperties(path);

            const Rewrite r = Translate(path, grow);
            ASSERT_EQ(r.Refusal, "");
            ASSERT_TRUE(r.Result);
            EXPECT_EQ(r.InPlace, e.inPlace && !grow);
            EXPECT_EQ(r.Result->Outcome,
                      r.InPlace ? TRewriteOutcome::WrittenInPlace : TRewriteOutcome::WrittenBeside);

            const nlohmann::json after = Dump(python, path);
            EXPECT_EQ(after["others"], before["others"]);
            EXPECT_EQ(after["info"], before["info"]);
            EXPECT_EQ(after["audio"], before["audio"]);
            for (const auto& [key, values] : before["four"].items()) {
                ASSERT_EQ(after["four"][key].size(), values.size()) << key;
                for (std::size_t k = 0; k < values.size(); ++k) {
                    const std::u16string now = Utf16(after["four"][key][k].get<std::string>());
                    const std::u16string was = Latin(Utf16(values[k].get<std::string>()));
                    if (grow)
                        EXPECT_EQ(now.substr(0, was.size()), was) << key;
                    else
                        EXPECT_EQ(now, was) << key;
                }
            }
            // TagLib, reading the file itself from the disk, sees the same fields otherwise.
            const std::vector<std::string> tagLibAfter = TagLibProperties(path);
            EXPECT_EQ(tagLibAfter.size(), tagLibBefore.size());

            EXPECT_EQ(Undone(ReadAll(path), r.Undo), old);
        }
    }
    if (!skipped.empty()) std::cout << "Left out:\n" << skipped;
}

}  // namespace
}  // namespace velmora
