#include "core/JournalRecorder.h"

#include <fcntl.h>

#include <array>
#include <optional>
#include <string>

#include "core/Journal.h"
#include "id3v1/mp3Tag.h"
#include "platform/EntryPrint.h"
#include "platform/Exceptions.h"
#include "platform/FileSystem.h"
#include "platform/Streams.h"
#include "platform/UniqueFd.h"

namespace velmora {

void JournalRecorder::BeforeRename(const RunEntry& entry, std::string_view newName) {
    // Where inode numbers do not last, an undo finds the entry by its name and print: the
    // current directory is the entry's (asked once per file system).
    auto known = FInodesLast.find(entry.Id.Dev);
    if (known == FInodesLast.end()) {
        UniqueFd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        known = FInodesLast.emplace(entry.Id.Dev, !here || InodesLast(here.Get())).first;
    }
    std::optional<TEntryPrint> print;
    if (!known->second) print = PrintOf(std::string(entry.Name));
    FJournal.Rename(entry.Path, std::string(SplitPath(entry.Path).first) + std::string(newName),
                    static_cast<uint64_t>(entry.Id.Ino), print);
    FRecorded = true;
}

void JournalRecorder::OnEntry(const EntryReport& entry) {
    if (FRecorded && entry.Result != RenameResult::Renamed) FJournal.Failed();
    FRecorded = false;
}

void JournalRecorder::BeforeId3v1Save(std::string_view Path, const TFileStream& File,
                                      std::span<const uint8_t> NewBlock) {
    // The block the save overwrites, as the file held it when its tags were read: the save
    // writes nothing into a file changed since. Where it cannot be read, the save that follows
    // raises the error.
    const int64_t size = File.SizeAtOpen();
    if (size < Tmp3Tag::BlockSize) return;
    std::array<uint8_t, Tmp3Tag::BlockSize> block{};
    try {
        ReadAt(File.Handle(), static_cast<uint64_t>(size - Tmp3Tag::BlockSize), block);
    } catch (const EReadError&) {
        return;
    }
    FJournal.Id3v1(
        Path, static_cast<uint64_t>(File.StatusAtOpen().st_ino), static_cast<uint64_t>(size),
        std::string_view(reinterpret_cast<const char*>(block.data()), block.size()),
        std::string_view(reinterpret_cast<const char*>(NewBlock.data()), NewBlock.size()));
}

void JournalRecorder::BeforeId3v2Write(std::string_view Path, uint64_t OldInode, uint64_t NewInode,
                                       const TUndoRecipe& Undo) {
    FJournal.Id3v2(Path, OldInode, NewInode, Undo);
}

void JournalRecorder::BeforeFormatWrite(std::string_view Path, uint64_t OldInode, uint64_t NewInode,
                                        const TUndoRecipe& Undo) {
    FJournal.Region(Path, OldInode, NewInode, Undo);
}

void JournalRecorder::BeforePlaylistWrite(const RunEntry& file, uint64_t OldInode,
                                          uint64_t NewInode, const TUndoRecipe& Undo) {
    FJournal.Playlist(file.Path, OldInode, NewInode, Undo);
}

}  // namespace velmora
