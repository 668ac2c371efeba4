#pragma once
// Where the program's files are on an installed system and in a build tree: the translation
// table the user may edit, the shipped tables and the three texts. No Qt, no shell.

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The folders the search looks at. Current() reads them from the environment and the running
// executable; tests build their own.
struct ProgramPlaces {
    std::string ExecutableDir;    // the running executable's folder
    std::string ConfigHome;       // $XDG_CONFIG_HOME, else ~/.config; empty when neither is known
    std::string SystemConfigDir;  // /etc/velmora, or <prefix>/etc/velmora: see InstalledPlaces
    std::string DataDir;          // <prefix>/share/velmora; empty outside an installed tree

    static ProgramPlaces Current();
    // SystemConfigDir and DataDir of a program in `executableDir`. In <prefix>/bin beside a
    // <prefix>/share/velmora it is installed: the GNU folders of that prefix, where /usr keeps
    // its configuration in /etc. Elsewhere (a build tree, a copied program): /etc/velmora and
    // no data folder.
    static ProgramPlaces Installed(const std::string& executableDir);
};

// The places tried for tt.ini, in order: the user's configuration folder, the system's, then
// beside the executable.
std::vector<std::string> TableCandidates(const ProgramPlaces& places);

// The first of TableCandidates that is a file that can be read; empty when none is. A
// candidate that exists but is a directory or cannot be read is passed over, and `passedOver`
// (when given) gets a line saying so and why.
std::string FindTable(const ProgramPlaces& places, std::vector<std::string>* passedOver = nullptr);

// The folders that may hold the shipped data, in order: beside the executable, then DataDir.
std::vector<std::string> DataDirectories(const ProgramPlaces& places);

// The folder of inf.txt, lic.txt and help.txt: the first data folder that holds inf.txt, else
// the executable's folder (so that a missing text is reported where a build would put it).
std::string TextDirectory(const ProgramPlaces& places);

struct ShippedTable {
    std::string Name;  // the file name without ".ini": what --table accepts
    std::string Path;
    std::string Info;  // its [translate] info= text
};

// The *.ini files in tables/ of the first data folder that has any, sorted by name.
std::vector<ShippedTable> ShippedTables(const ProgramPlaces& places);

// What --table VALUE names: a path when it holds a "/" (./uk is the file uk); otherwise the
// shipped table called VALUE (with or without ".ini") when there is one, even where a file of
// that name lies in the current folder; else the file VALUE.
std::string ResolveTable(const std::string& given, const ProgramPlaces& places);

}  // namespace velmora
