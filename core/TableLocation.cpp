/*
 * Works out where the program's table and data lie and picks the table to use. The places come
 * from the executable's directory and the user's environment; from them ordered lists of
 * candidates are made, in which an earlier place wins over a later one. The search for the user's
 * table and the lookup of a shipped table by name both walk such lists. The file system is asked
 * anew on each call, so an answer holds only for the moment it was given.
 */
#include "core/TableLocation.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/ExeDir.h"
#include "platform/IniFile.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

constexpr const char* kTableName = "tt.ini";

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    // getenv gives null for an unset variable, from which no string may be built; unset and empty
    // thus look the same to callers.
    return value ? value : "";
}

// Exists after following links, and is not a folder: a table the user linked in counts.
bool IsFileLike(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// DataDir stays empty unless the installed tree is found, and the functions below then leave it
// out.
ProgramPlaces ProgramPlaces::Installed(const std::string& executableDir) {
    ProgramPlaces p;
    p.ExecutableDir = executableDir;
    p.SystemConfigDir = "/etc/velmora";
    const std::string& exe = executableDir;
    // Worked out at run time, not built in, so that an installed tree works wherever it was
    // installed (cmake --install --prefix, DESTDIR, the package). A build's bin/ folder has no
    // share/velmora beside it.
    if (exe.size() >= 4 && exe.compare(exe.size() - 4, 4, "/bin") == 0) {
        std::string prefix = exe.substr(0, exe.size() - 4);
        if (IsDirectory(prefix + "/share/velmora")) {
            // "/opt/v/bin" gives "/opt/v/etc/velmora", while "/usr/bin" and "/bin" (an empty
            // prefix) keep "/etc/velmora".
            if (!prefix.empty() && prefix != "/usr") p.SystemConfigDir = prefix + "/etc/velmora";
            p.DataDir = prefix + "/share/velmora";
        }
    }
    return p;
}

ProgramPlaces ProgramPlaces::Current() {
    ProgramPlaces p = Installed(ExecutableDirectory());
    // By the XDG base directory rules a relative $XDG_CONFIG_HOME is invalid and ignored.
    std::string xdg = Env("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/') {
        p.ConfigHome = xdg;
    } else {
        std::string home = Env("HOME");
        // The password database stands in for a missing HOME. Its record may be overwritten by a
        // later call, so the directory is copied at once. If this fails too, ConfigHome stays
        // empty and the user's own place is not searched.
        if (home.empty())
            if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
        if (!home.empty()) p.ConfigHome = home + "/.config";
    }
    return p;
}

// The order is the precedence: the user's table, then the system's, then the one beside the
// executable.
std::vector<std::string> TableCandidates(const ProgramPlaces& places) {
    std::vector<std::string> out;
    if (!places.ConfigHome.empty()) out.push_back(places.ConfigHome + "/velmora/" + kTableName);
    if (!places.SystemConfigDir.empty()) out.push_back(places.SystemConfigDir + "/" + kTableName);
    out.push_back(places.ExecutableDir + "/" + kTableName);
    return out;
}

// Gives the first candidate that can be opened for reading, or an empty string if there is none.
// passedOver may be null; otherwise it gains one message for each candidate that exists but cannot
// serve.
std::string FindTable(const ProgramPlaces& places, std::vector<std::string>* passedOver) {
    for (const std::string& candidate : TableCandidates(places)) {
        std::string why;
        struct stat st {};
        // lstat looks at the link itself, so a link to nothing passes here and is reported by the
        // stat below instead of being skipped as absent.
        if (::lstat(candidate.c_str(), &st) != 0) continue;  // nothing there: the next place
        if (::stat(candidate.c_str(), &st) != 0) {
            why = std::strerror(errno);  // a link to nothing
        } else if (S_ISDIR(st.st_mode)) {
            if (passedOver)
                passedOver->push_back(candidate +
                                      " is a directory, not a table: the search goes on");
            // Skips the message at the end of the loop, as a directory has its own.
            continue;
        } else if (!S_ISREG(st.st_mode)) {
            // The file is opened only to learn whether it can be read. O_NONBLOCK keeps the call
            // from waiting should a FIFO have taken the path since stat.
            why = "not a regular file";
        } else if (UniqueFd fd(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)); !fd) {
            why = std::strerror(errno);
        } else {
            return candidate;
        }
        if (passedOver)
            passedOver->push_back("the table " + candidate + " cannot be read (" + why +
                                  "): the search goes on");
    }
    return {};
}

std::vector<std::string> DataDirectories(const ProgramPlaces& places) {
    std::vector<std::string> out{places.ExecutableDir};
    // Keeps one directory from being listed, and its tables from being read, twice.
    if (!places.DataDir.empty() && places.DataDir != places.ExecutableDir)
        out.push_back(places.DataDir);
    return out;
}

std::string TextDirectory(const ProgramPlaces& places) {
    for (const std::string& dir : DataDirectories(places))
        if (IsFileLike(dir + "/inf.txt")) return dir;
    // The fallback is given without inf.txt having been found there, so the result does not prove
    // that the file exists.
    return places.ExecutableDir;
}

std::vector<ShippedTable> ShippedTables(const ProgramPlaces& places) {
    namespace fs = std::filesystem;
    std::vector<ShippedTable> out;
    for (const std::string& dir : DataDirectories(places)) {
        std::string tables = dir + "/tables";
        if (!IsDirectory(tables)) continue;
        std::error_code ec;
        // With the error code, a directory that cannot be read ends the loop instead of throwing;
        // tables found until then are kept.
        for (fs::directory_iterator it(tables, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            // The length test turns away a file called just ".ini", whose table name would be
            // empty.
            if (name.size() <= 4 || !name.ends_with(".ini") || !IsFileLike(it->path().string()))
                continue;
            TIniFile ini(it->path().string());
            out.push_back({name.substr(0, name.size() - 4), it->path().string(),
                           ini.ReadString("translate", "info", "")});
        }
        // The first directory with a table supplies them all; a "tables" folder without one lets
        // the next directory be tried.
        if (!out.empty()) break;
    }
    // Directory iteration has no set order, so sorting keeps the list the same from call to call.
    std::sort(out.begin(), out.end(),
              [](const ShippedTable& a, const ShippedTable& b) { return a.Name < b.Name; });
    return out;
}

std::string ResolveTable(const std::string& given, const ProgramPlaces& places) {
    // A slash marks a path, which is taken as given. Otherwise "kk" and "kk.ini" both find the
    // shipped "kk.ini", and a name that matches no shipped table comes back unchanged, ending
    // included.
    if (given.find('/') != std::string::npos) return given;
    std::string name = given.ends_with(".ini") ? given.substr(0, given.size() - 4) : given;
    for (const ShippedTable& t : ShippedTables(places))
        if (t.Name == name) return t.Path;
    return given;
}

}  // namespace velmora
