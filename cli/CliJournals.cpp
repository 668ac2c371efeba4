// velmora-cli journals: the journals the window keeps of its runs.

#include "cli/CliCommands.h"
#include "cli/CliText.h"
#include "core/JournalStore.h"
#include "platform/Escape.h"
#include "platform/Exceptions.h"

namespace velmora {

// Prints one tab-separated line per journal, with "-" where the start time or folder is not
// recorded. A journal that cannot be summarized gets a message on standard error instead, and the
// rest are still listed.
int RunJournals(const CliArgs&, CliConsole& console) {
    const std::string folder = JournalsFolder();
    bool unreadable = false;
    const std::vector<JournalFile> journals = ListJournals(folder);
    for (const JournalFile& file : journals) {
        try {
            const JournalSummary journal = SummarizeJournal(file);
            console.Line(EscapeBytes(file.Path) + "\t" +
                         (journal.Began ? LocalTimeText(*journal.Began) : "-") + "\t" +
                         (journal.Folder.empty() ? "-" : EscapeBytes(journal.Folder)) + "\t" +
                         std::to_string(journal.Renames) + "\t" +
                         std::to_string(journal.TagWrites) + "\t" +
                         (journal.Undone ? "undone" : "not undone"));
        } catch (const Exception&) {
            console.Message(ErrorText(std::current_exception()));
            unreadable = true;
        }
    }
    // Finish flushes standard output, so a failed write is known before the exit status is chosen.
    bool written = console.Finish();
    if (!written) console.Message("cannot write to standard output");
    // Goes to standard error, which leaves only journal lines on standard output.
    console.Message((journals.empty() ? "no journals in " : "journals in ") + EscapeBytes(folder) +
                    " (the window keeps those of its last " + std::to_string(kJournalsKept) +
                    " runs)");
    // Finding no journals still counts as success; one unreadable journal does not.
    return written && !unreadable ? kExitOk : kExitError;
}

}  // namespace velmora
