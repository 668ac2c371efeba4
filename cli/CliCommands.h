#pragma once
// The commands of velmora-cli. Each takes its parsed command line (usage checked by the caller)
// and returns the process's exit status.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/CliArgs.h"
#include "cli/CliConsole.h"

namespace velmora {

class TranslationTable;

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;   // an error ended the command
inline constexpr int kExitUsage = 2;   // the command line was wrong
inline constexpr int kExitNotAll = 3;  // done, but some entries were not renamed or restored

// The table a command uses: the file or shipped table --table names, else the first tt.ini
// the search finds (empty when there is none).
std::string TablePath(const CliArgs& args);
// Raises Exception when --table names a file that cannot be read, saying why (TableOpenError).
// The table the search finds may be missing (every name then stays), as in the window.
void CheckTable(const CliArgs& args);
// Why the table --table `given` cannot be opened: the system's reason for the error number
// `error`, and for a name (no "/") the names of the shipped tables.
std::string TableOpenError(const std::string& given, int error);
// "table in use: PATH", or where none was found, the places looked at (a warning's text).
std::string TableInUse(const std::string& path);
// Raises Exception when `path` names a directory.
void CheckIsFile(const std::string& path);
// Warns of the places the search passed over, of a table that is missing, and of what the table
// holds that cannot be used (TableWarnings); with --verbose names the table in use.
void WarnOfTable(const CliArgs& args, TranslationTable& table, CliConsole& console);
// The value of --offset: a decimal integer that 32 bits hold, signed or unsigned (the reader
// takes its low 32 bits, so -1 stands for 4294967295).
std::optional<int64_t> ParseOffset(const std::string& text);

int RunRename(const CliArgs& args, CliConsole& console);  // --tags --dry-run --table --journal DIR
int RunUndo(const CliArgs& args, CliConsole& console);    // JOURNAL [DIR]
int RunJournals(const CliArgs& args, CliConsole& console);  // (none)
int RunTag(const CliArgs& args, CliConsole& console);       // --table FILE...
int RunId3v1(const CliArgs& args, CliConsole& console);     // FILE...
int RunTags(const CliArgs& args, CliConsole& console);      // FILE...
int RunTables(const CliArgs& args, CliConsole& console);    // (none)
int RunId3v2(const CliArgs& args, CliConsole& console);     // --offset N --payload FILE...

}  // namespace velmora
