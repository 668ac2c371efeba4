// The program `velmora` run as a process: what it answers before, or instead of, a window.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ChildProcess.h"

using namespace velmora::test;

namespace {

// No display of any kind, as over ssh or in a service.
const std::vector<EnvChange> kNoDisplay = {{"DISPLAY", std::nullopt},
                                           {"WAYLAND_DISPLAY", std::nullopt},
                                           {"QT_QPA_PLATFORM", std::nullopt}};

// Works on a copy, so the shared list stays as it is. The change goes last because RunChild
// applies the list in order: setting a variable that the list unsets earlier wins.
std::vector<EnvChange> With(std::vector<EnvChange> env, const EnvChange& change) {
    env.push_back(change);
    return env;
}

// An X display number that no server answers on.
std::string DeadDisplay() {
    // A socket or a lock file alone is enough to pass over a number; the first number with neither
    // is taken.
    for (int n = 4711;; ++n) {
        struct stat st {};
        std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        if (::stat(socket.c_str(), &st) != 0 && ::stat(lock.c_str(), &st) != 0)
            return ":" + std::to_string(n);
    }
}

// A closing newline adds no empty line, so "a\nb\n" gives two lines and back() is the last one
// printed. Empty lines in between are kept, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Text after the last newline still counts as a line; `start` then passes the end and the
        // loop stops.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

TEST(Program, HelpAndVersionAnswerOnStandardOutputWithoutADisplay) {
    // The version, and the copyright as the build took it from LICENSE.
    const std::string version = "velmora " VELMORA_VERSION "\n" VELMORA_COPYRIGHT "\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<EnvChange> env;
    } cases[] = {
        {{"--help"}, kNoDisplay},
        {{"-h"}, kNoDisplay},
        {{"--version"}, kNoDisplay},
        {{"-V"}, kNoDisplay},
        // With a display that works, still no window: the program ends by itself.
        {{"--help"}, With(kNoDisplay, {"QT_QPA_PLATFORM", "offscreen"})},
        {{"--version"}, With(kNoDisplay, {"QT_QPA_PLATFORM", "offscreen"})},
    };
    for (const Case& c : cases) {
        ChildOutcome o = RunChild(VELMORA_PROGRAM, c.args, c.env);
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        if (c.args[0] == "--version" || c.args[0] == "-V") {
            EXPECT_EQ(o.out, version);
        } else {
            EXPECT_EQ(o.out.rfind("Usage: velmora", 0), 0u) << o.out;
            EXPECT_NE(o.out.find("velmora-cli"), std::string::npos) << o.out;
            EXPECT_NE(o.out.find("--version"), std::string::npos) << o.out;
        }
    }
}

// A wrong command line is told as such, with or without a display, before any window.
TEST(Program, AWrongCommandLineIsAUsageErrorWithStatus2) {
    struct Case {
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x", "/tmp"}, "unknown option '-x'"},
        {{"/tmp", "/usr"}, "extra operand '/usr'"},
        {{"--version", "extra"}, "--version takes nothing else"},
        {{"--help", "/tmp"}, "--help takes nothing else"},
        {{"--names-from"}, "option '--names-from' needs a value"},
        {{"-style"}, "option '-style' needs a value"},
    };
    for (const Case& c : cases) {
        for (const auto& env : {kNoDisplay, With(kNoDisplay, {"QT_QPA_PLATFORM", "offscreen"})}) {
            ChildOutcome o = RunChild(VELMORA_PROGRAM, c.args, env);
            SCOPED_TRACE(c.args[0] + (env.size() > kNoDisplay.size() ? " (a display)" : ""));
            EXPECT_EQ(o.status, 2) << o.err;
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "velmora: " + c.problem + "\nTry 'velmora --help'.\n");
        }
    }
    // Qt's own options are Qt's.
    ChildOutcome o =
        RunChild(VELMORA_PROGRAM, {"-platform", "offscreen", "-reverse", "--version"}, kNoDisplay);
    EXPECT_EQ(o.status, 0) << o.err;
}

TEST(Program, WithoutADisplayItSaysSoInOneLineAndEndsWithStatus1) {
    struct Case {
        const char* name;
        std::vector<EnvChange> env;
        bool onlyLine;  // Qt's own warnings may come before the line when a plugin fails
    } cases[] = {
        {"no display set", kNoDisplay, true},
        {"an X display nobody answers", With(kNoDisplay, {"DISPLAY", DeadDisplay()}), false},
        {"a Wayland display only", With(kNoDisplay, {"WAYLAND_DISPLAY", "velmora-none"}), false},
        {"a platform plugin that does not exist",
         With(kNoDisplay, {"QT_QPA_PLATFORM", "velmora-none"}), false},
    };
    for (const Case& c : cases) {
        ChildOutcome o = RunChild(VELMORA_PROGRAM, {}, c.env);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(o.out, "");
        std::vector<std::string> err = Lines(o.err);
        ASSERT_FALSE(err.empty());
        if (c.onlyLine) {
            EXPECT_EQ(err.size(), 1u) << o.err;
        }
        EXPECT_EQ(err.back().rfind("velmora: ", 0), 0u) << o.err;
        EXPECT_NE(err.back().find("velmora-cli"), std::string::npos) << o.err;
        EXPECT_NE(err.back().back(), '.') << "no full stop after the message";
    }
}
