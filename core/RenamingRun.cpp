#include "core/RenamingRun.h"

#include <climits>
#include <unordered_set>
#include <vector>

#include "core/TranslationTable.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"

namespace velmora {

namespace {

// The byte form of a new name, or nothing when no entry can bear it.
std::optional<std::string> ValidName(std::u16string_view name) {
    std::optional<std::string> bytes = Utf16ToAnsi(name);
    if (!bytes || bytes->empty() || *bytes == "." || *bytes == ".." || bytes->size() > NAME_MAX ||
        bytes->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return std::nullopt;
    return bytes;
}

RenameResult ResultOf(Errno err) {
    switch (err) {
        case 0:
            return RenameResult::Renamed;
        case EEXIST:
        case ENOTEMPTY:
            return RenameResult::Taken;
        case ENAMETOOLONG:
        case EINVAL:
        case EILSEQ:
            return RenameResult::Invalid;
        default:
            return RenameResult::NotPermitted;
    }
}

}  // namespace

// One directory being walked: its whole listing, taken before any entry is touched.
struct RenamingRun::Frame {
    std::vector<DirEntry> Entries;
    std::size_t Next = 0;
    DirId Id;
    std::string Path;  // relative to the chosen directory, "" or ending in "/"
    // Dry run only: the names the directory would hold at this point of the run.
    std::unordered_set<std::string> Present;
};

RenamingRun::RenamingRun(TranslationTable* table, LogSink& log, Options options)
    : FTable(table), FLog(log), FOptions(std::move(options)) {}

std::u16string RenamingRun::NewNameOf(const std::string& name) {
    std::u16string wide = AnsiToUtf16(name);
    return FTable ? FTable->TranslateName(wide) : wide;
}

RenameResult RenamingRun::RenameEntry(const DirEntry& Entry, std::u16string_view NewName,
                                      std::string& bears) {
    bears = Entry.Name;
    std::optional<std::string> to = ValidName(NewName);
    if (!to) return RenameResult::Invalid;
    if (*to == Entry.Name) return RenameResult::Unchanged;
    if (FOptions.DryRun) {
        auto& present = FCurrent->Present;
        if (present.contains(*to)) return RenameResult::Taken;
        present.erase(Entry.Name);
        present.insert(*to);
        return RenameResult::Renamed;
    }
    if (FOptions.Observer) FOptions.Observer->BeforeRename(FCurrent->Path + Entry.Name, *to);
    RenameResult result = ResultOf(RenameNoReplace(Entry.Name, *to));
    if (result == RenameResult::Renamed) bears = std::move(*to);
    return result;
}

void RenamingRun::recurseDirectories(const std::string& Dir) {
    CurrentDirectoryGuard restore;
    std::vector<Frame> stack;

    // Enters `name` and lists it; a directory that cannot be entered is passed over.
    auto enter = [&](const std::string& name, std::string path) {
        DirId id;
        if (!EnterDirectory(name, id)) return;
        if (FOptions.Observer) FOptions.Observer->OnDirectory(path);
        Frame& f = stack.emplace_back();
        f.Id = id;
        f.Path = std::move(path);
        // A directory that cannot be listed contributes no entries.
        ListCurrentDirectory(f.Entries);
        if (FOptions.DryRun)
            for (const DirEntry& e : f.Entries) f.Present.insert(e.Name);
    };

    enter(Dir, "");
    while (!stack.empty()) {
        Frame& f = stack.back();
        FCurrent = &f;
        if (f.Next == f.Entries.size()) {
            stack.pop_back();
            FCurrent = nullptr;
            if (stack.empty()) break;
            // ".." must lead back to the folder the walk came from; if that folder was moved
            // away meanwhile, going on would walk a tree outside the chosen one.
            if (!LeaveDirectory(stack.back().Id))
                throw Exception("The folder " + Dir + "/" + stack.back().Path +
                                " was moved during the run");
            continue;
        }
        DirEntry entry = std::move(f.Entries[f.Next++]);
        std::u16string newName = NewNameOf(entry.Name);
        FLog.AppendLine("Renaming to: " + Utf16ToAnsiDisplay(newName));
        std::string bears;
        RenameResult result = RenameEntry(entry, newName, bears);
        if (FOptions.Observer)
            FOptions.Observer->OnEntry({f.Path + entry.Name, newName, entry.Type, result});
        if (entry.Type == EntryType::Directory) {
            enter(bears, f.Path + bears + "/");
        } else if (entry.Type == EntryType::Regular && FOptions.Tags) {
            FOptions.Tags(bears);
        }
    }
}

}  // namespace velmora
