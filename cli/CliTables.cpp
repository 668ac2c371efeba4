// The tables that come with the program, and which table a run uses.

#include <cstring>
#include <string>

#include "cli/CliCommands.h"
#include "core/TableLocation.h"
#include "platform/Escape.h"

namespace velmora {

// Puts into words which table a run uses, why a table could not be opened, and which tables are
// shipped. An empty path stands for no table found, and only then are the places looked in listed.
// RunTables hands FindTable's result straight to TableInUse, so both rely on that convention.
std::string TableInUse(const std::string& path) {
    if (!path.empty()) return "table in use: " + EscapeBytes(path);
    std::string looked;
    for (const std::string& candidate : TableCandidates(ProgramPlaces::Current()))
        looked += (looked.empty() ? "" : ", ") + EscapeBytes(candidate);
    return "no table found (looked for " + looked + "): every name stays as it is";
}

std::string TableOpenError(const std::string& given, int error) {
    std::string text = "cannot open the table ";
    ((text += EscapeBytes(given)) += ": ") += std::strerror(error);
    // A slash marks a path, so only a bare name gets the shipped names as a hint.
    if (given.find('/') != std::string::npos) return text;
    std::string names;
    const std::vector<ShippedTable> tables = ShippedTables(ProgramPlaces::Current());
    // Tables A, B and C read "A, B and C"; a single one reads just "A".
    for (std::size_t i = 0; i < tables.size(); ++i)
        names += (i == 0 ? "" : i + 1 == tables.size() ? " and " : ", ") + tables[i].Name;
    if (names.empty()) return text + "; no shipped tables are found (velmora-cli tables)";
    return text + "; the shipped tables are " + names +
           " (velmora-cli tables tells the convention of each)";
}

int RunTables(const CliArgs&, CliConsole& console) {
    ProgramPlaces places = ProgramPlaces::Current();
    std::vector<ShippedTable> tables = ShippedTables(places);
    for (const ShippedTable& t : tables) console.Line(t.Name + "\t" + t.Info);
    bool written = console.Finish();
    if (!written) console.Message("cannot write to standard output");
    if (tables.empty()) console.Message("no shipped tables found");
    const std::string table = FindTable(places);
    if (table.empty())
        console.Warning(TableInUse(table));
    else
        console.Message(TableInUse(table));
    // Only a failed write changes the exit status; finding no tables still returns kExitOk.
    return written ? kExitOk : kExitError;
}

}  // namespace velmora
