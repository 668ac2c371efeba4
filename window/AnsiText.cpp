/*
 * Converts text between the locale's 8-bit encoding and Qt's UTF-16, and picks the bytes that name
 * a path on disk.
 */
#include "window/AnsiText.h"

#include <sys/stat.h>

#include <QFile>
#include <QStringList>
#include <optional>

#include "platform/CodePage.h"

namespace velmora {

namespace {

std::u16string_view Units(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as an existing
// name.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

QString FromAnsi(std::string_view bytes) {
    std::u16string units = AnsiToUtf16(bytes);
    return QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size()));
}

std::string PathBytes(const QString& path) {
    std::string bytes;
    const QStringList parts = path.split('/');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (i > 0) bytes += '/';
        const QString& part = parts[i];
        if (part.isEmpty()) continue;
        std::optional<std::string> ansi = Utf16ToAnsi(Units(part));
        std::string utf8 = QFile::encodeName(part).toStdString();
        // The locale's bytes also win when neither name exists. `bytes` holds the components
        // chosen so far, so the lookup happens inside that directory.
        if (ansi && (*ansi == utf8 || Exists(bytes + *ansi) || !Exists(bytes + utf8)))
            bytes += *ansi;
        else
            bytes += utf8;
    }
    return bytes;
}

}  // namespace velmora
