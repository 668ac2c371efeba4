// velmora-cli's voice: every command run over one fixture that meets most of what the commands
// say, and every line of standard error held to the style CONTRIBUTING.md writes down.

#include <regex>

#include <gtest/gtest.h>

#include "CliRun.h"
#include "Id3Fixtures.h"

using namespace velmora;
using namespace velmora::test;

namespace {

// The fixed texts that keep their capital after "velmora-cli: ": the streams' errors, as the
// window's error box shows them too.
constexpr const char* kFixedTexts[] = {"Cannot open file ", "Stream read error",
                                       "Stream write error"};

struct CommandRun {
    std::string name;
    Outcome outcome;
    bool dryRun;
};

// What is wrong with `line` of standard error by the style, or nothing; `scratch` is the folder
// whose paths the lines may begin with.
std::string StyleFault(const std::string& line, const std::string& scratch, bool dryRun) {
    static const std::regex kTry("^Try 'velmora-cli( [a-z0-9]+)? --help'\\.$");
    if (std::regex_match(line, kTry)) return {};
    const std::string prefix = "velmora-cli: ";
    if (line.rfind(prefix, 0) != 0) return "no prefix";
    std::string text = line.substr(prefix.size());
    if (text.rfind("warning: ", 0) == 0) text.erase(0, 9);
    // "PATH: text": the path as given; the text after it is held to the style as a whole line.
    if (text.rfind(scratch, 0) == 0) {
        const std::size_t colon = text.find(": ");
        if (colon == std::string::npos) return "a path without its message";
        text.erase(0, colon + 2);
    }
    if (text.empty()) return "no text";
    bool fixed = false;
    for (const char* f : kFixedTexts) fixed = fixed || text.rfind(f, 0) == 0;
    if (!fixed && text[0] >= 'A' && text[0] <= 'Z') return "begins with a capital";
    if (line.back() == '.' || line.back() == ' ') return "ends with a full stop or a blank";
    static const std::regex kOneMany("(^|[ (])1 (entries|files|tags|renames|names|directories)\\b");
    static const std::regex kManyOne(
        "(^|[ (])([02-9]|[1-9][0-9]+) (entry|file|tag(?! writes?)|rename|name taken|directory)"
        "\\b");
    if (std::regex_search(line, kOneMany) || std::regex_search(line, kManyOne))
        return "a count with the wrong number of its noun";
    static const std::regex kDone(
        "[0-9] renamed|[0-9] not renamed|: renamed to|: not renamed|"
        "[0-9] tags? written|: left alone|[0-9] not entered");
    static const std::regex kWould("\\bwould\\b");
    if (dryRun && std::regex_search(line, kDone)) return "a dry run that says it did";
    if (!dryRun && std::regex_search(line, kWould)) return "a run that says it would";
    if (!IsUtf8(line)) return "bytes that are no UTF-8";
    return {};
}

}  // namespace

TEST(CliMessages, EveryLineOfStandardErrorFollowsTheStyle) {
    Tree t;
    // Renamed, taken, invalid, a name that is no UTF-8 and taken, the table inside the tree, a
    // tag written and one left alone, a directory.
    t.Dir(ZHE);
    t.File(ZHE + "/" + SHCHA + ".mp3", "audio" + V1("b", "a", "xyz"));
    t.File(SHCHA, "moves");
    t.File("q?");
    t.File("y\xff", "taken");
    t.File("yy\xff", "in the way");
    t.File("enc.mp3", Tag(3, Frame(3, "TALB", "\x80" + std::string(1, '\0') + "a", 0x40), 10));
    t.File("single.mp3", "audio" + V1("a", "", ""));
    const std::string inside = t / "tt.ini";
    fs::copy_file(t.table, inside);
    const std::string journal = t.dir / "journal";
    const std::string missing = t.dir / "missing.mp3";

    std::vector<CommandRun> runs;
    auto run = [&](std::string name, std::vector<std::string> args, bool dryRun = false) {
        runs.push_back({std::move(name), Cli(args), dryRun});
    };
    run("dry run", {"rename", "-nv", "--tags", "--table", inside, t.root}, true);
    run("run", {"rename", "-v", "--tags", "--table", inside, "--journal", journal, t.root});
    run("undo", {"undo", journal});
    run("undo again", {"undo", journal, t.root});
    run("undo elsewhere", {"undo", journal, t.dir.Path().string()});
    run("tag", {"tag", "-v", "--table", t.table, t / "single.mp3", t / "enc.mp3"});
    run("tag of a missing file", {"tag", "--table", t.table, missing});
    run("tag of a directory", {"tag", "--table", t.table, t.root});
    run("a table that is a directory", {"rename", "--table", t.root, t.root});
    run("a missing table", {"rename", "--table", t.dir / "none.ini", t.root});
    run("a table without entries",
        {"rename", "-n", "--table", t.dir.Write("empty.ini", "[translate]\n"), t.root}, true);
    run("a file to rename in", {"rename", "--table", t.table, t / "single.mp3"});
    run("a missing journal", {"undo", t.dir / "none", t.root});
    run("no journal", {"undo", t.table, t.root});
    run("tags of a missing file", {"tags", missing});
    run("tables", {"tables"});
    run("journals", {"journals"});
    run("no command", {});
    run("an unknown command", {"frob"});
    run("an unknown option", {"rename", "--bogus", t.root});
    run("an extra operand", {"undo", journal, t.root, t.root});
    run("--version with more", {"--version", "x"});
    run("a dry run with a journal", {"rename", "-n", "--journal", journal, t.root}, true);

    std::size_t lines = 0;
    for (const CommandRun& r : runs) {
        SCOPED_TRACE(r.name);
        for (const std::string& line : r.outcome.ErrLines()) {
            ++lines;
            EXPECT_EQ(StyleFault(line, t.dir.Path().string(), r.dryRun), "") << line;
        }
        EXPECT_TRUE(IsUtf8(r.outcome.out)) << r.outcome.out;
    }
    EXPECT_GT(lines, runs.size()) << "the commands had their say";
}

// The style check itself, on lines that break it and lines that keep it.
TEST(CliMessages, TheStyleCheckCatchesEachFault) {
    const std::string root = "/tmp/x";
    struct Case {
        std::string line;
        bool dryRun;
        std::string fault;
    } cases[] = {
        {"velmora-cli: 1 entry seen, 0 renamed, 1 unchanged, 0 not renamed, 0 tags written", false,
         ""},
        {"velmora-cli: /tmp/x/a: would not be renamed to b: the name is taken", true, ""},
        {"velmora-cli: Cannot open file /tmp/x/a", false, ""},
        {"velmora-cli: /tmp/x/Zh: unchanged", false, ""},
        {"Try 'velmora-cli rename --help'.", false, ""},
        {"4 entries seen", false, "no prefix"},
        {"velmora-cli: Table in use: /tmp/x/tt.ini", false, "begins with a capital"},
        {"velmora-cli: /tmp/x/a: Not renamed", false, "begins with a capital"},
        {"velmora-cli: cannot write to standard output.", false,
         "ends with a full stop or a blank"},
        {"velmora-cli: 1 files, 1 tags written", false,
         "a count with the wrong number of its noun"},
        {"velmora-cli: 2 file, 2 tag written", false, "a count with the wrong number of its noun"},
        {"velmora-cli: 1 tag write recorded, 1 restored", false, ""},
        {"velmora-cli: 4 entries seen, 2 renamed", true, "a dry run that says it did"},
        {"velmora-cli: /tmp/x/a: renamed to b", true, "a dry run that says it did"},
        {"velmora-cli: 2 would be renamed", false, "a run that says it would"},
        {"velmora-cli: /tmp/x/a\xff: unchanged", false, "bytes that are no UTF-8"},
    };
    for (const Case& c : cases) EXPECT_EQ(StyleFault(c.line, root, c.dryRun), c.fault) << c.line;
}
