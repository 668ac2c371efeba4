#pragma once
// Keeping a run's journal: the renames and tag writes of a run recorded from its events, each
// before it is made, so that the same code keeps the journal whichever program drives the run.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/JournalWriter.h"
#include "core/RenamingRun.h"
#include "core/TagTranslation.h"

namespace velmora {

// Observes a run (RenamingRun::Options) and its tag writes (TagOptions) for `journal`.
class JournalRecorder final : public RunObserver, public TagWriteObserver {
public:
    explicit JournalRecorder(JournalWriter& journal) : FJournal(journal) {}

    void BeforeRename(std::string_view path, std::string_view newName) override;
    void OnEntry(const EntryReport& entry) override;
    void BeforeId3v1Save(const std::string& FileName) override;
    void BeforeId3v2Write(const std::string& FileName, uint64_t OldInode, uint64_t NewInode,
                          const TUndoRecipe& Undo) override;

private:
    // The path of the file `name` of the current directory relative to the renamed directory,
    // under the name it bears now.
    std::string PathOf(const std::string& name) const;

    JournalWriter& FJournal;
    bool FRecorded = false;  // a rename was recorded for the entry reported next
    std::string FLastPath;   // the entry reported last: the file whose tags come next
};

}  // namespace velmora
