#pragma once
// velmora-cli as a user meets it: the built executable run as a process on a scratch tree, and
// what its lines say.

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "OrdinaryUser.h"
#include "TempDir.h"
#include "platform/Escape.h"
#include "platform/Utf.h"

namespace velmora::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Ж -> Zh, Щ -> Shch, y -> yy, ? -> "a/b" (no name can hold it); tags: a -> 4, b -> bbb.
inline constexpr const char* kTable =
    "[translate]\n"
    "f1046=Zh\n"
    "f1065=Shch\n"
    "f121=yy\n"
    "f63=a/b\n"
    "[mp3tag]\n"
    "f97=4\n"
    "f98=bbb\n";

inline const std::string ZHE = "\xD0\x96";
inline const std::string SHCHA = "\xD0\xA9";

struct Outcome {
    int status = -1;
    std::string out, err;
    std::vector<std::string> OutLines() const { return Lines(out); }
    std::vector<std::string> ErrLines() const { return Lines(err); }
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

enum class As { Self, Nobody };

// Runs `program` with `args`; standard output and standard error go to files (standard error to
// a pseudo-terminal when `terminal` is set, standard output to a pipe nobody reads when
// `closedOutput` is).
inline Outcome RunProcess(const std::string& program, const std::vector<std::string>& args,
                          As as = As::Self, bool terminal = false, bool closedOutput = false) {
    TempDir io;
    std::string out = io / "out", err = io / "err";
    if (as == As::Nobody) ::chmod(io.Path().c_str(), 0777);
    int master = -1, slave = -1;
    if (terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    // The build may lie where the unprivileged user cannot enter; it then runs a copy.
    const std::string path = as == As::Nobody ? test::ProgramForOrdinaryUser(program) : program;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (as == As::Nobody) {
            passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
                ::_exit(120);
        }
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (closedOutput) {
            int p[2];
            if (::pipe(p) != 0) ::_exit(123);
            ::close(p[0]);  // a reader that has gone away
            o = p[1];
        }
        int e = terminal ? slave : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int n = ::open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || n < 0) ::_exit(121);
        ::dup2(n, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        ::execv(path.c_str(), argv.data());
        ::_exit(122);
    }
    Outcome result;
    if (terminal) {
        ::close(slave);
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;  // EIO once the child has closed its side
            result.err.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(master);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
    result.out = ReadAll(out);
    if (!terminal) result.err = ReadAll(err);
    return result;
}

inline Outcome Cli(const std::vector<std::string>& args, As as = As::Self, bool terminal = false,
                   bool closedOutput = false) {
    return RunProcess(VELMORA_CLI, args, as, terminal, closedOutput);
}

// A scratch tree with a table beside it (outside the tree).
struct Tree {
    TempDir dir;
    std::string root = dir / "root";
    std::string table = dir.Write("tt.ini", kTable);

    Tree() { fs::create_directory(root); }
    std::string operator/(const std::string& rel) const { return root + "/" + rel; }
    void File(const std::string& rel, const std::string& content = "") const {
        std::ofstream(*this / rel, std::ios::binary) << content;
    }
    void Dir(const std::string& rel) const { fs::create_directories(*this / rel); }
    // Every path under the root, relative, sorted, each with its content or link target.
    std::vector<std::string> Listing() const {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it) {
            std::string entry = fs::relative(it->path(), root).string();
            if (it->is_symlink())
                entry += " -> " + fs::read_symlink(it->path()).string();
            else if (it->is_regular_file())
                entry += " = " + ReadAll(it->path());
            out.push_back(entry);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    Outcome Rename(std::vector<std::string> options, As as = As::Self) const {
        options.insert(options.begin(), {"rename", "--table", table});
        options.push_back(root);
        return Cli(options, as);
    }
    // Hands the whole scratch folder to the unprivileged user.
    bool GiveToNobody() const {
        passwd* nobody = ::getpwnam("nobody");
        if (!nobody) return false;
        for (auto& p : fs::recursive_directory_iterator(dir.Path()))
            if (::lchown(p.path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return false;
        return ::chown(dir.Path().c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
    }
};

inline bool IsUtf8(const std::string& text) {
    return Utf8ToUtf16(text).has_value();
}

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

inline std::vector<std::string> Split(const std::string& line, char sep = '\t') {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = line.find(sep, start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

inline std::string Unescape(const std::string& field) {
    std::optional<std::string> bytes = UnescapeBytes(field);
    EXPECT_TRUE(bytes) << field;
    return bytes.value_or("");
}

// The JSON object of one line of output.
inline Json ParseLine(const std::string& line) {
    Json json = Json::parse(line, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << line;
    return json;
}

// The keys of a JSON object in the order the line gives them.
inline std::vector<std::string> KeysOf(const std::string& line) {
    std::vector<std::string> keys;
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(line, nullptr, false);
    for (auto it = json.begin(); json.is_object() && it != json.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

}  // namespace velmora::test
