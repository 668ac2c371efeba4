// The helper that lets an unprivileged child run velmora-cli from a build it cannot enter.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OrdinaryUser.h"
#include "TempDir.h"

using namespace velmora::test;
namespace fs = std::filesystem;

namespace {

// True when `program --version` runs to status 0 (as whoever calls it).
bool Runs(const std::string& program) {
    // The child silences its output and becomes the program. If exec fails it leaves with 127
    // through _exit, so it never returns into the test code as a second test process.
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait and a death by signal all count as not running; WEXITSTATUS
    // means something only after WIFEXITED.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(OrdinaryUser, ABuildTheUserCannotEnterRunsFromACopyWithItsDataFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder the test user cannot enter";
    TempDir closed;  // mkdtemp makes it 0700, root's own
    fs::create_directories(closed / "bin/tables");
    const std::string program = closed / "bin/velmora-cli";
    fs::copy_file(VELMORA_CLI, program);
    closed.Write("bin/tt.ini", "[translate]\ninfo=beside the program\n");
    closed.Write("bin/tables/uk.ini", "[translate]\n");
    // An executable neighbour that is no data file, there to show that the copy doesn't take the
    // whole folder.
    const std::string other = closed.Write("bin/another-program", "#!/bin/sh\n");
    fs::permissions(other, fs::perms(0755));
    // The precondition of the test: if the user could run the original, success with the copy
    // would prove nothing.
    ASSERT_FALSE(RunAsOrdinaryUser([&] { return Runs(program); })) << "the folder is not closed";

    const std::string copy = ProgramForOrdinaryUser(program);
    ASSERT_FALSE(copy.empty());
    EXPECT_NE(copy, program);
    EXPECT_TRUE(RunAsOrdinaryUser([&] { return Runs(copy); }));
    const fs::path beside = fs::path(copy).parent_path();
    EXPECT_EQ(ReadAll((beside / "tt.ini").string()), "[translate]\ninfo=beside the program\n");
    EXPECT_TRUE(fs::exists(beside / "tables/uk.ini"));
    EXPECT_FALSE(fs::exists(beside / "another-program")) << "only the program and its data";
    // A second request must return the same path.
    EXPECT_EQ(ProgramForOrdinaryUser(program), copy) << "one copy per program";
}
