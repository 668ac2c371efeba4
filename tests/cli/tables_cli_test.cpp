// velmora-cli's table search as a user meets it: the program run as a process with a scratch
// HOME and XDG_CONFIG_HOME, beside the build's own tt.ini and tables/.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "TempDir.h"

using velmora::test::ReadAll;
using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kProgramDir = fs::path(VELMORA_CLI).parent_path().string();
// The two bytes encode U+0416, which is 1046 in decimal; that is why the scratch tables below use
// the key f1046 for it.
const std::string ZHE = "\xD0\x96";                                     // Ж
const std::string LYAPIS = "\xD0\x9B\xD1\x8F\xD0\xBF\xD0\xB8\xD1\x81";  // Ляпис

// What one run leaves behind. RunCli itself adds three statuses: 121 when the output files cannot
// be opened, 122 when the program cannot be started, 200 when it did not exit normally. They keep
// clear of the 0, 1 and 2 the tests expect of the program.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs velmora-cli with `env` ("NAME=value", or "NAME" to unset) on top of the test's own.
Outcome RunCli(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // A folder apart from the caller's, so that out and err do not turn up in the tree the program
    // walks. With files instead of pipes the child cannot block on a full pipe while the parent
    // waits for it.
    TempDir io;
    std::string out = io / "out", err = io / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit, here and after execv, ends the child without running the exit handlers or
        // flushing the stdio buffers it inherited from the test process, which could print the
        // test's pending output twice.
        if (o < 0 || e < 0) ::_exit(121);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        for (const std::string& v : env) {
            // The split is at the first '=', so a value may itself hold one. A bare name has to
            // remove the variable because the child inherits the test's environment: an
            // XDG_CONFIG_HOME set on the machine would otherwise steer the table search.
            auto eq = v.find('=');
            if (eq == std::string::npos)
                ::unsetenv(v.c_str());
            else
                ::setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> argv{const_cast<char*>(VELMORA_CLI)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VELMORA_CLI, argv.data());
        ::_exit(122);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 200, ReadAll(out), ReadAll(err)};
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A scratch home and configuration folder, each able to hold a table, and a tree holding Ж.
struct Scratch {
    // Has to stay the first member: the three paths below are built from it, and members are
    // initialised in the order they are declared.
    TempDir dir;
    std::string home = dir / "home", xdg = dir / "xdg", tree = dir / "tree";
    Scratch() {
        for (const std::string& d : {home + "/.config/velmora", xdg + "/velmora", tree})
            fs::create_directories(d);
        dir.Write("tree/" + ZHE, "");
    }
    // Writes a table whose single entry turns Ж into the text given, and returns its path. The
    // text acts as a marker: a rename that proposes HOME has read this table.
    std::string HomeTable(const std::string& zhe) const {
        return dir.Write("home/.config/velmora/tt.ini", "[translate]\nf1046=" + zhe + "\n");
    }
    std::string XdgTable(const std::string& zhe) const {
        return dir.Write("xdg/velmora/tt.ini", "[translate]\nf1046=" + zhe + "\n");
    }
};

}  // namespace

TEST(CliTableSearch, TheUsersTableWinsOverTheProgramsAndIsNamed) {
    Scratch s;
    // newName tells which table was really used, table which one the program must name. The third
    // row has both user tables and expects XDG; the fourth has only the home one, which
    // XDG_CONFIG_HOME puts out of reach, and so falls back to the program's own.
    struct Case {
        const char* name;
        bool homeTable, xdgTable, xdgSet;
        std::string newName, table;
    } cases[] = {
        {"no table of the user's: the program's own (ICAO)", false, false, false, "Zh",
         kProgramDir + "/tt.ini"},
        {"~/.config/velmora/tt.ini", true, false, false, "HOME",
         s.home + "/.config/velmora/tt.ini"},
        {"$XDG_CONFIG_HOME set: ~/.config is not looked at", true, true, true, "XDG",
         s.xdg + "/velmora/tt.ini"},
        {"$XDG_CONFIG_HOME set without a table: the program's own", true, false, true, "Zh",
         kProgramDir + "/tt.ini"},
    };
    for (const Case& c : cases) {
        // Each case starts without user tables, whatever the one before wrote. remove returns
        // false for a file that is not there, so the first pass needs no special care.
        fs::remove(s.home + "/.config/velmora/tt.ini");
        fs::remove(s.xdg + "/velmora/tt.ini");
        if (c.homeTable) s.HomeTable("HOME");
        if (c.xdgTable) s.XdgTable("XDG");
        std::vector<std::string> env{"HOME=" + s.home,
                                     c.xdgSet ? "XDG_CONFIG_HOME=" + s.xdg : "XDG_CONFIG_HOME"};
        // The dry run prints the old path, a tab and the new name but leaves the file, so the next
        // case finds Ж again.
        Outcome o = RunCli({"rename", "--dry-run", s.tree}, env);
        EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
        EXPECT_EQ(o.out, s.tree + "/" + ZHE + "\t" + c.newName + "\n") << c.name;
        EXPECT_TRUE(Has(o.err, "velmora-cli: table in use: " + c.table + "\n"))
            << c.name << ": " << o.err;
        o = RunCli({"--version"}, env);
        EXPECT_EQ(o.status, 0) << c.name;
        EXPECT_TRUE(Has(o.out, "Table in use: " + c.table + "\n")) << c.name << ": " << o.out;
    }
}

TEST(CliTableSearch, TableOptionTakesAShippedTablesNameOrAFile) {
    Scratch s;
    // The home table is a decoy: if --table did not take precedence, Ж would come out as HOME
    // instead of Zh or MINE.
    s.HomeTable("HOME");
    std::vector<std::string> env{"HOME=" + s.home, "XDG_CONFIG_HOME"};
    s.dir.Write("tree/" + LYAPIS, "");
    Outcome o = RunCli({"rename", "--dry-run", "--table", "ru", s.tree}, env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Has(o.out, "/" + LYAPIS + "\tLyapis\n")) << o.out;
    EXPECT_TRUE(Has(o.out, "/" + ZHE + "\tZh\n")) << o.out;
    EXPECT_FALSE(Has(o.err, "table in use")) << "a table the user named is not announced";
    std::string mine = s.dir.Write("mine.ini", "[translate]\nf1046=MINE\n");
    o = RunCli({"rename", "--dry-run", "--table", mine, s.tree}, env);
    EXPECT_TRUE(Has(o.out, "/" + ZHE + "\tMINE\n")) << o.out;
    o = RunCli({"rename", "--dry-run", "--table", "no-such-table", s.tree}, env);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Has(o.err, "no-such-table")) << o.err;
    EXPECT_EQ(o.out, "");
}

TEST(CliTableSearch, TablesListsTheShippedTablesWithTheirInfo) {
    Scratch s;
    std::string user = s.HomeTable("HOME");
    Outcome o = RunCli({"tables"}, {"HOME=" + s.home, "XDG_CONFIG_HOME"});
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<std::string> names;
    std::istringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) {
        // The ASSERT leaves the test before a line without a tab could be taken for a name. A size
        // above tab + 1 means that at least one character of info follows the tab.
        auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        EXPECT_GT(line.size(), tab + 1) << "an info text: " << line;
        names.push_back(line.substr(0, tab));
    }
    // Every table the build put beside the program, by name, in order; nothing else.
    std::set<std::string> shipped;
    // Directory iteration has no fixed order; the set sorts the names, so the comparison with the
    // printed list checks its order and finds repeated lines as well.
    for (const auto& e : fs::directory_iterator(kProgramDir + "/tables"))
        if (e.path().extension() == ".ini") shipped.insert(e.path().stem().string());
    ASSERT_TRUE(shipped.contains("ru")) << "the build's tables/ is not where it was looked for";
    EXPECT_EQ(names, std::vector<std::string>(shipped.begin(), shipped.end()));
    EXPECT_TRUE(Has(o.out, "ru\tRussian")) << o.out;
    EXPECT_EQ(o.err, "velmora-cli: table in use: " + user + "\n");
    o = RunCli({"tables", "extra"}, {});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
}

// A table named that cannot be opened: the system's reason, and for a name the shipped tables'
// names to choose from; a path (it holds a "/") is a file, and says only why.
TEST(CliTableSearch, ATableThatCannotBeOpenedSaysWhyAndANameListsTheShippedOnes) {
    Scratch s;
    std::set<std::string> shipped;
    for (const auto& e : fs::directory_iterator(kProgramDir + "/tables"))
        if (e.path().extension() == ".ini") shipped.insert(e.path().stem().string());
    ASSERT_GE(shipped.size(), 2u);
    std::string names;
    // Joins the sorted names as a sentence would: "a, b and c" for three, "a and b" for two. The
    // wording needs at least two names, hence the ASSERT above.
    for (auto it = shipped.begin(); it != shipped.end(); ++it)
        names += (it == shipped.begin()            ? ""
                  : std::next(it) == shipped.end() ? " and "
                                                   : ", ") +
                 *it;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"rename", "--table", "xx", s.tree},
         "velmora-cli: cannot open the table xx: No such file or directory; the shipped tables "
         "are " +
             names + " (velmora-cli tables tells the convention of each)\n"},
        {{"tag", "--table", "xx.ini", s.dir / "tree/" + ZHE},
         "velmora-cli: cannot open the table xx.ini: No such file or directory; the shipped "
         "tables are " +
             names + " (velmora-cli tables tells the convention of each)\n"},
        {{"rename", "--table", "./uk", s.tree},
         "velmora-cli: cannot open the table ./uk: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        Outcome o = RunCli(c.args, {"HOME=" + s.home, "XDG_CONFIG_HOME"});
        EXPECT_EQ(o.status, 1) << c.args[2];
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
    // The rename runs above had no --dry-run, so Ж still being there shows that a bad table stops
    // the run before a file is renamed.
    EXPECT_TRUE(fs::exists(s.dir / "tree/" + ZHE));
}

// What a table holds that cannot be used is warned of line by line, before the run; a place of
// the search that holds a directory is passed over with a warning, and the next place counts.
TEST(CliTableSearch, TableWarningsNameTheLineAndTheSearchGoesOnPastADirectory) {
    Scratch s;
    // The table's second line has the character itself as key, its third a number with a leading
    // zero. Both are refused, which leaves no entries; the run still succeeds and proposes Ж as
    // its own new name.
    const std::string table = s.dir.Write("bad.ini", "[translate]\n\xD0\x96=Zh\nf01046=Zh\n");
    Outcome o = RunCli({"rename", "-n", "--table", table, s.tree}, {"HOME=" + s.home});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, s.tree + "/" + ZHE + "\t" + ZHE + "\n");
    const std::string form =
        "a key is \"f\" and a character's decimal number (UTF-16 code unit), f0 to f65535";
    // The three warnings are looked for as one string, so they must come in this order with
    // nothing between them.
    EXPECT_TRUE(Has(o.err, "velmora-cli: warning: " + table + ":2: '" + ZHE +
                               "' is not a key of [translate]: " + form + ": " + ZHE +
                               " is f1046\n"
                               "velmora-cli: warning: " +
                               table +
                               ":3: 'f01046' is not a key of [translate]: a key's number has no "
                               "leading zeros: f1046\n"
                               "velmora-cli: warning: the table " +
                               table + " has no entries: every name and text stays as it is\n"))
        << o.err;

    // A directory now has the name the user's table would have. Ж coming out as Zh shows that the
    // search went on to the program's own table.
    fs::create_directory(s.home + "/.config/velmora/tt.ini");
    o = RunCli({"rename", "-n", s.tree}, {"HOME=" + s.home, "XDG_CONFIG_HOME"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, s.tree + "/" + ZHE + "\tZh\n") << "the program's own table";
    EXPECT_TRUE(Has(o.err, "velmora-cli: warning: " + s.home +
                               "/.config/velmora/tt.ini is a directory, not a table: the search "
                               "goes on\n"))
        << o.err;
    EXPECT_TRUE(Has(o.err, "velmora-cli: table in use: " + kProgramDir + "/tt.ini\n")) << o.err;
}
