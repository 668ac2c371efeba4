#pragma once
// The ID3v2 reader and writer: what callers use.
//   Tag.h              Tid3v2tag, the tag object, and LoadFromFile
//   FrameIndex.h       TFrameIndex and TFrameRecord, the frames of a tag
//   Flags.h            the flag bits of tags, extended headers and frames
//   ResultCodes.h      load result classes and warning bits
//   Limits.h           sizes and limits of the reader
//   PayloadDecoding.h  zlib inflating and unsynchronisation, EZLibError, EZDecompressionError
//   TextReading.h      DecodeText and the result codes of GetTextFrame
//   LenientReading.h   TLenientTag, the tag translation's lenient reading of the shapes the
//                      loader refuses but players read
//   TagWriter.h        TTagWriter, rewriting chosen frames of a file's tag (its undo
//                      recipe: platform/UndoRecipe.h)
//
// Inside, not included here: the structures the reader and the writer share, each parsed from a
// TByteReader (ByteReader.h) and rendered to a TByteWriter (ByteWriter.h): TTagHeader
// (TagHeader.h), TExtendedHeader (ExtendedHeader.h), TFrameHeader (FrameHeader.h), with where
// the versions differ in their rule tables (VersionRules.h); the reader's ring (TagReader.h) and
// the frame loop (Loader.h).

#include "id3v2/Flags.h"
#include "id3v2/FrameIndex.h"
#include "id3v2/LenientReading.h"
#include "id3v2/Limits.h"
#include "id3v2/PayloadDecoding.h"
#include "id3v2/ResultCodes.h"
#include "id3v2/Tag.h"
#include "id3v2/TagWriter.h"
#include "id3v2/TextReading.h"
