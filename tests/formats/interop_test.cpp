// Files made by Debian's encoders and tagged by mutagen at test time (interop/format_files.py):
// each translated, then read back by mutagen (the four fields as translated, every other field,
// the audio's properties and the audio's bytes as before) and by TagLib (the four fields as
// translated, every other field and the audio's length as before), then undone by its
// recipe to the old bytes. Skipped where python3 with mutagen is missing; a file whose encoder is
// missing is left out, and the test says so.

#include <sys/stat.h>

#include <cctype>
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

// What mutagen (and ffprobe) read in each of `paths`, by path.
std::map<std::string, nlohmann::json> Dump(const std::string& python,
                                           const std::vector<std::string>& paths) {
    std::string command = python + " '" VELMORA_FORMAT_FILES "' dump";
    for (const std::string& path : paths) command += " '" + path + "'";
    int status = 0;
    std::istringstream lines(RunCommand(command, status));
    EXPECT_EQ(status, 0);
    std::map<std::string, nlohmann::json> dumps;
    std::size_t i = 0;
    for (std::string line; std::getline(lines, line) && i < paths.size();)
        dumps[paths[i++]] = nlohmann::json::parse(line);
    EXPECT_EQ(dumps.size(), paths.size());
    return dumps;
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

std::string Utf8(std::u16string_view text) {
    const std::vector<uint8_t> bytes = *EncodeText(text, TTextEncoding::Utf8);
    return std::string(bytes.begin(), bytes.end());
}

// Whether a TagLib property ("KEY=value") is one of the four fields, under the key TagLib gives
// it in every format.
bool IsFour(const std::string& property) {
    for (const char* key : {"ARTIST=", "ALBUMARTIST=", "TITLE=", "ALBUM="})
        if (property.starts_with(key)) return true;
    return false;
}

// TagLib's properties with the four fields' values translated, or (with `drop`) left out.
std::vector<std::string> FourTranslated(const std::vector<std::string>& properties, bool drop) {
    std::vector<std::string> out;
    for (const std::string& p : properties) {
        if (!IsFour(p)) {
            out.push_back(p);
        } else if (!drop) {
            const std::size_t eq = p.find('=');
            out.push_back(p.substr(0, eq + 1) + Utf8(Latin(Utf16(p.substr(eq + 1)))));
        }
    }
    return out;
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
void PrintTo(const Expect& e, std::ostream* os) {
    *os << e.file;
}

const Expect kFiles[] = {
    {"flac.flac", true},
    {"flac-no-padding.flac", true},
    {"ogg-flac.oga", false},
    {"ogg-flac-no-padding.oga", false},
    {"vorbis.ogg", true},
    {"vorbis-no-padding.ogg", true},
    {"opus.opus", true},
    {"opus-no-padding.opus", true},
    {"m4a.m4a", true},
    {"m4a-no-padding.m4a", true},
    {"m4a-faststart.m4a", true},
    {"m4a-faststart-no-padding.m4a", true},
    {"wma.wma", true},
    {"wma-no-padding.wma", false},  // UTF-16 "Цой" grows to "Tsoi", no padding takes it
    {"wavpack.wv", false},
    {"monkeys-audio.ape", false},
};

// Each case makes its file, has mutagen read it, translates a copy as it is and another grown so
// that a copy beside must be made, and has mutagen read both again.
class FormatInterop : public ::testing::TestWithParam<Expect> {};

TEST_P(FormatInterop, MutagenAndTagLibReadTheTranslationAndEverythingElseAsItWas) {
    const Expect& e = GetParam();
    const std::string python = PythonWithMutagen();
    if (python.empty()) GTEST_SKIP() << "python3 with mutagen is not installed";
    TempDir dir;
    int status = 0;
    const std::string made = RunCommand(
        python + " '" VELMORA_FORMAT_FILES "' make '" + dir.Path().string() + "' " + e.file,
        status);
    ASSERT_EQ(status, 0) << "the mutagen script could not make the file";
    if (made.rfind("skipped ", 0) == 0) GTEST_SKIP() << made;
    ASSERT_TRUE(std::filesystem::exists(dir / e.file)) << made;

    const std::vector<std::string> paths = {dir / "as-it-is", dir / "grown"};
    std::map<std::string, std::string> old;
    std::map<std::string, std::vector<std::string>> properties;  // as TagLib reads them
    for (const std::string& path : paths) {
        std::filesystem::copy_file(dir / e.file, path);
        old[path] = ReadAll(path);
        properties[path] = TagLibProperties(path);
    }
    std::map<std::string, nlohmann::json> before = Dump(python, paths);
    std::map<std::string, Rewrite> rewrites;
    for (const std::string& path : paths) rewrites[path] = Translate(path, path == paths[1]);
    std::map<std::string, nlohmann::json> after = Dump(python, paths);

    for (const std::string& path : paths) {
        const bool grow = path == paths[1];
        SCOPED_TRACE(grow ? "grown: beside" : "as it is");
        const Rewrite& r = rewrites[path];
        ASSERT_EQ(r.Refusal, "");
        ASSERT_TRUE(r.Result);
        EXPECT_EQ(r.InPlace, e.inPlace && !grow);
        EXPECT_EQ(r.Result->Outcome,
                  r.InPlace ? TRewriteOutcome::WrittenInPlace : TRewriteOutcome::WrittenBeside);
        const nlohmann::json& was = before[path];
        const nlohmann::json& now = after[path];
        EXPECT_EQ(now["others"], was["others"]);
        EXPECT_EQ(now["info"], was["info"]);
        EXPECT_EQ(now["audio"], was["audio"]);
        EXPECT_EQ(now["packets"], was["packets"]);
        ASSERT_FALSE(was["four"].empty());
        for (const auto& [key, values] : was["four"].items()) {
            ASSERT_EQ(now["four"][key].size(), values.size()) << key;
            for (std::size_t k = 0; k < values.size(); ++k) {
                const std::u16string is = Utf16(now["four"][key][k].get<std::string>());
                const std::u16string expected = Latin(Utf16(values[k].get<std::string>()));
                if (grow)
                    EXPECT_EQ(is.substr(0, expected.size()), expected) << key;
                else
                    EXPECT_EQ(is, expected) << key;
            }
        }
        // TagLib, reading the file itself from the disk: the four fields translated (the grown
        // value aside), every other field and the audio's length as before.
        const std::vector<std::string> read = TagLibProperties(path);
        ASSERT_FALSE(properties[path].empty());
        EXPECT_EQ(read.size(), properties[path].size());
        if (grow)
            EXPECT_EQ(FourTranslated(read, true), FourTranslated(properties[path], true));
        else
            EXPECT_EQ(read, FourTranslated(properties[path], false));
        EXPECT_TRUE(Undone(ReadAll(path), r.Undo) == old[path]);
    }
}

INSTANTIATE_TEST_SUITE_P(File, FormatInterop, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<Expect>& info) {
                             std::string name;
                             for (const char* c = info.param.file; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

}  // namespace
}  // namespace velmora
