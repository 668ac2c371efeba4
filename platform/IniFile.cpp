#include "IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "UniqueFd.h"

namespace velmora {

namespace {

constexpr int64_t kRacySeconds = 2;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string Value(std::string_view raw) {
    std::string_view v = Trim(raw);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    // A value is text: it ends at a zero byte, as a C string would.
    if (auto nul = v.find('\0'); nul != std::string_view::npos) v = v.substr(0, nul);
    if (v.size() > TIniFile::kMaxValueLength) v = v.substr(0, TIniFile::kMaxValueLength);
    return std::string(v);
}

// The whole file, or nothing when it cannot be read.
bool ReadFile(int folder, const std::string& name, std::string& out) {
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

IniData IniData::Parse(std::string_view text) {
    IniData data;
    // Editors on Linux may put a UTF-8 byte-order mark before the first section.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    Section* current = nullptr;  // null: outside any section, or in a repeated one
    while (!text.empty()) {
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
            std::string name = Lower(Trim(
                t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1)));
            auto [it, inserted] = data.FSections.try_emplace(std::move(name));
            current = inserted ? &it->second : nullptr;
            continue;
        }
        std::size_t eq = t.find('=');
        if (!current || eq == std::string_view::npos) continue;
        std::string key = Lower(Trim(t.substr(0, eq)));
        current->try_emplace(std::move(key), Value(t.substr(eq + 1)));
    }
    return data;
}

const std::string* IniData::Find(std::string_view section, std::string_view ident) const {
    const Section* s = FindSection(section);
    if (!s) return nullptr;
    auto it = s->find(Lower(Trim(ident)));
    return it == s->end() ? nullptr : &it->second;
}

const IniData::Section* IniData::FindSection(std::string_view section) const {
    auto it = FSections.find(Lower(Trim(section)));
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
    Identity now;
    struct stat st {};
    int found = FFolder ? ::fstatat(FFolder.Get(), FBaseName.c_str(), &st, 0)
                        : ::stat(FFileName.c_str(), &st);
    if (found == 0) {
        now = {true,
               st.st_dev,
               st.st_ino,
               st.st_size,
               st.st_mtim.tv_sec,
               st.st_mtim.tv_nsec,
               st.st_ctim.tv_sec,
               st.st_ctim.tv_nsec};
    }
    if (FLoaded && now == FSeen && !FRacy) return FData;
    std::string text;
    bool read =
        FFolder ? ReadFile(FFolder.Get(), FBaseName, text) : ReadFile(AT_FDCWD, FFileName, text);
    if (!now.exists || !read) text.clear();
    if (!FLoaded || text != FText) {
        FData = IniData::Parse(text);
        FText = std::move(text);
        ++FGeneration;
    }
    FSeen = now;
    FLoaded = true;
    timespec clock{};
    ::clock_gettime(CLOCK_REALTIME, &clock);
    FRacy = now.exists && clock.tv_sec - std::max(now.mtimeSec, now.ctimeSec) < kRacySeconds;
    return FData;
}

}  // namespace velmora
