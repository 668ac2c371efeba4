#pragma once
// Reading a run's journal (the format: Journal.h).

#include <string>

#include "core/Journal.h"

namespace velmora {

// The renames and tag writes a journal records as made. A last line without its line end (a
// write cut short) is left out. Raises Exception when the file cannot be read or is no journal,
// naming the first line that is none (a name that no entry can bear, holding "/" or a zero byte
// or equal to "." or "..", makes its line none).
Journal ReadJournal(const std::string& fileName);

}  // namespace velmora
