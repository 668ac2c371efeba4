// Where the program finds its table, the shipped tables and its texts: scratch folders in place
// of the user's configuration folder, the system's and the program's.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "OrdinaryUser.h"
#include "TempDir.h"
#include "core/TableLocation.h"

using namespace velmora;
using velmora::test::GiveToOrdinaryUser;
using velmora::test::RunAsOrdinaryUser;
using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A user folder, a system folder and an installed tree <prefix>/bin with <prefix>/share/velmora.
struct Places {
    // The paths in places point into this folder, so it has to live as long as they are used.
    TempDir dir;
    ProgramPlaces places;

    // Makes the folders but no tt.ini, so a test starts with a search that finds nothing and adds
    // just the files it is about. There is no tables folder beside the program either; a test that
    // needs one creates it.
    Places() {
        for (const char* d :
             {"home/.config/velmora", "etc/velmora", "prefix/bin", "prefix/share/velmora/tables"})
            fs::create_directories(dir / d);
        places.ConfigHome = dir / "home/.config";
        places.SystemConfigDir = dir / "etc/velmora";
        places.ExecutableDir = dir / "prefix/bin";
        places.DataDir = dir / "prefix/share/velmora";
    }
    // Writes a small table and returns its path, which the tests compare with what the search
    // finds. The info text tells one table from another when its contents are read.
    std::string Table(const char* where, const char* info) const {
        return dir.Write(where, std::string("[translate]\ninfo=") + info + "\n");
    }
};

// Sets an environment variable for the scope (unset when `value` is null).
class ScopedEnv {
public:
    // The old value is copied before the change, because the pointer from getenv may not stay
    // valid once the variable is set anew.
    ScopedEnv(const char* name, const char* value) : FName(name) {
        if (const char* old = std::getenv(name)) FOld = old;
        // Null and "" are different requests: null removes the variable, "" sets it to an empty
        // value, and the tests need both.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that did not exist before is removed again, not left behind empty.
        if (FOld)
            ::setenv(FName, FOld->c_str(), 1);
        else
            ::unsetenv(FName);
    }
    // A copy would put the old value back a second time, at the end of its own scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* FName;
    // Empty when the variable was not set at all, which is not the same as set to "".
    std::optional<std::string> FOld;
};

}  // namespace

// The tables are added from the last place to the first, so each new one has to win over those
// already there.
TEST(TableSearch, TheUsersTableFirstThenTheSystemsThenTheProgramsOwn) {
    Places p;
    // Candidates are listed whether or not a file exists there; at this point none does.
    EXPECT_EQ(
        TableCandidates(p.places),
        (std::vector<std::string>{p.dir / "home/.config/velmora/tt.ini",
                                  p.dir / "etc/velmora/tt.ini", p.dir / "prefix/bin/tt.ini"}));
    EXPECT_EQ(FindTable(p.places), "") << "none there yet";
    std::string beside = p.Table("prefix/bin/tt.ini", "beside");
    EXPECT_EQ(FindTable(p.places), beside);
    std::string system = p.Table("etc/velmora/tt.ini", "system");
    EXPECT_EQ(FindTable(p.places), system);
    std::string user = p.Table("home/.config/velmora/tt.ini", "user");
    EXPECT_EQ(FindTable(p.places), user);
    // Taken away again, the next place counts.
    fs::remove(user);
    EXPECT_EQ(FindTable(p.places), system);
}

TEST(TableSearch, AFolderNamedTtIniIsNoTableButALinkToOneIs) {
    Places p;
    std::string beside = p.Table("prefix/bin/tt.ini", "beside");
    // The folder takes the user's place, the first one searched, so the search must go past it to
    // reach the table beside the program.
    fs::create_directory(p.dir / "home/.config/velmora/tt.ini");
    EXPECT_EQ(FindTable(p.places), beside);
    std::string mine = p.Table("mine.ini", "mine");
    fs::create_symlink(mine, p.dir / "etc/velmora/tt.ini");
    // The link's own path is returned, not that of mine.ini behind it.
    EXPECT_EQ(FindTable(p.places), p.dir / "etc/velmora/tt.ini");
    // The link is made under another name because the folder still holds tt.ini. Once that is
    // removed, the rename moves the link itself, not what it points to.
    fs::create_symlink(p.dir / "nowhere", p.dir / "home/.config/velmora/dangling");
    fs::remove(p.dir / "home/.config/velmora/tt.ini");
    fs::rename(p.dir / "home/.config/velmora/dangling", p.dir / "home/.config/velmora/tt.ini");
    EXPECT_EQ(FindTable(p.places), p.dir / "etc/velmora/tt.ini") << "a dangling link is skipped";
}

// A place that holds a directory, something that is no file, a link to nothing or a file that
// cannot be read is passed over with a line that says why, and the search goes on.
TEST(TableSearch, APlaceThatHoldsNoReadableTableIsPassedOverWithItsReason) {
    Places p;
    const std::string user = p.dir / "home/.config/velmora/tt.ini";
    const std::string system = p.dir / "etc/velmora/tt.ini";
    const std::string beside = p.Table("prefix/bin/tt.ini", "beside");
    struct Case {
        const char* name;
        // A function rather than ready-made content, since the cases use the same path and each
        // may be set up only after the one before is cleared away.
        std::function<void()> make;  // puts something at the user's place
        std::string line;            // what the search says of it
    } cases[] = {
        {"a directory", [&] { fs::create_directory(user); },
         user + " is a directory, not a table: the search goes on"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(user.c_str(), 0644), 0); },
         "the table " + user + " cannot be read (not a regular file): the search goes on"},
        {"a link to nothing", [&] { fs::create_symlink(p.dir / "nowhere", user); },
         "the table " + user + " cannot be read (No such file or directory): the search goes on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed ASSERT inside make leaves only that function; the checks below still run.
        c.make();
        std::vector<std::string> passedOver;
        EXPECT_EQ(FindTable(p.places, &passedOver), beside);
        // The system's place is empty here too but adds no line: a place with nothing in it is
        // passed over silently.
        EXPECT_EQ(passedOver, std::vector<std::string>{c.line});
        // Removes the empty directory, the FIFO or the link itself, so that the next case finds
        // the path free.
        fs::remove(user);
    }
    // Unreadable for an ordinary user (root reads anything): passed over for the next place.
    p.Table("etc/velmora/tt.ini", "system");
    p.Table("home/.config/velmora/tt.ini", "user");
    // Mode 0 takes the right to read from the owner as well.
    ASSERT_EQ(::chmod(user.c_str(), 0), 0);
    ASSERT_TRUE(GiveToOrdinaryUser(p.dir.Path()));
    // The path found and the reason given are joined in the one bool that the function returns.
    EXPECT_TRUE(RunAsOrdinaryUser([&] {
        std::vector<std::string> passedOver;
        return FindTable(p.places, &passedOver) == system &&
               passedOver == std::vector<std::string>{"the table " + user +
                                                      " cannot be read (Permission denied): the "
                                                      "search goes on"};
    }));
    // Back under the account that runs the test: for root mode 0 is no obstacle and the user's
    // table is found, for others the system's is.
    EXPECT_EQ(FindTable(p.places), ::geteuid() == 0 ? user : system);
}

TEST(TableSearch, TheUsersFolderComesFromXdgConfigHomeElseHome) {
    struct Case {
        const char* name;
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {"XDG_CONFIG_HOME set", "/x/config", "/h", "/x/config"},
        {"XDG_CONFIG_HOME empty", "", "/h", "/h/.config"},
        {"XDG_CONFIG_HOME unset", nullptr, "/h", "/h/.config"},
        {"XDG_CONFIG_HOME relative, which the standard makes invalid", "rel", "/h", "/h/.config"},
    };
    for (const Case& c : cases) {
        // Both variables are set anew in each round and put back at its end, so no case sees the
        // values of another.
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        // Must follow the two settings above, as it reads the environment when called.
        ProgramPlaces places = ProgramPlaces::Current();
        EXPECT_EQ(places.ConfigHome, c.expected) << c.name;
        EXPECT_EQ(TableCandidates(places).front(), std::string(c.expected) + "/velmora/tt.ini")
            << c.name;
    }
    // With neither variable set, the folder depends on the account running the test, so only its
    // not being empty can be checked.
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_FALSE(ProgramPlaces::Current().ConfigHome.empty()) << "the password database's home";
}

// What decides is a share/velmora folder next to the program's bin. For <d>/opt/v/bin the prefix
// is <d>/opt/v, and with <d>/opt/v/share/velmora there, the configuration folder is
// <d>/opt/v/etc/velmora. Without it the program counts as a build: /etc/velmora and no data
// folder.
TEST(TableSearch, AnInstalledProgramUsesThePrefixsFoldersABuildTheSystems) {
    TempDir d;
    for (const char* dir : {"usr/bin", "usr/share/velmora", "opt/v/bin", "opt/v/share/velmora",
                            "build/bin", "copied"})
        fs::create_directories(d / dir);
    struct Case {
        std::string exe, system, data;
    } cases[] = {
        {d / "usr/bin", d / "usr/etc/velmora", d / "usr/share/velmora"},
        {d / "opt/v/bin", d / "opt/v/etc/velmora", d / "opt/v/share/velmora"},
        {d / "build/bin", "/etc/velmora", ""},  // no share/velmora beside it: a build
        {d / "copied", "/etc/velmora", ""},
    };
    for (const Case& c : cases) {
        ProgramPlaces p = ProgramPlaces::Installed(c.exe);
        EXPECT_EQ(p.ExecutableDir, c.exe);
        EXPECT_EQ(p.SystemConfigDir, c.system) << c.exe;
        EXPECT_EQ(p.DataDir, c.data) << c.exe;
    }
    // The prefix /usr keeps its configuration in /etc (GNU coding standards, as Debian does).
    if (fs::is_directory("/usr/share/velmora")) {
        // Whether the machine has the program installed under /usr changes only the data folder;
        // the configuration folder is /etc/velmora in both branches.
        EXPECT_EQ(ProgramPlaces::Installed("/usr/bin").SystemConfigDir, "/etc/velmora");
        EXPECT_EQ(ProgramPlaces::Installed("/usr/bin").DataDir, "/usr/share/velmora");
    } else {
        EXPECT_EQ(ProgramPlaces::Installed("/usr/bin").SystemConfigDir, "/etc/velmora");
        EXPECT_EQ(ProgramPlaces::Installed("/usr/bin").DataDir, "");
    }
    // This checks the test program's real location, so it holds only where no share/velmora lies
    // beside its folder.
    ProgramPlaces running = ProgramPlaces::Current();
    EXPECT_EQ(running.ExecutableDir.front(), '/');
    EXPECT_EQ(running.SystemConfigDir, "/etc/velmora") << "the test runs in a build tree";
}

TEST(DataSearch, TextsBesideTheProgramElseInTheInstalledDataFolder) {
    Places p;
    EXPECT_EQ(DataDirectories(p.places),
              (std::vector<std::string>{p.dir / "prefix/bin", p.dir / "prefix/share/velmora"}));
    // The file inf.txt decides which folder is taken. While neither has it, the first of the data
    // directories is the answer, so the result is not empty.
    EXPECT_EQ(TextDirectory(p.places), p.dir / "prefix/bin") << "none anywhere: the program's";
    p.dir.Write("prefix/share/velmora/inf.txt", "about");
    EXPECT_EQ(TextDirectory(p.places), p.dir / "prefix/share/velmora");
    p.dir.Write("prefix/bin/inf.txt", "about");
    EXPECT_EQ(TextDirectory(p.places), p.dir / "prefix/bin");
    // A build tree has no data folder of its own.
    p.places.DataDir.clear();
    // An empty DataDir drops out of the list instead of standing in it as an empty path.
    EXPECT_EQ(DataDirectories(p.places), std::vector<std::string>{p.dir / "prefix/bin"});
}

TEST(ShippedTables, AreTheIniFilesOfTheFirstTablesFolderByName) {
    Places p;
    p.Table("prefix/share/velmora/tables/zz.ini", "ignored: the program's folder has tables");
    fs::create_directory(p.dir / "prefix/bin/tables");
    // Written before be.ini, so the order expected below must come from sorting by name, not from
    // the order of creation.
    p.Table("prefix/bin/tables/uk.ini", "Ukrainian");
    p.Table("prefix/bin/tables/be.ini", "Belarusian");
    p.Table("prefix/bin/tables/notes.txt", "not a table");
    p.Table("prefix/bin/tables/.ini", "no name");
    // Has the right ending but is a directory, so it must not be listed.
    fs::create_directory(p.dir / "prefix/bin/tables/dir.ini");
    std::vector<ShippedTable> tables = ShippedTables(p.places);
    // Of the five entries, only uk.ini and be.ini count. The test stops here on another size,
    // because the lines below index the result.
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].Name, "be");
    EXPECT_EQ(tables[0].Info, "Belarusian");
    EXPECT_EQ(tables[0].Path, p.dir / "prefix/bin/tables/be.ini");
    EXPECT_EQ(tables[1].Name, "uk");
    EXPECT_EQ(tables[1].Info, "Ukrainian");
    // A tables folder without a table does not hide the next one.
    for (const char* f : {"uk.ini", "be.ini"})
        fs::remove(p.dir / ("prefix/bin/tables/" + std::string(f)));
    // The program's tables folder still holds notes.txt, .ini and dir.ini, so it is not empty;
    // without a real table in it, the search moves on to the installed folder.
    tables = ShippedTables(p.places);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].Name, "zz");
    EXPECT_EQ(tables[0].Path, p.dir / "prefix/share/velmora/tables/zz.ini");
}

TEST(ShippedTables, TableOptionTakesANameOrAPath) {
    Places p;
    std::string uk = p.Table("prefix/share/velmora/tables/uk.ini", "Ukrainian");
    TempDir work;
    std::string here = work.Write("local.ini", "[translate]\n");
    // Changes the current folder of the whole process. The old one is stored by the member's
    // initializer, before the constructor's body switches. Declared after work, the object is
    // destroyed first, so the process has left that folder by the time work goes.
    struct Chdir {
        std::string old = fs::current_path().string();
        explicit Chdir(const fs::path& to) { fs::current_path(to); }
        ~Chdir() { fs::current_path(old); }
    } chdir(work.Path());
    work.Write("be", "a file in the current folder named like no shipped table");
    // A shipped table's name, with or without .ini, becomes its full path. Whatever else is given
    // comes back unchanged: "local.ini" stays relative, and "ru", which exists nowhere, is
    // returned as it is.
    struct Case {
        std::string given, expected;
    } cases[] = {
        {"uk", uk},       {"uk.ini", uk}, {"local.ini", "local.ini"},  // no shipped one: the file
        {"be", "be"},                                                  // likewise
        {"./uk", "./uk"},                // a path stays a path, existing or not
        {here, here},     {"ru", "ru"},  // neither: opened as a file, and fails there
        {uk, uk},
    };
    for (const Case& c : cases) EXPECT_EQ(ResolveTable(c.given, p.places), c.expected) << c.given;
    // A name is the shipped table's, whatever lies in the current folder; a path is the file.
    work.Write("uk", "now a file of that name is here");
    // In the loop above no file named uk lay in the current folder; now one does, and the name
    // must still lead to the shipped table.
    EXPECT_EQ(ResolveTable("uk", p.places), uk);
    EXPECT_EQ(ResolveTable("./uk", p.places), "./uk");
}
