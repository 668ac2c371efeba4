// How velmora-cli reads names in each locale and with --names-from: what a run renames them to
// on disk, what the dry run foresees, the warning for names it cannot read, and the undo that
// brings back the exact bytes.

#include <iconv.h>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "Id3Fixtures.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// П, а, п, к: enough for "Папка" and for none of what its other character sets' bytes read as
// in the wrong one (uppercase, box drawing, р, я, ъ...).
constexpr const char* kPapkaTable =
    "[translate]\n"
    "f1055=P\n"
    "f1072=a\n"
    "f1087=p\n"
    "f1082=k\n";

// "Папка" in each character set, and in Windows-1251 with a sign the table has no entry for.
const std::string kUtf8 = "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0";
const std::string kCp1251 = "\xCF\xE0\xEF\xEA\xE0";
const std::string kKoi8r = "\xF0\xC1\xD0\xCB\xC1";
const std::string kCp866 = "\x8F\xA0\xAF\xAA\xA0";
const std::string kCp1251Sign = kCp1251 + "\xB9";    // Папка№
const std::string kPapkaSign = "Papka\xE2\x84\x96";  // Papka№ in UTF-8

// `bytes` read in `charset` and written in UTF-8 by iconv, as convmv renames a name.
std::string IconvToUtf8(const std::string& bytes, const char* charset) {
    iconv_t cd = ::iconv_open("UTF-8", charset);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << charset;
    std::string in = bytes, out(bytes.size() * 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t left = in.size(), room = out.size();
    EXPECT_NE(::iconv(cd, &src, &left, &dst, &room), static_cast<std::size_t>(-1));
    ::iconv_close(cd);
    out.resize(out.size() - room);
    return out;
}

// Locales made where the system lacks them (localedef into a scratch folder, found through
// LOCPATH); C and C.UTF-8 are always there.
class Locales {
public:
    // The environment for velmora-cli in `locale`, or nothing with `why` set.
    std::optional<std::vector<std::string>> Env(const std::string& locale, std::string& why) {
        std::vector<std::string> env{"LC_ALL=" + locale};
        if (locale_t l = ::newlocale(LC_ALL_MASK, locale.c_str(), nullptr)) {
            ::freelocale(l);
            return env;
        }
        const std::string made = FDir / locale;
        if (!fs::exists(made + "/LC_CTYPE")) {
            const std::size_t dot = locale.find('.');
            Outcome o = RunProcess("/usr/bin/localedef", {"-i", locale.substr(0, dot), "-f",
                                                          locale.substr(dot + 1), made});
            if (!fs::exists(made + "/LC_CTYPE")) {
                why = "localedef could not make " + locale + " (status " +
                      std::to_string(o.status) + "): " + o.err;
                return std::nullopt;
            }
        }
        env.push_back("LOCPATH=" + FDir.Path().string());
        return env;
    }

private:
    TempDir FDir;
};

// velmora-cli with `args` under the environment `env`.
Outcome CliIn(const std::vector<std::string>& env, const std::vector<std::string>& args) {
    std::vector<std::string> line = env;
    line.push_back(VELMORA_CLI);
    line.insert(line.end(), args.begin(), args.end());
    return RunProcess("/usr/bin/env", line);
}

std::string NotUtf8Warning(const std::string& dir) {
    return "velmora-cli: warning: " + dir +
           ": 1 name is not valid UTF-8 and keeps its bytes that are not UTF-8; to read it in a "
           "legacy character set, use --names-from CHARSET (such as cp1251, koi8-r or cp866)\n";
}

}  // namespace

TEST(CliNames, EachLocaleAndNamesFromReadTheNamesTheyShould) {
    // One folder per name, so that names that come out alike do not meet.
    struct Name {
        const char* folder;
        std::string bytes;
    };
    const Name kNames[] = {{"utf8", kUtf8},   {"cp1251", kCp1251},         {"koi8r", kKoi8r},
                           {"cp866", kCp866}, {"cp1251sign", kCp1251Sign}, {"ascii", "plain"}};
    constexpr std::size_t kLegacy[] = {1, 2, 3, 4};  // the names that are not UTF-8
    // What becomes of each name: kept, "Papka", "Papka№", or read in a charset and in UTF-8.
    struct Result {
        const char* as;  // nullptr: its bytes stay; "=": the given text; else a charset
        std::string text = {};
    };
    const Result kKept{nullptr}, kPapka{"=", "Papka"}, kSign{"=", kPapkaSign}, kPlain{"=", "plain"};
    auto read = [](const char* charset) { return Result{charset}; };
    struct Setting {
        const char* name;
        std::string locale;
        std::string namesFrom;
        std::vector<Result> results;  // by kNames
        bool warns;                   // a warning per folder of a name that is not UTF-8
    };
    const Setting kSettings[] = {
        {"a UTF-8 locale", "C.UTF-8", "", {kPapka, kKept, kKept, kKept, kKept, kPlain}, true},
        {"the C locale (as UTF-8)", "C", "", {kPapka, kKept, kKept, kKept, kKept, kPlain}, true},
        {"a Windows-1251 locale",
         "ru_RU.CP1251",
         "",
         {kPapka, kPapka, kKept, kKept, kSign, kPlain},
         false},
        {"a KOI8-R locale",
         "ru_RU.KOI8-R",
         "",
         {kPapka, kKept, kPapka, kKept, kKept, kPlain},
         false},
        {"--names-from cp1251",
         "C.UTF-8",
         "cp1251",
         {kPapka, kPapka, read("CP1251"), read("CP1251"), kSign, kPlain},
         false},
        {"--names-from koi8-r",
         "C.UTF-8",
         "koi8-r",
         {kPapka, read("KOI8-R"), kPapka, read("KOI8-R"), read("KOI8-R"), kPlain},
         false},
        {"--names-from cp866",
         "C.UTF-8",
         "cp866",
         {kPapka, read("CP866"), read("CP866"), kPapka, read("CP866"), kPlain},
         false},
        {"--names-from koi8-r in a Windows-1251 locale",
         "ru_RU.CP1251",
         "koi8-r",
         {kPapka, read("KOI8-R"), kPapka, read("KOI8-R"), read("KOI8-R"), kPlain},
         false},
    };
    Locales locales;
    std::vector<std::string> skipped;
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(s.name);
        std::string why;
        std::optional<std::vector<std::string>> env = locales.Env(s.locale, why);
        if (!env) {
            skipped.push_back(why);
            continue;
        }
        TempDir dir;
        const std::string root = dir / "root", table = dir.Write("tt.ini", kPapkaTable);
        std::vector<std::string> before, after;  // "folder/name" as on disk
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            const Name& n = kNames[i];
            fs::create_directories(root + "/" + n.folder);
            dir.Write(std::string("root/") + n.folder + "/" + n.bytes, n.folder);
            const Result& r = s.results[i];
            const std::string now = !r.as                      ? n.bytes
                                    : std::string(r.as) == "=" ? r.text
                                                               : IconvToUtf8(n.bytes, r.as);
            before.push_back(std::string(n.folder) + "/" + n.bytes + " = " + n.folder);
            after.push_back(std::string(n.folder) + "/" + now + " = " + n.folder);
            if (r.as) {
                EXPECT_TRUE(IsUtf8(now)) << "a name the run changes is UTF-8: " << n.folder;
            }
        }
        auto listing = [&] {
            std::vector<std::string> out;
            for (const Name& n : kNames)
                for (const auto& e : fs::directory_iterator(root + "/" + n.folder))
                    out.push_back(std::string(n.folder) + "/" + e.path().filename().string() +
                                  " = " + ReadAll(e.path().string()));
            return out;
        };
        std::vector<std::string> args = {"rename", "--table", table};
        if (!s.namesFrom.empty()) args.insert(args.end(), {"--names-from", s.namesFrom});

        // The dry run foresees each new name and changes nothing.
        std::vector<std::string> dry = args;
        dry.insert(dry.end(), {"--dry-run", root});
        Outcome o = CliIn(*env, dry);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(listing(), before);
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            const std::string path = std::string(kNames[i].folder) + "/" + kNames[i].bytes;
            const std::string now = after[i].substr(0, after[i].find(" = "));
            if (now == path) continue;
            EXPECT_NE(
                o.out.find(EscapeBytes(path) + "\t" + EscapeBytes(now.substr(now.find('/') + 1))),
                std::string::npos)
                << kNames[i].folder << ":\n"
                << o.out;
        }
        for (std::size_t i : kLegacy) {
            const std::string warning = NotUtf8Warning(root + "/" + kNames[i].folder);
            EXPECT_EQ(o.err.find(warning) != std::string::npos, s.warns) << o.err;
        }

        // The run does what the dry run foresaw; the undo brings back every byte.
        std::vector<std::string> run = args;
        const std::string journal = dir / "journal";
        run.insert(run.end(), {"--journal", journal, root});
        o = CliIn(*env, run);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(listing(), after);
        for (std::size_t i : kLegacy) {
            const std::string warning = NotUtf8Warning(root + "/" + kNames[i].folder);
            EXPECT_EQ((o.out + o.err).find(warning) != std::string::npos, s.warns)
                << o.out << o.err;
        }
        EXPECT_EQ((o.out + o.err).find("not valid UTF-8") != std::string::npos, s.warns);
        o = CliIn(*env, {"undo", journal});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(listing(), before);
    }
    if (!skipped.empty()) {
        std::string why;
        for (const std::string& s : skipped) why += s + "\n";
        GTEST_SKIP() << why;
    }
}

TEST(CliNames, AnUnknownCharacterSetIsAUsageError) {
    Tree t;
    t.File(kCp1251);
    for (const std::string charset : {"no-such-set", "cp1251//TRANSLIT", ""}) {
        SCOPED_TRACE(charset);
        Outcome o = t.Rename({"--names-from", charset});
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err, "velmora-cli: unknown character set '" + charset +
                             "' for --names-from (iconv --list names those it knows)\n"
                             "Try 'velmora-cli rename --help'.\n");
        EXPECT_TRUE(fs::exists(t / kCp1251));
    }
}

TEST(CliNames, TableValuesInUtf8AreReadAsUtf8InEveryLocale) {
    Locales locales;
    for (const char* locale : {"C.UTF-8", "ru_RU.CP1251", "ru_RU.KOI8-R"}) {
        SCOPED_TRACE(locale);
        std::string why;
        std::optional<std::vector<std::string>> env = locales.Env(locale, why);
        if (!env) GTEST_SKIP() << why;
        TempDir dir;
        const std::string root = dir / "root";
        fs::create_directory(root);
        dir.Write("root/\xD0\x96", "");                                                  // Ж
        const std::string table = dir.Write("tt.ini", "[translate]\nf1046=\xC5\xBD\n");  // Ž
        Outcome o = CliIn(*env, {"rename", "--table", table, root});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(fs::exists(root + "/\xC5\xBD")) << o.out << o.err;
    }
}

// An 8-bit tag text is shown as [mp3tag] reads it: in the locale's character set where that is
// an 8-bit one, and in a UTF-8 locale, where it is not UTF-8, in Windows-1251.
TEST(CliNames, EightBitTagTextsAreShownInTheCharacterSetTheyAreReadIn) {
    struct Case {
        const char* locale;
        std::string artist;
    } cases[] = {{"ru_RU.KOI8-R", kKoi8r}, {"ru_RU.CP1251", kCp1251}, {"C.UTF-8", kCp1251}};
    Locales locales;
    std::vector<std::string> skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        std::string why;
        std::optional<std::vector<std::string>> env = locales.Env(c.locale, why);
        if (!env) {
            skipped.push_back(why);
            continue;
        }
        TempDir dir;
        const std::string root = dir / "root";
        fs::create_directory(root);
        dir.Write("root/a.mp3", "audio" + V1("t", c.artist + "x", "A"));
        const std::string table = dir.Write("tt.ini", "[mp3tag]\nf120=y\n");
        Outcome o = CliIn(*env, {"rename", "-n", "--tags", "--table", table, root});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_NE(o.out.find("\tArtist\t" + kUtf8 + "x\t" + kUtf8 + "y\n"), std::string::npos)
            << o.out;
    }
    if (!skipped.empty()) {
        std::string why;
        for (const std::string& s : skipped) why += s + "\n";
        GTEST_SKIP() << why;
    }
}
