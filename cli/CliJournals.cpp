// velmora-cli journals: the journals the window keeps of its runs.

#include "cli/CliCommands.h"
#include "core/JournalStore.h"
#include "platform/Escape.h"
#include "platform/Exceptions.h"

namespace velmora {

// Prints one tab-separated line per journal in the store's folder. The try block sits inside the
// loop, so a journal that raises Exception loses only its own line: the others are still listed,
// and the exit status turns to kExitError.
int RunJournals(const CliArgs& args, CliConsole& console) {
    if (!args.Operands.empty()) {
        console.Message("velmora-cli journals: extra operand '" + args.Operands.front() +
                        "'\nTry 'velmora-cli journals --help'.");
        return kExitUsage;
    }
    const std::string folder = JournalsFolder();
    bool unreadable = false;
    const std::vector<JournalFile> journals = ListJournals(folder);
    for (const JournalFile& file : journals) {
        try {
            const JournalSummary journal = SummarizeJournal(file);
            // A dash fills in for an absent start time or folder, so that each line keeps its six
            // fields.
            console.Line(EscapeBytes(file.Path) + "\t" +
                         (journal.Began ? LocalTimeText(*journal.Began) : "-") + "\t" +
                         (journal.Folder.empty() ? "-" : EscapeBytes(journal.Folder)) + "\t" +
                         std::to_string(journal.Renames) + "\t" +
                         std::to_string(journal.TagWrites) + "\t" +
                         (journal.Undone ? "undone" : "not undone"));
        } catch (const Exception& e) {
            console.Error(EscapeBytes(e.Message()));
            unreadable = true;
        }
    }
    // Finish flushes standard output, so a failed write is known before the status is chosen.
    bool written = console.Finish();
    if (!written) console.Message("Cannot write to standard output.");
    // Goes to standard error, which leaves only journal lines in piped output, or none when the
    // folder is empty.
    console.Message((journals.empty() ? "No journals in " : "Journals in ") + EscapeBytes(folder) +
                    " (the window keeps those of its last " + std::to_string(kJournalsKept) +
                    " runs)");
    return written && !unreadable ? kExitOk : kExitError;
}

}  // namespace velmora
