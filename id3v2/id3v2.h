#pragma once
// The ID3v2 reader: what callers use.
//   Tag.h          Tid3v2tag, the tag object, and LoadFromFile
//   FrameIndex.h   TFrameIndex and TFrameRecord, the frames of a tag
//   ResultCodes.h  load result classes and warning bits
//   Limits.h       sizes and limits of the reader
//   PayloadDecoding.h  zlib inflating and unsynchronisation, EZLibError, EZDecompressionError
//   TextReading.h  DecodeText and the result codes of GetTextFrame
//   TagWriter.h    TTagWriter, rewriting chosen frames of a file's tag (its undo recipe:
//                  platform/UndoRecipe.h)

#include "id3v2/FrameIndex.h"
#include "id3v2/Limits.h"
#include "id3v2/PayloadDecoding.h"
#include "id3v2/ResultCodes.h"
#include "id3v2/Tag.h"
#include "id3v2/TagWriter.h"
#include "id3v2/TextReading.h"
