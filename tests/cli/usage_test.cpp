// velmora-cli's command line (help, usage errors, short options, statuses) and its installation.

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "Id3Fixtures.h"

using namespace velmora;
using namespace velmora::test;

// Help asked for is a success: status 0, the text on standard output, nothing on standard error.
// The wrong command lines tested below go the other way round.
TEST(CliUsage, HelpForEachCommand) {
    for (const char* command : {"rename", "undo", "tag", "tags", "id3v1", "id3v2"}) {
        Outcome o = Cli({command, "--help"});
        EXPECT_EQ(o.status, 0) << command;
        // rfind with position 0 can match only at the start, so this is a prefix test. The space
        // after the command counts: "Usage: velmora-cli tags " does not pass for "tag".
        EXPECT_EQ(o.out.rfind(std::string("Usage: velmora-cli ") + command + " ", 0), 0u)
            << command << ": " << o.out;
        EXPECT_TRUE(o.err.empty()) << command;
    }
    Outcome o = Cli({"--help"});
    EXPECT_EQ(o.status, 0);
    // The general help must list the commands indented by two spaces. With the spaces on both
    // sides, a line for "tags" cannot stand in for a missing "tag".
    for (const char* command : {"rename", "undo", "tag", "tags", "id3v1", "id3v2"})
        EXPECT_NE(o.out.find(std::string("  ") + command + " "), std::string::npos) << command;
}

TEST(CliUsage, TheVersionWithTheCopyrightOfTheLicence) {
    Outcome o = Cli({"--version"});
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<std::string> lines = o.OutLines();
    // Fatal, because lines[0] and lines[1] are indexed below.
    ASSERT_GE(lines.size(), 2u) << o.out;
    EXPECT_EQ(lines[0], std::string("velmora-cli ") + VELMORA_VERSION);
    std::string copyright;
    std::istringstream licence(ReadAll(VELMORA_SOURCE_DIR "/LICENSE"));
    for (std::string line; std::getline(licence, line) && copyright.empty();)
        if (line.rfind("Copyright ", 0) == 0) copyright = line;
    EXPECT_EQ(lines[1], copyright);
    EXPECT_TRUE(o.err.empty()) << o.err;
    // "help COMMAND" is the command's help.
    EXPECT_EQ(Cli({"help", "undo"}).out, Cli({"undo", "--help"}).out);
    // The two sides are only compared with each other; the tests of help and short options check
    // what the text says.
    EXPECT_EQ(Cli({"--help", "tag"}).out, Cli({"tag", "-h"}).out);
}

// Each case must be refused before any work: status 2, an empty standard output and a hint to try
// the help. The cases share one tree, so its state is checked once, after the last.
TEST(CliUsage, AWrongCommandLineIsStatus2AndDoesNothing) {
    Tree t;
    t.File(ZHE);
    // Arguments without the program's name; the first case is the bare program. The others cover
    // missing and surplus operands, an option without its value or with one it does not take, an
    // option given twice, and --dry-run together with --journal.
    std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"rename"},
        {"rename", "--bogus", t.root},
        {"rename", t.root, ""},
        {"rename", "--table"},
        {"rename", "--tags=yes", t.root},
        {"rename", "--dry-run", "--journal", t.dir / "j", t.root},
        {"rename", "--table", t.table, "--table", t.table, t.root},
        {"undo"},
        {"undo", t.dir / "j", t.root, t.root},
        {"tag"},
        {"id3v1"},
        {"id3v2", "--offset", "12x", t.table},
        {"id3v2", "--offset", "", t.table},
        {"id3v2", "--payload"},
        {"--version", "extra"},
        {"--help", "rename", "extra"},
        {"help", "frobnicate"},
        {"journals", "extra"},
        {"tables", "extra"},
    };
    for (const auto& args : cases) {
        Outcome o = Cli(args);
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(o.status, 2) << line;
        EXPECT_TRUE(o.out.empty()) << line;
        EXPECT_NE(o.err.find("Try 'velmora-cli"), std::string::npos) << line << o.err;
    }
    EXPECT_TRUE(fs::exists(t / ZHE));
    // The dry run with a journal was refused before the journal was created.
    EXPECT_FALSE(fs::exists(t.dir / "j"));
}

TEST(CliUsage, ShortOptionsMessagesAndStatusesAsATable) {
    Tree t;
    t.File(ZHE);
    const std::string mp3 = t.dir.Write("a.mp3", "audio" + V1("T", "a", "A"));
    // A section, a comment and a key with nothing after it: the program counts no entries here,
    // which is worth a warning but not a failure.
    const std::string empty = t.dir.Write("empty.ini", "[translate]\n; nothing yet\nf1046=\n");
    // The length is given because the bytes contain a zero: built from the pointer alone, the
    // string would end after three bytes instead of seven.
    const std::string noise = t.dir.Write("noise.ini", std::string("\x8b\x01\xff\x00\x13zz", 7));
    // Nothing is ever written at the missing path; the cases that use it need the open to fail.
    const std::string dir = t.dir.Path().string(), missing = t.dir / "missing.mp3";
    // One run and what it must show. The out and err parts are searched for, not compared whole,
    // so a case can name just the words that matter to it.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;  // a part of standard output
        std::string err;  // a part of standard error
        bool summary;     // standard error ends with the run's summary
    } cases[] = {
        {"-V", {"-V"}, 0, "velmora-cli ", "", false},
        {"rename -h", {"rename", "-h"}, 0, "Usage: velmora-cli rename", "", false},
        {"undo -h", {"undo", "-h"}, 0, "Usage: velmora-cli undo", "", false},
        {"tag -h", {"tag", "-h"}, 0, "Usage: velmora-cli tag", "", false},
        {"id3v1 -h", {"id3v1", "-h"}, 0, "Usage: velmora-cli id3v1", "", false},
        {"id3v2 -h", {"id3v2", "-h"}, 0, "Usage: velmora-cli id3v2", "", false},
        {"-n", {"rename", "-n", "--table", t.table, t.root}, 0, t / ZHE + "\tZh\n", "", true},
        {"-nv",
         {"rename", "-nv", "--table", t.table, t.root},
         0,
         t / ZHE + "\tZh\n",
         "velmora-cli: " + t / ZHE + ": would be renamed to Zh\n",
         true},
        {"an unknown letter",
         {"rename", "-x", t.root},
         2,
         "",
         "velmora-cli: unknown option '-x'",
         false},
        {"-v where it means nothing",
         {"id3v1", "-v", mp3},
         2,
         "",
         "velmora-cli: unknown option '-v'",
         false},
        {"a directory for --table",
         {"tag", "--table", dir, mp3},
         1,
         "",
         "velmora-cli: " + dir + ": is a directory, not a file\n",
         false},
        {"a directory to tag",
         {"tag", "--table", t.table, t.root},
         1,
         "",
         "velmora-cli: " + t.root + ": is a directory, not a file\n",
         true},
        {"a file to rename: its own name",
         {"rename", "-v", "--table", t.table, mp3},
         0,
         mp3 + "\ta.mp3\n",
         "velmora-cli: " + mp3 + ": unchanged\n",
         true},
        {"a file named as a directory",
         {"rename", "--table", t.table, mp3 + "/"},
         1,
         "",
         "velmora-cli: cannot rename " + mp3 + "/: " + std::strerror(ENOTDIR) + "\n",
         false},
        {"id3v1 of a directory", {"id3v1", t.root}, 1, "is a directory, not a file", "", false},
        {"id3v2 of a directory", {"id3v2", t.root}, 1, "is a directory, not a file", "", false},
        {"id3v1 of a missing file",
         {"id3v1", missing},
         1,
         "Cannot open file " + missing,
         "",
         false},
        {"id3v2 of a missing file",
         {"id3v2", missing},
         1,
         "Cannot open file " + missing,
         "",
         false},
        {"undo of a missing journal",
         {"undo", t.dir / "none", t.root},
         1,
         "",
         "velmora-cli: cannot open the journal " + (t.dir / "none") + ": " + std::strerror(ENOENT) +
             "\n",
         false},
        {"a table with no entries",
         {"rename", "-n", "--table", empty, t.root},
         0,
         t / ZHE + "\t" + ZHE,
         "velmora-cli: warning: the table " + empty + " has no entries",
         true},
        {"a table of noise",
         {"tag", "--table", noise, mp3},
         0,
         mp3 + ": Translating id3 tag v1",
         "velmora-cli: warning: the table " + noise + " has no entries",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Cli(c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        // An empty part is found at position 0 of any text, so a case that gives none leaves that
        // stream unchecked here.
        EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        std::vector<std::string> err = o.ErrLines();
        // Every message is the program's, the summary too; a summary comes only after a run
        // that began.
        for (const std::string& line : err)
            EXPECT_TRUE(line.rfind("velmora-cli: ", 0) == 0 ||
                        line.rfind("Try 'velmora-cli", 0) == 0)
                << line;
        // Only the last line is looked at, for either wording of a summary; the check for
        // emptiness comes first because back() needs an element.
        const bool summary = !err.empty() && (err.back().find(" seen, ") != std::string::npos ||
                                              err.back().find(" written") != std::string::npos);
        // Compared both ways, so an unexpected summary fails as well. The status does not decide
        // it: a directory given to tag ends with status 1 and a summary, a directory given as
        // --table with status 1 and none.
        EXPECT_EQ(summary, c.summary) << o.err;
    }
    // The rename runs on this folder either carry -n or are refused for -x, so its entry must
    // still have the old name.
    EXPECT_TRUE(fs::exists(t / ZHE)) << "only dry runs";
}

TEST(CliUsage, OptionsMayFollowTheOperandsUntilADoubleDash) {
    Tree t;
    t.File(ZHE);
    Outcome o = Cli({"rename", t.root, "--dry-run", "--table", t.table});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, t / ZHE + "\tZh\n");
    // After "--" the word is an operand. Status 1 shows it was taken as a file that cannot be
    // read; an unknown option would give 2.
    o = Cli({"id3v1", "--", "--dry-run"});
    EXPECT_EQ(o.status, 1) << "a file named --dry-run";
    EXPECT_EQ(ParseLine(o.out)["file"], "--dry-run");
}

// Installs into a scratch prefix, then runs the installed program from there. It needs a finished
// build in VELMORA_BUILD_DIR, since cmake --install only copies what was built.
TEST(CliInstall, InstallsTheProgramItsDataAndTheManPage) {
    TempDir prefix;
    for (const char* component : {"cli", "data"}) {
        Outcome o = RunProcess(VELMORA_CMAKE, {"--install", VELMORA_BUILD_DIR, "--prefix",
                                               prefix.Path().string(), "--component", component});
        // Fatal, as everything below looks for the installed files.
        ASSERT_EQ(o.status, 0) << o.out << o.err;
    }
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin/velmora-cli"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "etc/velmora/tt.ini"));
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/velmora/tables/ru.ini"));
    // The man page is compressed, as Debian wants it.
    std::string page(15, '\0');
    // If the file cannot be opened, page keeps its 15 zero bytes and the comparison below fails.
    if (gzFile z = ::gzopen((prefix / "share/man/man1/velmora-cli.1.gz").c_str(), "rb")) {
        // gzread returns -1 on an error; max turns that into 0, so page becomes empty instead of
        // being resized to a huge length. The 15 bytes asked for are exactly the length of ".TH
        // VELMORA-CLI".
        page.resize(static_cast<std::size_t>(std::max(0, ::gzread(z, page.data(), 15))));
        ::gzclose(z);
    }
    EXPECT_EQ(page, ".TH VELMORA-CLI");
    // Started through a link from elsewhere, it finds the table installed for its prefix (with
    // no table of the user's: a scratch configuration folder).
    fs::create_directory(prefix / "elsewhere");
    fs::create_symlink(prefix / "bin/velmora-cli", prefix / "elsewhere/velmora-cli");
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    std::string oldXdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", (prefix / "config").c_str(), 1);
    Tree t;
    t.File(ZHE);
    // No --table here: the program has to find its table by itself.
    Outcome o = RunProcess(prefix / "elsewhere/velmora-cli", {"rename", "--dry-run", t.root});
    Outcome tables = RunProcess(prefix / "elsewhere/velmora-cli", {"tables"});
    // Restored before the next fatal check, so that a failure there cannot leave later tests in
    // this process with the scratch folder.
    if (oldXdg.empty())
        ::unsetenv("XDG_CONFIG_HOME");
    else
        ::setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
    // It lists the tables installed for its prefix, the first by name first.
    std::set<std::string> installed;
    // The set sorts the names and stem() drops the extension, so ru.ini is held as "ru" and
    // *begin() is the first by name.
    for (const auto& e : fs::directory_iterator(prefix / "share/velmora/tables"))
        installed.insert(e.path().stem().string());
    ASSERT_FALSE(installed.empty());
    // Takes the first field with its tab. Without a tab, npos + 1 wraps to 0 and the empty result
    // fails the comparison.
    EXPECT_EQ(tables.out.substr(0, tables.out.find('\t') + 1), *installed.begin() + "\t")
        << tables.out;
    EXPECT_EQ(o.status, 0) << o.err;
    // The path must be under the prefix itself, not beside the link in elsewhere.
    EXPECT_NE(o.err.find("velmora-cli: table in use: " + (prefix / "etc/velmora/tt.ini")),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.out, t / ZHE + "\tZh\n");
}
