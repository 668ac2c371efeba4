#pragma once
// Runs a program as a child process with a changed environment and collects what it said.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"

namespace velmora::test {

struct ChildOutcome {
    int status = -1;  // the exit status, or 200 + the signal that ended the child
    std::string out, err;
};

// An environment change: a value to set, or nothing to unset the variable.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// Runs `program` with `args` and `env` applied, standard input from /dev/null. A child that runs
// longer than `limitSeconds` is ended by SIGALRM (status 214), so a hang fails instead of blocking.
inline ChildOutcome RunChild(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<EnvChange>& env, unsigned limitSeconds = 60) {
    TempDir io;
    std::string out = io / "out", err = io / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [name, value] : env) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        int n = ::open("/dev/null", O_RDONLY);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (n < 0 || o < 0 || e < 0) ::_exit(121);
        ::dup2(n, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::alarm(limitSeconds);  // survives the exec
        ::execv(program.c_str(), argv.data());
        ::_exit(122);
    }
    ChildOutcome result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
    result.out = ReadAll(out);
    result.err = ReadAll(err);
    return result;
}

}  // namespace velmora::test
