/*
 * Keeps the journals of runs as files in one folder, where the file name alone tells when a run
 * began and whether it was undone. A new run gets its file from CreateJournalFile, and a
 * KeptJournal on that path records the run through its observers. To undo, LastRunToUndo looks at
 * the newest journal, and UndoRun replays one and then renames it as undone. Listing, numbering
 * and pruning all rest on PlaceOf, which reads the names back, so the form in which names are made
 * and the form it accepts must change together.
 */
#include "core/JournalStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/JournalReader.h"
#include "core/JournalRecorder.h"
#include "core/JournalWriter.h"
#include "core/Undo.h"
#include "platform/Exceptions.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

constexpr std::string_view kSuffix = ".journal";
constexpr std::string_view kUndoneSuffix = ".undone.journal";
constexpr std::size_t kStampSize = 16;  // 20261216T171029Z

// Where a journal's name puts it among the others: the time stamp, then the number of the run
// in that second (1 for none).
struct Place {
    // Fixed-width digits from year down to second, so comparing the text compares the times.
    std::string Stamp;
    unsigned Number = 1;
    bool Undone = false;
    // Numbers compare as numbers, so run 10 of a second comes after run 9, which comparing file
    // names as text would reverse. Undone takes no part: undoing a run does not move its journal.
    auto operator<=>(const Place& other) const {
        if (auto c = Stamp <=> other.Stamp; c != 0) return c;
        return Number <=> other.Number;
    }
};

bool IsStamp(std::string_view s) {
    // The size is tested first, which makes the fixed positions below valid to read.
    if (s.size() != kStampSize || s[8] != 'T' || s[15] != 'Z') return false;
    for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14})
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The place of a file named as a journal of the window; nothing for any other file.
std::optional<Place> PlaceOf(std::string_view name) {
    Place place;
    // The longer suffix must be tried first, since a name ending in ".undone.journal" ends in
    // ".journal" too.
    if (name.ends_with(kUndoneSuffix)) {
        place.Undone = true;
        name.remove_suffix(kUndoneSuffix.size());
    } else if (name.ends_with(kSuffix)) {
        name.remove_suffix(kSuffix.size());
    } else {
        return std::nullopt;
    }
    // Asking for 16 characters of a shorter name yields what there is, and IsStamp refuses it by
    // its size. Past this point the name has at least 16 characters, which substr(kStampSize)
    // needs in order not to throw.
    if (!IsStamp(name.substr(0, kStampSize))) return std::nullopt;
    place.Stamp = name.substr(0, kStampSize);
    std::string_view rest = name.substr(kStampSize);
    if (rest.empty()) return place;
    // Each number has one accepted spelling: "-2" and "-10" pass, while "-02" is refused here and
    // "-1" below, the first run of a second having no number. So
    // "20261216T171029Z-2.undone.journal" is run 2 of that second, undone.
    if (rest.size() < 2 || rest[0] != '-' || rest[1] == '0') return std::nullopt;
    rest.remove_prefix(1);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), place.Number);
    if (ec != std::errc() || end != rest.data() + rest.size() || place.Number < 2)
        return std::nullopt;
    return place;
}

// The stamp is in UTC, so the order of names is not disturbed by the user's time zone or by
// daylight saving time.
std::string Stamp(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// $HOME wins over the user database. Only an absolute path is accepted from either; an empty
// result means that no home is known.
std::string Home() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
        return pw->pw_dir;
    return {};
}

// Makes `path` and the folders above it that are missing, each one only the user may enter.
void MakeFolders(const std::string& path) {
    // The recursion goes up until it meets something that exists, then makes the missing folders
    // on its way back down. An existing path that is not a folder is an error.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw Exception("Cannot make the folder " + path + ": " + std::strerror(ENOTDIR));
        return;
    }
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) MakeFolders(path.substr(0, slash));
    // Another process may make the folder between the stat and this call, so finding it there is
    // no failure.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw Exception("Cannot make the folder " + path + ": " + std::strerror(errno));
}

}  // namespace

// With $XDG_STATE_HOME unset and a home of /home/u this is /home/u/.local/state/velmora/journals.
// It is empty when no home is known, which CreateJournalFile reports as an error. Nothing is
// created here.
std::string JournalsFolder() {
    // By the XDG base directory rules a relative $XDG_STATE_HOME is invalid and ignored.
    std::string state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
        state = xdg;
    else if (std::string home = Home(); !home.empty())
        state = home + "/.local/state";
    else
        return {};
    return state + "/velmora/journals";
}

// Oldest run first, which PruneJournals and LastRunToUndo rely on. A folder that cannot be opened,
// such as one not made yet, gives an empty list because the iterator reports through `ec`.
std::vector<JournalFile> ListJournals(const std::string& folder) {
    std::vector<std::pair<Place, std::string>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        std::optional<Place> place = PlaceOf(name);
        if (place && entry.is_regular_file(ec)) found.emplace_back(*place, entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<JournalFile> journals;
    for (auto& [place, path] : found) journals.push_back({std::move(path), place.Undone});
    return journals;
}

std::string CreateJournalFile(const std::string& folder, int64_t began) {
    if (folder.empty()) throw Exception("No folder for the journal: no home folder is known");
    MakeFolders(folder);
    const std::string stamp = Stamp(began);
    // The number of a second run in the same second comes after those of the runs before it,
    // undone ones included.
    unsigned number = 1;
    // With "S.undone.journal" and "S-2.journal" present for the stamp S, the new run becomes
    // number 3. Taking the free name "S.journal" instead would sort it before run 2.
    for (const JournalFile& journal : ListJournals(folder)) {
        std::optional<Place> place =
            PlaceOf(std::filesystem::path(journal.Path).filename().string());
        if (place && place->Stamp == stamp) number = std::max(number, place->Number + 1);
    }
    // O_EXCL lets the open succeed only for a file that did not exist, so when another process
    // takes the name first, the next number is tried. The file is left empty and closed; the
    // caller gets its path.
    for (;; ++number) {
        const std::string path =
            folder + "/" + stamp +
            (number > 1 ? std::string("-").append(std::to_string(number)) : std::string()) +
            std::string(kSuffix);
        UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) return path;
        if (errno != EEXIST)
            throw Exception("Cannot open the journal " + path + ": " + std::strerror(errno));
    }
}

void PruneJournals(const std::string& folder, std::size_t keep) {
    std::vector<JournalFile> journals = ListJournals(folder);
    // Without this return the unsigned subtraction below would wrap round. With 12 journals and 10
    // to keep, the two at the front, the oldest, are deleted; undone ones count like the others.
    if (journals.size() <= keep) return;
    for (std::size_t i = 0; i < journals.size() - keep; ++i) ::unlink(journals[i].Path.c_str());
}

std::string LocalTimeText(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Turns "S.journal" into "S.undone.journal" and returns the new path. A path already marked, or
// one without the suffix, is returned as it is and its file is left alone. RENAME_NOREPLACE makes
// an existing file of the new name an error instead of overwriting it.
std::string MarkUndone(const std::string& path) {
    std::string_view base = path;
    if (!base.ends_with(kSuffix) || base.ends_with(kUndoneSuffix)) return path;
    base.remove_suffix(kSuffix.size());
    std::string undone = std::string(base) + std::string(kUndoneSuffix);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, undone.c_str(), RENAME_NOREPLACE) != 0)
        throw Exception("Cannot rename the journal " + path + ": " + std::strerror(errno));
    return undone;
}

JournalSummary SummarizeJournal(const JournalFile& file) {
    const Journal journal = ReadJournal(file.Path);
    JournalSummary summary{
        file.Path,          file.Undone, journal.Folder, journal.Began, journal.Renames.size(),
        journal.Tags.size()};
    // Playlist writes are among the journal's tags and so already in the total above; this counts
    // them separately as well.
    for (const JournalTag& tag : journal.Tags)
        if (tag.Kind == JournalKind::Playlist) ++summary.PlaylistWrites;
    return summary;
}

// Only the newest journal is considered: once it is undone, older runs are not offered. A journal
// that cannot be read, records no folder or holds no change also gives nothing rather than an
// error.
std::optional<JournalSummary> LastRunToUndo(const std::string& folder) {
    const std::vector<JournalFile> journals = ListJournals(folder);
    if (journals.empty() || journals.back().Undone) return std::nullopt;
    try {
        JournalSummary last = SummarizeJournal(journals.back());
        if (last.Folder.empty() || last.Renames + last.TagWrites == 0) return std::nullopt;
        return last;
    } catch (const Exception&) {
        return std::nullopt;
    }
}

// `counts` is filled in whether the undo finishes or throws, so the caller can report what was
// done before an error. The journal is marked, and `undonePath` set, only after UndoAll returns;
// after an exception from it the journal keeps its name.
void UndoRun(const std::string& path, UndoObserver& observer, UndoCounts& counts,
             std::string& undonePath) {
    const Journal journal = ReadJournal(path);
    if (journal.Folder.empty())
        throw Exception("The journal " + path + " does not record the folder of its run");
    Undoer undoer(journal.Folder, journal);
    try {
        undoer.UndoAll(observer);
    } catch (...) {
        counts = undoer.Counts();
        throw;
    }
    counts = undoer.Counts();
    undonePath = MarkUndone(path);
}

// Writer must stay declared before Recorder, which holds a reference to it: members are built in
// this order and destroyed in reverse.
struct KeptJournal::Impl {
    JournalWriter Writer;
    JournalRecorder Recorder{Writer};
    Impl(const std::string& path, const std::string& folder, int64_t began, int64_t sync)
        : Writer(path, JournalRun{folder, began, sync}) {}
};

KeptJournal::KeptJournal(const std::string& path, const std::string& folder, int64_t began,
                         int64_t syncIntervalMs)
    : FImpl(std::make_unique<Impl>(path, folder, began, syncIntervalMs)) {}
// Defined here, where Impl is complete, because destroying the unique_ptr needs the whole type.
KeptJournal::~KeptJournal() = default;

// Both observers are the same recorder, so renames and tag writes go to one journal in the order
// they are announced. The references last only as long as the KeptJournal.
RunObserver& KeptJournal::Observer() {
    return FImpl->Recorder;
}
TagWriteObserver& KeptJournal::TagObserver() {
    return FImpl->Recorder;
}
FileId KeptJournal::Identity() const {
    return FImpl->Writer.Identity();
}

}  // namespace velmora
