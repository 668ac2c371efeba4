/*
 * Converts between byte strings and QString by way of UTF-16, and turns a path given as text into
 * the bytes of its entry on disk. The way back works on one path component at a time and asks the
 * file system only when two encodings of a component differ.
 */
#include "window/AnsiText.h"

#include <sys/stat.h>

#include <QFile>
#include <QStringList>
#include <optional>

#include "platform/CodePage.h"
#include "platform/Utf.h"

namespace velmora {

namespace {

std::u16string_view Units(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as an entry.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

QString FromAnsi(std::string_view bytes) {
    std::u16string units = AnsiToUtf16(bytes);
    return QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size()));
}

QString FromName(std::string_view bytes, const NameCodec& names) {
    std::u16string units = names.Decode(bytes);
    return QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size()));
}

std::string PathBytes(const QString& path, const NameCodec& names) {
    std::string bytes;
    const QStringList parts = path.split('/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0) bytes += '/';
        const QString& part = parts[i];
        if (part.isEmpty()) continue;
        // A name read with bytes that did not decode gets those bytes back.
        std::optional<std::string> utf8 = NameCodec::Encode(Units(part));
        if (!utf8) utf8 = QFile::encodeName(part).toStdString();
        std::optional<std::string> legacy = names.EncodeLegacy(Units(part));
        // `bytes` already holds the parent components as chosen, so both lookups are made in the
        // real parent folder. When neither form exists, as for a new file, the name stays UTF-8.
        if (legacy && *legacy != *utf8 && !Exists(bytes + *utf8) && Exists(bytes + *legacy))
            bytes += *legacy;
        else
            bytes += *utf8;
    }
    return bytes;
}

QString DialogFolder(const std::string& folder) {
    std::string dir = folder;
    while (!dir.empty()) {
        struct stat st {};
        if (ValidUtf8(dir) && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return QString::fromUtf8(dir.data(), static_cast<qsizetype>(dir.size()));
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        const std::size_t slash = dir.rfind('/');
        if (slash == std::string::npos || dir == "/") break;
        // Keeping the slash lets an absolute path end at the root: "/a/b" becomes "/a/", then "/",
        // where the loop gives up.
        dir.resize(slash + 1);
    }
    return {};
}

}  // namespace velmora
