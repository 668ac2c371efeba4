// The pieces of the reference pass on their own: where the formats hold their fields, how a
// reference is taken apart, what it meant before the run, and the 8-bit code pages.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ReferenceFormats.h"
#include "core/ReferencePaths.h"
#include "platform/ByteCharset.h"

using namespace velmora;

namespace {

// A field as a test writes it: its kind, its text, its line, and whether it stood in quotes.
struct Field {
    FieldKind Kind;
    std::string Text;
    std::size_t Line;
    bool Quoted = false;
    bool operator==(const Field&) const = default;
};

// googletest prints mismatches through this, so a failing case shows readable fields.
std::ostream& operator<<(std::ostream& out, const Field& f) {
    return out << FieldName(f.Kind) << " '" << f.Text << "' line " << f.Line
               << (f.Quoted ? " quoted" : "");
}

// The search starts behind a byte order mark, but Begin and End count from the start of the whole
// text, so each field is cut from "text" itself.
std::vector<Field> FieldsOf(ListFormat format, std::string_view text) {
    std::vector<Field> out;
    const std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    for (const ListField& f : FindFields(format, text, start))
        out.push_back(
            {f.Kind, std::string(text.substr(f.Begin, f.End - f.Begin)), f.Line, f.Quoted});
    return out;
}

constexpr FieldKind R = FieldKind::Reference;

struct FieldCase {
    const char* Name;
    ListFormat Format;
    std::string Text;
    std::vector<Field> Expected;
};

// A quoted cue value runs to the last quote of its line, as in "Say "hi"", and a bare FILE loses a
// type word such as "wave". An unclosed quote, a missing value and "FILENAME" give no field. M3u
// lines may end in CR LF, a lone CR or the end of the text, and keep leading spaces. Xspf fields
// stay undecoded ("c&amp;d.mp3") but lose the white space around them; locations in comments, in
// CDATA or without content give none.
const FieldCase kFieldCases[] = {
    {"CueQuotedAndBare",
     ListFormat::Cue,
     "\xEF\xBB\xBFREM GENRE Rock\r\nPERFORMER \"Kino\"\r\nFILE \"a b.flac\" WAVE\r\n"
     "  TRACK 01 AUDIO\r\n    TITLE \"Say \"hi\"\"\r\n    SONGWRITER Tsoi \r\n"
     "    INDEX 01 00:00:00\r\nFILE c d.wav wave\r\nFILE e.bin\n",
     {{FieldKind::Performer, "Kino", 2, true},
      {R, "a b.flac", 3, true},
      {FieldKind::Title, "Say \"hi\"", 5, true},
      {FieldKind::Songwriter, "Tsoi", 6},
      {R, "c d.wav", 8},
      {R, "e.bin", 9}}},
    {"CueWithoutClosingQuoteOrValue",
     ListFormat::Cue,
     "FILE \"a.flac WAVE\nTITLE\nfile \"x.wav\" WAVE\nFILENAME \"y\"\n",
     {{R, "x.wav", 3, true}}},
    {"M3uLinesButCommentsAndEmptyOnes",
     ListFormat::M3u,
     "#EXTM3U\r\n#EXTINF:12,A - B\r\na.mp3\r\n\r\n sub/b.mp3\rlast.mp3",
     {{R, "a.mp3", 3}, {R, " sub/b.mp3", 5}, {R, "last.mp3", 6}}},
    {"PlsFileKeysOfAnyCase",
     ListFormat::Pls,
     "[playlist]\nFile1=a.mp3\nTitle1=A\n file2 = b c.mp3\nFileX=no\nFile=no\nNumberOfEntries=2\n",
     {{R, "a.mp3", 2}, {R, "b c.mp3", 4}}},
    {"XspfLocationsOnly",
     ListFormat::Xspf,
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<playlist xmlns=\"http://xspf.org/ns/0/\"><trackList>\n"
     "<!-- <location>commented.mp3</location> -->\n"
     "<track><location>\n  a%20b.mp3 \n</location><title>T</title></track>\n"
     "<track><x:location a=\"&gt;\">c&amp;d.mp3</x:location></track>\n"
     "<track><location><![CDATA[e.mp3]]></location><location/></track>\n"
     "</trackList></playlist>\n",
     {{R, "a%20b.mp3", 5}, {R, "c&amp;d.mp3", 7}}},
};

class Fields : public testing::TestWithParam<FieldCase> {};

TEST_P(Fields, AreFoundWhereTheFormatHoldsThem) {
    EXPECT_EQ(FieldsOf(GetParam().Format, GetParam().Text), GetParam().Expected);
}

// The lambda makes Name the suffix of the test's name, so googletest requires it to be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Formats, Fields, testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ListFormats, AreToldByTheExtensionOfAnyCase) {
    EXPECT_EQ(ListFormatOf("a.cue"), ListFormat::Cue);
    EXPECT_EQ(ListFormatOf("A.M3U"), ListFormat::M3u);
    EXPECT_EQ(ListFormatOf("x.y.m3u8"), ListFormat::M3u8);
    EXPECT_EQ(ListFormatOf("list.Pls"), ListFormat::Pls);
    EXPECT_EQ(ListFormatOf("list.xspf"), ListFormat::Xspf);
    // A dot at the very start does not begin an extension, and a name without a dot has none.
    EXPECT_EQ(ListFormatOf(".m3u"), ListFormat::None);
    EXPECT_EQ(ListFormatOf("m3u"), ListFormat::None);
    EXPECT_EQ(ListFormatOf("a.m3u.bak"), ListFormat::None);
}

// A reference as the whole text of a field of `format`.
Reference Parse(std::string_view text, ListFormat format = ListFormat::M3u) {
    const std::string file(text);
    ListField field{R, 0, file.size(), 1};
    // An .xspf location is XML text that holds a URI, so both flags go on together. Format makes
    // no other difference here: a Pls or Cue case is parsed just like an M3u one.
    field.Xml = field.Uri = format == ListFormat::Xspf;
    return ParseReference(file, field);
}

std::vector<std::string> PartsOf(const Reference& ref) {
    std::vector<std::string> parts;
    for (const RefPart& p : ref.Parts) parts.push_back(p.Bytes);
    return parts;
}

struct ParseCase {
    const char* Name;
    std::string Text;
    ListFormat Format;
    RefRoot Root;
    bool Windows;
    std::vector<std::string> Parts;
};

const ParseCase kParseCases[] = {
    {"Relative",
     "../Kino/a b.mp3",
     ListFormat::M3u,
     RefRoot::Relative,
     false,
     {"..", "Kino", "a b.mp3"}},
    {"Absolute",
     "/home/u//Music/./a.mp3",
     ListFormat::M3u,
     RefRoot::Absolute,
     false,
     {"home", "u", "Music", ".", "a.mp3"}},
    {"PercentInAPlainPathStays",
     "a%20b.mp3",
     ListFormat::M3u,
     RefRoot::Relative,
     false,
     {"a%20b.mp3"}},
    {"FileUri",
     "file:///home/%D0%9A%d0%b8/a%20b.mp3?x#y",
     ListFormat::M3u,
     RefRoot::Absolute,
     false,
     {"home", "\xD0\x9A\xD0\xB8", "a b.mp3"}},
    {"FileUriOfLocalhost",
     "FILE://localhost/m/a.mp3",
     ListFormat::Pls,
     RefRoot::Absolute,
     false,
     {"m", "a.mp3"}},
    {"FileUriOfAnotherHost", "file://server/m/a.mp3", ListFormat::M3u, RefRoot::Outside, false, {}},
    {"FileUriWithoutHost",
     "file:/m/a.mp3",
     ListFormat::M3u,
     RefRoot::Absolute,
     false,
     {"m", "a.mp3"}},
    {"FileUriOfADrive",
     "file:///C:/Music/a.mp3",
     ListFormat::M3u,
     RefRoot::Drive,
     true,
     {"Music", "a.mp3"}},
    {"Url", "http://example.com/a.mp3", ListFormat::M3u, RefRoot::Outside, false, {}},
    {"Drive",
     "D:\\Music\\Kino/a.mp3",
     ListFormat::M3u,
     RefRoot::Drive,
     true,
     {"Music", "Kino", "a.mp3"}},
    {"DriveWithoutRoot", "D:a.mp3", ListFormat::M3u, RefRoot::Outside, true, {}},
    {"DriveRoot", "\\Music\\a.mp3", ListFormat::Cue, RefRoot::DriveRoot, true, {"Music", "a.mp3"}},
    {"WindowsRelative",
     "..\\Kino\\a.mp3",
     ListFormat::M3u,
     RefRoot::Relative,
     true,
     {"..", "Kino", "a.mp3"}},
    {"Share", "\\\\server\\music\\a.mp3", ListFormat::M3u, RefRoot::Outside, true, {}},
    {"XspfRelativeWithReferences",
     "Kino/c&amp;d%20e.mp3",
     ListFormat::Xspf,
     RefRoot::Relative,
     false,
     {"Kino", "c&d e.mp3"}},
    {"XspfCharacterReference",
     "file:///m/&#1050;&#x438;.mp3",
     ListFormat::Xspf,
     RefRoot::Absolute,
     false,
     {"m", "\xD0\x9A\xD0\xB8.mp3"}},
};

class References : public testing::TestWithParam<ParseCase> {};

TEST_P(References, AreTakenApartIntoTheirNames) {
    const ParseCase& c = GetParam();
    const Reference ref = Parse(c.Text, c.Format);
    EXPECT_EQ(ref.Root, c.Root);
    EXPECT_EQ(ref.Windows, c.Windows);
    // A reference that leads outside has no names to look up in the tree, so its parts are not
    // compared.
    if (c.Root != RefRoot::Outside) {
        EXPECT_EQ(PartsOf(ref), c.Parts);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, References, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ReferenceParts, KnowWhereEachNameStandsInTheFile) {
    // The second name of an .xspf location, with an XML reference and percent-encoding in it.
    const std::string file = "<location>Kino/c&amp;d%20e.mp3</location>";
    // The opening tag takes 10 bytes and the closing one 11, so the field spans bytes 10 to 30 of
    // 41. "Kino" is [10, 14) and the second name [15, 30): the offsets cover the name as spelled
    // in the file, not its shorter decoded form "c&d e.mp3".
    ListField field{R, 10, file.size() - 11, 1};
    field.Xml = field.Uri = true;
    const Reference ref = ParseReference(file, field);
    ASSERT_EQ(ref.Parts.size(), 2u);
    EXPECT_EQ(file.substr(ref.Parts[0].Begin, ref.Parts[0].End - ref.Parts[0].Begin), "Kino");
    EXPECT_EQ(file.substr(ref.Parts[1].Begin, ref.Parts[1].End - ref.Parts[1].Begin),
              "c&amp;d%20e.mp3");
}

// Кино -> Kino (a directory), Звезда.mp3 -> Zvezda.mp3 in it, two entries swapping names in
// the folder "swap" (b -> c first, then a -> b), and one of two names of the folder "twins" that
// differ in letter case alone.
RenameMap SampleMap(bool byOld) {
    RenameMap map;
    map.Add("", byOld, "Кино", "Kino");
    // "byOld" says how the folder of an entry is spelled when the entry is added, by its old name
    // or by its new one. Both ways have to give the same answers.
    map.Add(byOld ? "Кино/" : "Kino/", byOld, "Звезда.mp3", "Zvezda.mp3");
    // b has to give up its name before a can take it, so the two are added in that order.
    map.Add("swap/", byOld, "b", "c");
    map.Add("swap/", byOld, "a", "b");
    map.Add("twins/", byOld, "Ab", "Ab-1");
    return map;
}

TEST(RenameMap, MapsPathsBothWaysFromARunOrADryRun) {
    for (bool byOld : {false, true}) {
        const RenameMap map = SampleMap(byOld);
        EXPECT_EQ(map.Renames(), 5u);
        EXPECT_EQ(map.After("Кино/Звезда.mp3"), "Kino/Zvezda.mp3");
        EXPECT_EQ(map.After("Кино/other.mp3"), "Kino/other.mp3");
        EXPECT_EQ(map.After("Кино/"), "Kino/");
        // One step for each name: a becomes b and does not go on to c, although the former b did.
        EXPECT_EQ(map.After("swap/a"), "swap/b");
        EXPECT_EQ(map.After("swap/b"), "swap/c");
        // A rename belongs to its folder, so the same name elsewhere stays as it is.
        EXPECT_EQ(map.After("other/Кино"), "other/Кино");
        EXPECT_EQ(map.Before("Kino/Zvezda.mp3"), "Кино/Звезда.mp3");
        // The b found after the run was a before it, while the b from before is now c.
        EXPECT_EQ(map.Before("swap/b"), "swap/a");
        EXPECT_EQ(map.Before("swap/c"), "swap/b");
        EXPECT_EQ(map.Before("Кино"), "Кино") << "not a name after the run";
    }
}

// A tree before the run for Resolve: the entries that existed (paths), Кино renamed as above,
// the chosen folder /home/u/Music.
struct SampleTree {
    // "tree" points at this map and its functions hold "this", so a SampleTree has to stay where
    // it was made; a copy would still refer to the first one.
    RenameMap map = SampleMap(true);
    std::set<std::string> entries = {"",         "Кино",     "Кино/Звезда.mp3", "Кино/Live.mp3",
                                     "Сборники", "swap",     "swap/a",          "swap/b",
                                     "twins",    "twins/Ab", "twins/aB"};
    RefTree tree;
    CaselessNames listed;
    SampleTree(bool mountRoot = false) {
        tree.Map = &map;
        // Two absolute paths of the one chosen folder, split into names; a reference may match
        // either.
        tree.Roots = {{"home", "u", "Music"}, {"mnt", "disk", "Music"}};
        tree.MountRoot = mountRoot;
        tree.Exists = [this](const std::string& p) { return entries.contains(p); };
        tree.Entries = [this](const std::string& dir) -> const CaselessNames& {
            std::vector<std::string> names;
            // Picks the direct children of "dir", given as "" or with a slash at its end: "twins/"
            // yields "Ab" and "aB". A further slash rules out deeper entries, and the size test
            // rules out the folder itself.
            for (const std::string& e : entries)
                if (e.size() > dir.size() && e.starts_with(dir) &&
                    e.find('/', dir.size()) == std::string::npos)
                    names.push_back(e.substr(dir.size()));
            // Callers get a reference to "listed", so the next call overwrites what this one
            // returned.
            return listed = CaselessNames(std::move(names), nullptr);
        };
    }
};

struct ResolveCase {
    const char* Name;
    std::string Text;
    std::string Base;  // the file's folder before the run
    bool Caseless;
    bool Inside;
    // Parts count from 0 with "." and ".." included: in "../Кино/Live.mp3" the renamed folder is
    // part 1.
    std::map<std::size_t, std::string> Edits;  // part -> new name
    bool MountRoot = false;
};

// Inside tells a reference that leaves the tree from one that stays in it but needs no edit. Two
// ".." from "Сборники/" climb above the chosen folder, so that one is outside. A drive path is
// tied to the tree by names matching the end of a root: in "C:\Music\Кино" the name "Music" is
// part 0 and the edit falls on part 1. With MountRoot the path starts at the tree itself, so
// "Кино" is part 0. "twins\ab" fits both "Ab" and "aB", and neither is chosen.
const ResolveCase kResolveCases[] = {
    {"RenamedFileInRenamedFolder",
     "Кино/Звезда.mp3",
     "",
     false,
     true,
     {{0, "Kino"}, {1, "Zvezda.mp3"}}},
    {"BelowARenamedFolder", "../Кино/Live.mp3", "Сборники/", false, true, {{1, "Kino"}}},
    {"ThroughItsOwnFolder",
     "./../Сборники/../Кино/x/y.mp3",
     "Сборники/",
     false,
     true,
     {{4, "Kino"}}},
    {"AboveTheChosenFolder", "../../Кино/Звезда.mp3", "Сборники/", false, false, {}},
    {"NotRenamed", "Сборники/list.m3u", "", false, true, {}},
    {"SwappedNames", "swap/a", "", false, true, {{1, "b"}}},
    {"AbsoluteInside",
     "/home/u/Music/Кино/Звезда.mp3",
     "x/",
     false,
     true,
     {{3, "Kino"}, {4, "Zvezda.mp3"}}},
    {"AbsoluteByTheOtherRoot", "/mnt/disk/Music/Кино", "", false, true, {{3, "Kino"}}},
    {"AbsoluteOutside", "/home/u/Other/Кино/Звезда.mp3", "", false, false, {}},
    {"DriveEndingInTheFoldersName",
     "C:\\Music\\Кино\\Звезда.mp3",
     "",
     true,
     true,
     {{1, "Kino"}, {2, "Zvezda.mp3"}}},
    {"DriveRootWithMoreOfThePath", "\\U\\music\\Кино", "", true, true, {{2, "Kino"}}},
    {"DriveOfAnotherFolder", "C:\\Films\\Кино", "", true, false, {}},
    {"DriveRootOfAMountedFolder",
     "\\Кино\\Звезда.mp3",
     "",
     true,
     true,
     {{0, "Kino"}, {1, "Zvezda.mp3"}},
     true},
    {"LetterCaseOnWindows",
     "..\\кино\\звезда.MP3",
     "Сборники/",
     true,
     true,
     {{1, "Kino"}, {2, "Zvezda.mp3"}}},
    {"LetterCaseElsewhere", "../кино/звезда.MP3", "Сборники/", false, true, {}},
    {"LetterCaseOfTwins", "twins\\ab", "", true, true, {}},
};

class Resolving : public testing::TestWithParam<ResolveCase> {};

TEST_P(Resolving, FindsTheNamesTheRunRenamed) {
    const ResolveCase& c = GetParam();
    SampleTree sample(c.MountRoot);
    const Reference ref = Parse(c.Text);
    // The last argument is false because these cases do not look at Exists; the test below passes
    // true and reads it.
    const Resolution r = Resolve(ref, PartsOf(ref), c.Base, sample.tree, c.Caseless, false);
    EXPECT_EQ(r.Inside, c.Inside);
    std::map<std::size_t, std::string> edits;
    for (const RefEdit& e : r.Edits) edits[e.Part] = e.NewName;
    EXPECT_EQ(edits, c.Edits);
}

INSTANTIATE_TEST_SUITE_P(Cases, Resolving, testing::ValuesIn(kResolveCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Existence is judged by the names before the run: "swap/a" counts although its entry has become
// b, and a folder counts as well as a file.
TEST(ResolvingOnDisk, TellsWhetherTheReferenceNamedAnEntry) {
    SampleTree sample;
    for (const auto& [text, exists] :
         std::vector<std::pair<std::string, bool>>{{"Кино/Live.mp3", true},
                                                   {"Кино/Gone.mp3", false},
                                                   {"swap/a", true},
                                                   {"Сборники", true}}) {
        const Reference ref = Parse(text);
        EXPECT_EQ(Resolve(ref, PartsOf(ref), "", sample.tree, false, true).Exists, exists) << text;
    }
}

TEST(ByteCharsets, ConvertTheirUpperHalfBothWays) {
    const ByteCharset* cp1251 = ByteCharset::Find("WINDOWS-1251");
    ASSERT_NE(cp1251, nullptr);
    // Bytes from 80 up go through the code page, while the space, like the rest of ASCII, keeps
    // its value.
    EXPECT_EQ(cp1251->ToUtf16("\xCA\xE8\xED\xEE \xB9"), u"Кино №");
    EXPECT_EQ(cp1251->FromUtf16(u"Кино №"), "\xCA\xE8\xED\xEE \xB9");
    // A character the code page lacks gives no result at all, not a substitute.
    EXPECT_EQ(cp1251->FromUtf16(u"Ω"), std::nullopt);
    EXPECT_EQ(cp1251->ToUtf16("\x98"), std::nullopt) << "a byte the code page leaves undefined";
    const ByteCharset* koi8 = ByteCharset::Find("KOI8-R");
    ASSERT_NE(koi8, nullptr);
    EXPECT_EQ(koi8->ToUtf16("\xEB\xC9\xCE\xCF"), u"Кино");
    // Null stands both for a charset that is not single-byte and for an unknown name, so the
    // pointer has to be checked before use.
    EXPECT_EQ(ByteCharset::Find("UTF-8"), nullptr) << "more than one byte per character";
    EXPECT_EQ(ByteCharset::Find("UTF-16LE"), nullptr);
    EXPECT_EQ(ByteCharset::Find("NO-SUCH-CHARSET"), nullptr);
}

}  // namespace
