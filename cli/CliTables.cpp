// The tables that come with the program, and which table a run uses.

#include <cstring>
#include <string>

#include "cli/CliCommands.h"
#include "core/TableLocation.h"

namespace velmora {

std::string TableInUse(const std::string& path) {
    if (!path.empty()) return "Table in use: " + path;
    std::string looked;
    for (const std::string& candidate : TableCandidates(ProgramPlaces::Current()))
        looked += (looked.empty() ? "" : ", ") + candidate;
    return "No table found (looked for " + looked + "): every name stays as it is.";
}

std::string TableOpenError(const std::string& given, int error) {
    std::string text = "cannot open the table " + given + ": " + std::strerror(error);
    if (given.find('/') != std::string::npos) return text;
    std::string names;
    const std::vector<ShippedTable> tables = ShippedTables(ProgramPlaces::Current());
    for (std::size_t i = 0; i < tables.size(); ++i)
        names += (i == 0 ? "" : i + 1 == tables.size() ? " and " : ", ") + tables[i].Name;
    if (names.empty()) return text + "; no shipped tables are found (velmora-cli tables)";
    return text + "; the shipped tables are " + names +
           " (velmora-cli tables tells the convention of each)";
}

int RunTables(const CliArgs& args, CliConsole& console) {
    if (!args.Operands.empty()) {
        console.Message("velmora-cli tables: extra operand '" + args.Operands.front() +
                        "'\nTry 'velmora-cli tables --help'.");
        return kExitUsage;
    }
    ProgramPlaces places = ProgramPlaces::Current();
    std::vector<ShippedTable> tables = ShippedTables(places);
    for (const ShippedTable& t : tables) console.Line(t.Name + "\t" + t.Info);
    bool written = console.Finish();
    if (!written) console.Message("Cannot write to standard output.");
    if (tables.empty()) console.Message("No shipped tables found.");
    console.Message(TableInUse(FindTable(places)));
    return written ? kExitOk : kExitError;
}

}  // namespace velmora
