// One pair for an INI file (TIniFile) and its parsed content (IniData), which TIniFile keeps.
#include "IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "UniqueFd.h"

namespace velmora {

namespace {

constexpr int64_t kRacySeconds = 2;
// How long after its last change a file may still be in the middle of being written.
constexpr int64_t kSettleNanoseconds = 30'000'000;

using Errno = int;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// The value as read from what follows "="; `cut` tells whether it was longer than the limit.
std::string Value(std::string_view raw, bool* cut = nullptr) {
    std::string_view v = Trim(raw);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    // A value is text: it ends at a zero byte, as a C string would.
    if (auto nul = v.find('\0'); nul != std::string_view::npos) v = v.substr(0, nul);
    if (cut) *cut = v.size() > TIniFile::kMaxValueLength;
    if (v.size() > TIniFile::kMaxValueLength) v = v.substr(0, TIniFile::kMaxValueLength);
    return std::string(v);
}

// Calls `onSection(number, name)` for each line that opens a section (its name trimmed, as
// written) and `onKey(number, key, rest)` for each other line with "=" (the key trimmed, as
// written; what follows "=" untouched), in order.
template <class OnSection, class OnKey>
void WalkLines(std::string_view text, OnSection&& onSection, OnKey&& onKey) {
    // Editors on Linux may put a UTF-8 byte-order mark before the first section.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    for (std::size_t number = 1; !text.empty(); ++number) {
        std::size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
        }
        std::string_view t = Trim(line);
        if (t.starts_with('[')) {
            std::size_t close = t.find(']');
            onSection(number,
                      Trim(t.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                       : close - 1)));
            continue;
        }
        std::size_t eq = t.find('=');
        if (eq != std::string_view::npos) onKey(number, Trim(t.substr(0, eq)), t.substr(eq + 1));
    }
}

TIniFile::FileState IdentityOf(const struct stat& st) {
    return {true,
            st.st_dev,
            st.st_ino,
            st.st_size,
            st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
}

enum class ReadResult { Read, Unreadable, Unstable };

// The whole file as it stood during one read: the same file, of the same size and times, before
// and after, and as many bytes as it holds. `errorText` says why it could not be read.
ReadResult ReadFile(int folder, const std::string& name, std::string& out,
                    TIniFile::FileState& identity, std::string& errorText) {
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat before {};
    if (!fd || ::fstat(fd.Get(), &before) != 0) {
        errorText = std::strerror(errno);
        return ReadResult::Unreadable;
    }
    if (!S_ISREG(before.st_mode)) {
        errorText = "not a regular file";
        return ReadResult::Unreadable;
    }
    const std::string tooLarge = "larger than " + std::to_string(TIniFile::kMaxFileSize) + " bytes";
    if (static_cast<uint64_t>(before.st_size) > TIniFile::kMaxFileSize) {
        errorText = tooLarge;
        return ReadResult::Unreadable;
    }
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            errorText = std::strerror(errno);
            return ReadResult::Unreadable;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // A file that grows while it is read is not read beyond the limit either.
        if (out.size() > TIniFile::kMaxFileSize) {
            errorText = tooLarge;
            return ReadResult::Unreadable;
        }
    }
    struct stat after {};
    if (::fstat(fd.Get(), &after) != 0) {
        errorText = std::strerror(errno);
        return ReadResult::Unreadable;
    }
    identity = IdentityOf(after);
    if (IdentityOf(before) != identity || out.size() != static_cast<std::size_t>(after.st_size))
        return ReadResult::Unstable;
    return ReadResult::Read;
}

int64_t Nanoseconds(int64_t sec, long nsec) {
    return sec * 1000000000 + nsec;
}

}  // namespace

std::string IniName(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

IniData IniData::Parse(std::string_view text) {
    IniData data;
    Section* current = nullptr;  // null: outside any section, or in a repeated one
    WalkLines(
        text,
        [&](std::size_t, std::string_view name) {
            auto [it, inserted] = data.FSections.try_emplace(IniName(name));
            current = inserted ? &it->second : nullptr;
        },
        [&](std::size_t, std::string_view key, std::string_view rest) {
            if (current) current->try_emplace(IniName(key), Value(rest));
        });
    return data;
}

std::vector<IniLine> IniLines(std::string_view text) {
    std::vector<IniLine> lines;
    std::string section;
    WalkLines(
        text,
        [&](std::size_t number, std::string_view name) {
            section = IniName(name);
            lines.push_back({IniLine::Kinds::Section, number, section, {}, {}});
        },
        [&](std::size_t number, std::string_view key, std::string_view rest) {
            IniLine line{IniLine::Kinds::Key, number, section, std::string(key), {}};
            line.Value = Value(rest, &line.Cut);
            lines.push_back(std::move(line));
        });
    return lines;
}

const std::string* IniData::Find(std::string_view section, std::string_view ident) const {
    const Section* s = FindSection(section);
    if (!s) return nullptr;
    auto it = s->find(IniName(Trim(ident)));
    return it == s->end() ? nullptr : &it->second;
}

bool IniData::HasValues() const {
    for (const auto& [name, keys] : FSections)
        for (const auto& [key, value] : keys)
            if (!value.empty()) return true;
    return false;
}

const IniData::Section* IniData::FindSection(std::string_view section) const {
    auto it = FSections.find(IniName(Trim(section)));
    return it == FSections.end() ? nullptr : &it->second;
}

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {
    // The file is looked at once per lookup run; through its folder that costs one name to
    // resolve instead of the whole path.
    std::size_t slash = FFileName.rfind('/');
    std::string folder = slash == std::string::npos ? "." : FFileName.substr(0, slash + 1);
    FBaseName = slash == std::string::npos ? FFileName : FFileName.substr(slash + 1);
    FFolder.Reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::string TIniFile::ReadString(std::string_view section, std::string_view ident,
                                 std::string_view defaultValue) {
    const std::string* v = Current().Find(section, ident);
    return v ? *v : std::string(defaultValue);
}

const IniData& TIniFile::Current() {
    FileState now;
    struct stat st {};
    int found = FFolder ? ::fstatat(FFolder.Get(), FBaseName.c_str(), &st, 0)
                        : ::stat(FFileName.c_str(), &st);
    Errno statError = found == 0 ? 0 : errno;
    if (found == 0) now = IdentityOf(st);
    if (FLoaded && now == FSeen && !FRacy) return FData;

    timespec clock{};
    ::clock_gettime(CLOCK_REALTIME, &clock);
    const int64_t nowNs = Nanoseconds(clock.tv_sec, clock.tv_nsec);
    const bool keep = FKeepLastGood && FLoaded && FSeen.exists;
    FKeptBecause.clear();
    FRefusedBecause.clear();
    // Keeps the content read before; the next look tries again.
    auto keepLast = [&](std::string why) -> const IniData& {
        FKeptBecause = std::move(why);
        FRacy = true;
        return FData;
    };

    std::string text;
    FileState read = now;
    if (found == 0) {
        // A file rewritten in place is empty or short for a moment after it was truncated:
        // what changed within the last moment may not be complete yet.
        const int64_t age = nowNs - std::max(Nanoseconds(now.mtimeSec, now.mtimeNsec),
                                             Nanoseconds(now.ctimeSec, now.ctimeNsec));
        if (keep && now != FSeen && age >= 0 && age < kSettleNanoseconds) return keepLast("");
        std::string why;
        ReadResult result = ReadResult::Unstable;
        for (int attempt = 0; attempt < 3 && result == ReadResult::Unstable; ++attempt)
            result = FFolder ? ReadFile(FFolder.Get(), FBaseName, text, read, why)
                             : ReadFile(AT_FDCWD, FFileName, text, read, why);
        if (result == ReadResult::Unreadable) {
            if (keep) return keepLast(why);
            FRefusedBecause = why;
            text.clear();
        } else if (result == ReadResult::Unstable) {
            if (keep || FLoaded) return keepLast("");
        }
    } else if (keep) {
        return keepLast(std::strerror(statError));
    }
    if (!FLoaded || text != FText) {
        IniData parsed = IniData::Parse(text);
        // Emptied for a moment (truncated before being written again, or saved empty by
        // mistake): a run keeps translating with what it had.
        if (keep && !parsed.HasValues() && FData.HasValues()) return keepLast("it holds no values");
        FData = std::move(parsed);
        FText = std::move(text);
        ++FGeneration;
    }
    FSeen = found == 0 ? read : FileState{};
    FLoaded = true;
    FRacy = FSeen.exists && clock.tv_sec - std::max(FSeen.mtimeSec, FSeen.ctimeSec) < kRacySeconds;
    return FData;
}

}  // namespace velmora
