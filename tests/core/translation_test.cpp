#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "core/TranslationTable.h"

using namespace velmora;
using velmora::test::TempDir;

namespace {

// A table over a fresh tt.ini holding `content`.
struct Table {
    explicit Table(const std::string& content) : table(dir.Write("tt.ini", content)) {}
    TempDir dir;
    TranslationTable table;
};

}  // namespace

TEST(TranslateName, ReplacesEachCodeUnitByItsValue) {
    std::string big(3000, 'x');
    struct Case {
        const char* name;
        std::string ini;
        std::u16string in, out;
    } cases[] = {
        {"value", "[translate]\nf1046=Zh\n", u"\u0416.txt", u"Zh.txt"},
        {"key case", "[TRANSLATE]\nF1046=Zh\n", u"\u0416.txt", u"Zh.txt"},
        {"blanks", "[translate]\n f1046 =  Zh  \n", u"\u0416", u"Zh"},
        {"empty value keeps", "[translate]\nf32=\n", u"a b", u"a b"},
        {"blank value keeps", "[translate]\nf32=   \n", u"a b", u"a b"},
        {"quoted blank", "[translate]\nf32=\" \"\nf97=\"x\"\n", u"a b", u"x b"},
        {"leading zeros never asked", "[translate]\nf01046=Zh\n", u"\u0416", u"\u0416"},
        {"single pass", "[translate]\nf1046=Zh\nf90=Z-\n", u"\u0416Z", u"ZhZ-"},
        {"first duplicate", "[translate]\nf97=1\nF97=2\n", u"a", u"1"},
        {"other section", "[mp3tag]\nf97=1\n", u"a", u"a"},
        {"surrogate halves", "[translate]\nf55357=<\n", u"\U0001F600", u"<\xDE00"},
        {"both halves", "[translate]\nf55357=<\nf56832=>\n", u"\U0001F600", u"<>"},
        {"utf-8 value", "[translate]\nf90=\xD0\x96\n", u"Z", u"\u0416"},
        {"last unit", "[translate]\nf65535=end\nf65536=never\n", u"\xFFFF", u"end"},
        {"long value cut", "[translate]\nf97=" + big + "\n", u"a", std::u16string(2047, u'x')},
        {"empty name", "[translate]\nf97=1\n", u"", u""},
    };
    for (const Case& c : cases) {
        Table t(c.ini);
        EXPECT_EQ(t.table.TranslateName(c.in), c.out) << c.name;
    }
}

TEST(TranslateTagText, ReplacesEachByteByItsValue) {
    struct Case {
        const char* name;
        std::string ini, in, out;
    } cases[] = {
        {"value", "[mp3tag]\nf198=Zh\n",
         "\xC6"
         "a",
         "Zha"},
        {"bytes as written", "[mp3tag]\nf97=\xD0\x96\n", "a", "\xD0\x96"},
        {"zero byte", "[mp3tag]\nf0=0\n", std::string("a\0b", 3), "a0b"},
        {"single pass", "[mp3tag]\nf97=b\nf98=c\n", "ab", "bc"},
        {"byte range", "[mp3tag]\nf256=x\nf255=y\n", "\xFF", "y"},
        {"other section", "[translate]\nf97=1\n", "a", "a"},
        {"empty", "[mp3tag]\nf97=1\n", "", ""},
    };
    for (const Case& c : cases) {
        Table t(c.ini);
        EXPECT_EQ(t.table.TranslateTagText(c.in), c.out) << c.name;
    }
}

TEST(TranslationTable, MissingFileIsAnEmptyTable) {
    TempDir dir;
    TranslationTable table(dir / "tt.ini");
    EXPECT_EQ(table.TranslateName(u"\u0416.txt"), u"\u0416.txt");
    EXPECT_EQ(table.TranslateTagText("\xC6"), "\xC6");
    EXPECT_EQ(table.Info(), "");
}

TEST(TranslationTable, InfoIsTheStatusText) {
    EXPECT_EQ(Table("[translate]\ninfo = Cyrillic to Latin \n").table.Info(), "Cyrillic to Latin");
    EXPECT_EQ(Table("[mp3tag]\ninfo=elsewhere\n").table.Info(), "");
}

TEST(TranslationTable, EditsApplyFromTheNextCall) {
    Table t("[translate]\nf97=1\n[mp3tag]\nf97=1\n");
    EXPECT_EQ(t.table.TranslateName(u"a"), u"1");
    EXPECT_EQ(t.table.TranslateTagText("a"), "1");
    t.dir.Write("tt.ini", "[translate]\nf97=2\n[mp3tag]\nf97=2\n");
    EXPECT_EQ(t.table.TranslateName(u"a"), u"2");
    EXPECT_EQ(t.table.TranslateTagText("a"), "2");
    std::filesystem::remove(t.dir / "tt.ini");
    EXPECT_EQ(t.table.TranslateName(u"a"), u"a");
    EXPECT_EQ(t.table.TranslateTagText("a"), "a");
}

TEST(TranslationTable, ARelativePathKeepsMeaningTheFileItNamedAtFirst) {
    TempDir dir;
    dir.Write("tt.ini", "[translate]\nf97=1\n");
    std::filesystem::create_directory(dir / "elsewhere");
    dir.Write("elsewhere/tt.ini", "[translate]\nf97=2\n");
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    TranslationTable table("tt.ini");
    // A renaming run moves the current directory from folder to folder.
    std::filesystem::current_path(dir / "elsewhere");
    std::u16string name = table.TranslateName(u"a");
    std::filesystem::current_path(before);
    EXPECT_EQ(name, u"1");
}

TEST(TranslateName, DecomposedLettersAreTranslatedAsTheirComposedForm) {
    // Е + U+0308 is Ё; и + U+0306 is й, as macOS writes such names.
    TranslationTable shipped(std::string(VELMORA_DATA_DIR) + "/tt.ini");
    EXPECT_EQ(shipped.TranslateName(u"\u0415\u0308\u043B\u043A\u0430"), u"Elka");
    EXPECT_EQ(shipped.TranslateName(u"\u0411\u043E\u0438\u0306"), u"Boi");
    EXPECT_EQ(shipped.TranslateName(u"\u0401\u043B\u043A\u0430"), u"Elka") << "composed: the same";

    struct Case {
        const char* name;
        std::u16string in, out;
    } cases[] = {
        // ё has a value: the marks that compose into it go with it, a further mark stays.
        {"composes", u"\u0435\u0308x", u"yox"},
        {"mark left over", u"\u0435\u0308\u0301", u"yo\u0301"},
        // й has no value here: per code unit, и translated and its mark kept.
        {"composed without value", u"\u0438\u0306", u"i\u0306"},
        // Untouched by the table: exactly as it was, not composed.
        {"untouched", u"e\u0301", u"e\u0301"},
        {"mark alone", u"\u0308", u"\u0308"},
        {"mark after a surrogate pair", u"\U0001F600\u0308", u"\U0001F600\u0308"},
    };
    Table t("[translate]\nf1105=yo\nf1080=i\n");
    for (const Case& c : cases) EXPECT_EQ(t.table.TranslateName(c.in), c.out) << c.name;
}

TEST(TranslationTable, DuringARunTheFileIsLookedAtOnlyNowAndThen) {
    Table t("[translate]\nf97=1\n");
    std::vector<std::string> warnings;
    t.table.BeginRun([&](const std::string& w) { warnings.push_back(w); });
    EXPECT_EQ(t.table.TranslateName(u"a"), u"1");
    t.dir.Write("tt.ini", "[translate]\nf97=2\n");
    // Right away the table read before may still serve; after the look interval the edit applies.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(t.table.TranslateName(u"a"), u"2");
    t.table.EndRun();
    t.dir.Write("tt.ini", "[translate]\nf97=3\n");
    EXPECT_EQ(t.table.TranslateName(u"a"), u"3") << "outside a run, at once";
    EXPECT_TRUE(warnings.empty());
}

TEST(TranslationTable, ATableBeingRewrittenInPlaceKeepsTheOneReadBefore) {
    Table t("[translate]\nf97=1\n");
    std::vector<std::string> warnings;
    t.table.BeginRun([&](const std::string& w) { warnings.push_back(w); });
    EXPECT_EQ(t.table.TranslateName(u"a"), u"1");
    // Truncated for rewriting: empty, changed a moment ago. Only a look made within that moment
    // shows the rule; on a busy machine a try may come too late, and is made again.
    bool tried = false;
    for (int attempt = 0; attempt < 20 && !tried; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        auto start = std::chrono::steady_clock::now();
        t.dir.Write("tt.ini", "");
        std::u16string name = t.table.TranslateName(u"a");
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(20)) {
            t.dir.Write("tt.ini", "[translate]\nf97=1\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            t.table.TranslateName(u"a");
            continue;
        }
        tried = true;
        EXPECT_EQ(name, u"1") << "a half-written table is not taken";
    }
    ASSERT_TRUE(tried);
    // Left empty, even once settled, the run keeps the table read before, and says so once.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(t.table.TranslateName(u"a"), u"1") << "an emptied table is not taken in a run";
    EXPECT_EQ(warnings, std::vector<std::string>{"it holds no values"});
    // Once a table with values has settled, the table is what the file holds.
    t.dir.Write("tt.ini", "[translate]\nf97=2\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(t.table.TranslateName(u"a"), u"2");
    t.table.EndRun();
    // Outside a run an empty table is what the file holds.
    t.dir.Write("tt.ini", "");
    EXPECT_EQ(t.table.TranslateName(u"a"), u"a");
}
