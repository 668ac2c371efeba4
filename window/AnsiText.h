#pragma once
// The window's side of the 8-bit text: the core's strings (the locale's character set, through the
// platform's code page) to Qt's strings and back. Qt 6 takes all 8-bit text for UTF-8, which the
// locale's character set need not be.

#include <QString>
#include <string>
#include <string_view>

namespace velmora {

// 8-bit text as Qt shows it; bytes that do not decode stay visible as replacement characters.
QString FromAnsi(std::string_view bytes);

// The bytes on disk of a path that a dialog or the user gave as text. Each component is the
// locale's encoding of its text, unless only Qt's own (UTF-8) encoding names an existing entry:
// Qt's dialog lists names as UTF-8 whatever the locale says.
std::string PathBytes(const QString& path);

}  // namespace velmora
