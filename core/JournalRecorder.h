#pragma once
// Keeping a run's journal: the renames, tag writes and playlist writes of a run recorded from its
// events, each before it is made, so that the same code keeps the journal whichever program drives
// the run.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string_view>

#include "core/JournalWriter.h"
#include "core/RunEvents.h"
#include "core/TagTranslation.h"

namespace velmora {

// Observes a run (RenamingRun::Options::Observers) and the tag writes of its files
// (TagOptions::Observer, with TagOptions::Path the file's path in the run) for `journal`.
class JournalRecorder final : public RunObserver, public TagWriteObserver {
public:
    explicit JournalRecorder(JournalWriter& journal) : FJournal(journal) {}

    void BeforeRename(const RunEntry& entry, std::string_view newName) override;
    void OnEntry(const EntryReport& entry) override;
    void BeforeId3v1Save(std::string_view Path, const TFileStream& File,
                         std::span<const uint8_t> NewBlock) override;
    void BeforeId3v2Write(std::string_view Path, uint64_t OldInode, uint64_t NewInode,
                          const TUndoRecipe& Undo) override;
    void BeforeFormatWrite(std::string_view Path, uint64_t OldInode, uint64_t NewInode,
                           const TUndoRecipe& Undo) override;
    void BeforePlaylistWrite(const RunEntry& file, uint64_t OldInode, uint64_t NewInode,
                             const TUndoRecipe& Undo) override;

private:
    JournalWriter& FJournal;
    bool FRecorded = false;             // a rename was recorded for the entry reported next
    std::map<dev_t, bool> FInodesLast;  // per file system met
};

}  // namespace velmora
