#include "core/JournalRecorder.h"

#include <sys/stat.h>

#include <array>

#include "core/Journal.h"
#include "id3v1/mp3Tag.h"
#include "platform/Exceptions.h"
#include "platform/Streams.h"

namespace velmora {

void JournalRecorder::BeforeRename(std::string_view path, std::string_view newName) {
    // The walk's current directory is the entry's directory.
    auto [parent, name] = SplitPath(path);
    struct stat st {};
    if (::lstat(std::string(name).c_str(), &st) != 0) st.st_ino = 0;
    FJournal.Rename(path, std::string(parent) + std::string(newName), st.st_ino);
    FRecorded = true;
}

void JournalRecorder::OnEntry(const EntryReport& entry) {
    FLastPath = entry.Path;
    if (FRecorded && entry.Result != RenameResult::Renamed) FJournal.Failed();
    FRecorded = false;
}

void JournalRecorder::BeforeId3v1Save(const std::string& FileName) {
    // The block as the file holds it now, read as the ID3v1 component reads it: the save that
    // follows raises what an open or a read here cannot do.
    std::array<uint8_t, Tmp3Tag::BlockSize> block{};
    struct stat status {};
    try {
        TFileStream file(FileName, TFileStream::Mode::Read);
        status = file.StatusAtOpen();
        if (file.SizeAtOpen() < Tmp3Tag::BlockSize) return;
        ReadAt(file.Handle(), static_cast<uint64_t>(file.SizeAtOpen() - Tmp3Tag::BlockSize), block);
    } catch (const EStreamError&) {
        return;
    }
    FJournal.Id3v1(PathOf(FileName), status.st_ino, static_cast<uint64_t>(status.st_size),
                   std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
}

void JournalRecorder::BeforeId3v2Write(const std::string& FileName, uint64_t OldInode,
                                       uint64_t NewInode, const TUndoRecipe& Undo) {
    FJournal.Id3v2(PathOf(FileName), OldInode, NewInode, Undo);
}

std::string JournalRecorder::PathOf(const std::string& name) const {
    return std::string(SplitPath(FLastPath).first) + name;
}

}  // namespace velmora
