// The tables that come with the program, and which table a run uses.

#include <string>

#include "cli/CliCommands.h"
#include "core/TableLocation.h"
#include "platform/Escape.h"

namespace velmora {

std::string TableInUse(const std::string& path) {
    if (!path.empty()) return "table in use: " + EscapeBytes(path);
    std::string looked;
    for (const std::string& candidate : TableCandidates(ProgramPlaces::Current()))
        looked += (looked.empty() ? "" : ", ") + EscapeBytes(candidate);
    return "no table found (looked for " + looked + "): every name stays as it is";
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
    return written ? kExitOk : kExitError;
}

}  // namespace velmora
