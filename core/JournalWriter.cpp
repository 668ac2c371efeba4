/*
 * Turns each change a run is about to make into one tab-separated text line appended to the
 * journal. Each record method splits its path, has DeclareDirs number the directory, puts any new
 * "dir" lines ahead of its own line in one string, and hands that to Append. Append writes it and
 * decides whether to flush at once. The directory numbers live in memory for the life of the
 * writer, so records must be made in the order of the changes. A failed write or flush raises an
 * exception, which must stop the change it announces.
 */
#include "core/JournalWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>

#include "core/Journal.h"
#include "platform/Escape.h"
#include "platform/Exceptions.h"

namespace velmora {

namespace {

// Literal bytes as pieces: runs of zero bytes (padding) by their length, the rest in hex.
void AppendLiteral(std::string& out, const std::vector<uint8_t>& bytes) {
    // Shorter runs of zeros stay in the hex, so that a few stray zero bytes don't split it into
    // many pieces. With 41, ten zeros and 42, the text is "x41 z10 x42".
    constexpr std::size_t kLeastRun = 8;
    std::size_t i = 0;
    std::string hex;
    auto flush = [&] {
        if (hex.empty()) return;
        out += (out.empty() ? "x" : " x") + hex;
        hex.clear();
    };
    while (i < bytes.size()) {
        std::size_t run = 0;
        while (i + run < bytes.size() && bytes[i + run] == 0) ++run;
        // The second case is a literal made only of a few zeros: three of them give "z3" instead
        // of "x000000". After other bytes, as in 41 00 00, a short run joins their hex.
        if (run >= kLeastRun || (run > 0 && i + run == bytes.size() && hex.empty())) {
            flush();
            out += (out.empty() ? "z" : " z") + std::to_string(run);
            i += run;
            continue;
        }
        const std::size_t literal = std::max<std::size_t>(run, 1);
        AppendHex(hex, std::span(bytes).subspan(i, literal));
        i += literal;
    }
    flush();
}

std::string EncodePieces(const TUndoRecipe& undo) {
    std::string out;
    for (const TUndoPiece& piece : undo.Pieces) {
        // A copied piece is its offset and length: offset 128, length 4096 gives "c128+4096".
        // Pieces are parted by spaces, so the whole recipe stays one field of the tab-separated
        // record.
        if (piece.Copy) {
            out += (out.empty() ? "c" : " c") + std::to_string(piece.Offset) + "+" +
                   std::to_string(piece.Length);
        } else {
            AppendLiteral(out, piece.Bytes);
        }
    }
    return out;
}

}  // namespace

JournalWriter::JournalWriter(std::string fileName, const JournalRun& run)
    : FFileName(std::move(fileName)), FSyncInterval(run.SyncIntervalMs * 1'000'000) {
    // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link, and O_APPEND
    // puts each write at the end of the file.
    FFd.Reset(
        ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!FFd) throw Exception("Cannot open the journal " + FFileName + ": " + std::strerror(errno));
    struct stat st {};
    // Checks the opened descriptor, not the path, so the file tested is the one written even if
    // the name is changed meanwhile.
    if (::fstat(FFd.Get(), &st) != 0)
        throw Exception("Cannot open the journal " + FFileName + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode) || st.st_size != 0)
        throw Exception("The journal " + FFileName + " is not a new, empty file");
    FIdentity = {st.st_dev, st.st_ino};
    std::string head = std::string(kJournalHeader4) + "\n";
    if (!run.Folder.empty()) head += "folder\t" + EscapeBytes(run.Folder) + "\n";
    if (run.Began) head += "began\t" + std::to_string(*run.Began) + "\n";
    Append(head);
}

JournalWriter::~JournalWriter() {
    if (FFd && FUnsynced) ::fdatasync(FFd.Get());
}

// `parent` must be empty or end in a slash, since the loop steps past one after each name. Numbers
// start at 1; 0 stands for the renamed directory itself. After "a/b/" (a is 1, b is 2), "a/c/"
// keeps a, declares c as 3 under 1, and returns 3; a later "a/b/" finds 2 again and adds no line.
uint64_t JournalWriter::DeclareDirs(std::string_view parent, std::string& text) {
    // The walk goes depth first, so the directories of one record and the next share most of
    // their way down: only those not declared on the way to the last record get a line.
    std::size_t level = 0;
    for (std::string_view rest = parent; !rest.empty(); ++level) {
        std::size_t slash = rest.find('/');
        std::string_view name = rest.substr(0, slash);
        rest.remove_prefix(slash + 1);
        if (level < FChain.size() && FChain[level].first == name) continue;
        // From the first name that differs, the deeper entries belong to another branch and must
        // go, or the next level could match a name under the wrong parent.
        FChain.resize(level);
        const uint64_t above = level == 0 ? 0 : FChain[level - 1].second;
        // A directory declared before keeps its number (records made after the walk, of cue
        // sheets and playlists, come back to directories the walk left).
        auto [known, added] = FDeclared.try_emplace({above, std::string(name)}, FNextDir);
        if (added) {
            ++FNextDir;
            text += "dir\t" + std::to_string(known->second) + "\t" + std::to_string(above) + "\t" +
                    EscapeBytes(name) + "\n";
        }
        FChain.emplace_back(std::string(name), known->second);
    }
    // Going up from "a/b/" to "a/" matches a and leaves b in the chain; without this cut the
    // number of b would be returned.
    FChain.resize(level);
    return FChain.empty() ? 0 : FChain.back().second;
}

void JournalWriter::Rename(std::string_view oldPath, std::string_view newPath, uint64_t inode,
                           const std::optional<TEntryPrint>& print) {
    // The directory is taken from the new path alone, so the old path adds just its last name.
    auto [parent, newName] = SplitPath(newPath);
    std::string_view oldName = SplitPath(oldPath).second;
    std::string text;
    const uint64_t dir = DeclareDirs(parent, text);
    text += "rename\t" + std::to_string(inode) + "\t" + std::to_string(dir) + "\t" +
            EscapeBytes(oldName) + "\t" + EscapeBytes(newName);
    if (print)
        text += std::string("\t") + print->Kind + "\t" + std::to_string(print->Size) + "\t" +
                std::to_string(print->Crc);
    text += "\n";
    Append(text, true);
}

void JournalWriter::Failed() {
    // The line carries no fields and refers to the rename before it, so it must be appended before
    // any other record.
    Append("failed\n", true);
}

void JournalWriter::Id3v1(std::string_view path, uint64_t inode, uint64_t fileSize,
                          std::string_view oldBlock, std::string_view newBlock) {
    auto [parent, name] = SplitPath(path);
    std::string text;
    const uint64_t dir = DeclareDirs(parent, text);
    text += "id3v1\t" + std::to_string(inode) + "\t" + std::to_string(fileSize) + "\t" +
            std::to_string(dir) + "\t" + EscapeBytes(name) + "\t" + ToHex(oldBlock) +
            (newBlock.empty() ? std::string() : std::string("\t").append(ToHex(newBlock))) + "\n";
    // Without `mayWait` the flush happens before this returns, and it also takes to the disk any
    // rename records still waiting.
    Append(text);
}

void JournalWriter::Id3v2(std::string_view path, uint64_t oldInode, uint64_t newInode,
                          const TUndoRecipe& undo) {
    auto [parent, name] = SplitPath(path);
    std::string text;
    const uint64_t dir = DeclareDirs(parent, text);
    text += "id3v2\t" + std::to_string(oldInode) + "\t" + std::to_string(newInode) + "\t" +
            std::to_string(dir) + "\t" + EscapeBytes(name) + "\t" + std::to_string(undo.NewSize) +
            "\t" + std::to_string(undo.NewCrc) + "\t" + std::to_string(undo.OldSize) + "\t" +
            std::to_string(undo.OldCrc) + "\t" + EncodePieces(undo) + "\n";
    Append(text);
}

void JournalWriter::Region(std::string_view path, uint64_t oldInode, uint64_t newInode,
                           const TUndoRecipe& undo) {
    RegionRecord("region", path, oldInode, newInode, undo);
}

void JournalWriter::Playlist(std::string_view path, uint64_t oldInode, uint64_t newInode,
                             const TUndoRecipe& undo) {
    RegionRecord("playlist", path, oldInode, newInode, undo);
}

// Unlike an id3v2 record, this one holds the region's start, placed before the sizes and
// checksums.
void JournalWriter::RegionRecord(std::string_view kind, std::string_view path, uint64_t oldInode,
                                 uint64_t newInode, const TUndoRecipe& undo) {
    auto [parent, name] = SplitPath(path);
    std::string text;
    const uint64_t dir = DeclareDirs(parent, text);
    (text += kind) += "\t";
    text += std::to_string(oldInode) + "\t" + std::to_string(newInode) + "\t" +
            std::to_string(dir) + "\t" + EscapeBytes(name) + "\t" + std::to_string(undo.Start) +
            "\t" + std::to_string(undo.NewSize) + "\t" + std::to_string(undo.NewCrc) + "\t" +
            std::to_string(undo.OldSize) + "\t" + std::to_string(undo.OldCrc) + "\t" +
            EncodePieces(undo) + "\n";
    Append(text);
}

void JournalWriter::Append(const std::string& text, bool mayWait) {
    std::string_view rest = text;
    while (!rest.empty()) {
        // A write may take only part of the text, so the loop goes on with the rest.
        ssize_t n = ::write(FFd.Get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so it is reported as a full disk instead of looping
        // forever.
        if (n <= 0)
            throw Exception("Cannot write the journal " + FFileName + ": " +
                            std::strerror(n < 0 ? errno : ENOSPC));
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // With an interval of 1000 ms, a rename 400 ms after the last flush waits, and one at 1000 ms
    // flushes. An interval of 0 flushes every record.
    if (mayWait && FSyncInterval > 0 && now - FLastSync < FSyncInterval) {
        FUnsynced = true;
        return;
    }
    if (::fdatasync(FFd.Get()) != 0)
        throw Exception("Cannot write the journal " + FFileName + ": " + std::strerror(errno));
    FLastSync = now;
    FUnsynced = false;
}

}  // namespace velmora
