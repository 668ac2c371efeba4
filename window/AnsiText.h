#pragma once
// The window's side of the 8-bit text: the core's strings (the locale's character set, through the
// platform's code page) to Qt's strings and back. Qt 6 takes all 8-bit text for UTF-8, which the
// locale's character set need not be.

#include <QString>
#include <string>
#include <string_view>

#include "platform/CodePage.h"

namespace velmora {

// 8-bit text as Qt shows it; bytes that do not decode stay visible as replacement characters.
QString FromAnsi(std::string_view bytes);

// A name or path on disk as text, read by `names` (UTF-8 where it is valid UTF-8).
QString FromName(std::string_view bytes, const NameCodec& names = LocaleNames());

// The bytes on disk of a path that a dialog or the user gave as text. Each component is UTF-8
// (Qt's dialog lists names as UTF-8 in every locale), unless only its form in the legacy
// character set of `names` names an existing entry (a name typed in the locale's character set).
std::string PathBytes(const QString& path, const NameCodec& names = LocaleNames());

// Where the open dialog starts for the folder `folder` (bytes): that folder, or the nearest one
// above it that Qt can show (Qt 6 reads every name as UTF-8, and lists no other); empty when
// there is none.
QString DialogFolder(const std::string& folder);

}  // namespace velmora
