#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/LogSink.h"
#include "platform/Exceptions.h"
#include "platform/FileRewrite.h"

namespace velmora {

class TFileStream;
class Tmp3Tag;
class TranslationTable;
struct TUndoRecipe;

// One text of a tag that the translation changes.
struct TagTextChange {
    // "Artist", "Title" or "Album" (ID3v1); the frame ID (ID3v2); the field's name in the
    // format's tags ("ARTIST", "©ART", "Author", "Album Artist", ...), one change per value.
    std::string_view Field;
    std::string Old;  // as loaded: 8-bit text (EightBit) or UTF-8
    std::string New;  // as stored: cut to the field's width (ID3v1)
    // Empty for a change that is written; "cannot hold" for an ID3v2 frame or a value whose
    // encoding cannot store the translation (it stays as it was).
    std::string_view Note;
    // Old and New are 8-bit text, bytes as the tag stores them (ID3v1, ID3v2 encoding 0); shown
    // through Text8ToUtf8 (TagTranslationText.h).
    bool EightBit = false;
};

// Told of every tag write before it happens, so that it can be recorded (a journal). `Path`
// names the file as TagOptions::Path does.
class TagWriteObserver {
public:
    virtual ~TagWriteObserver() = default;
    // Before the ID3v1 block at the end of `File`, the file as opened to read its tags, is
    // written over with `NewBlock`.
    virtual void BeforeId3v1Save(std::string_view Path, const TFileStream& File,
                                 std::span<const uint8_t> NewBlock) = 0;
    // Before the ID3v2 tag of the file is replaced: `Undo` puts the old tag back; the file then
    // bears `NewInode` (another inode than `OldInode` when it was written beside).
    virtual void BeforeId3v2Write(std::string_view Path, uint64_t OldInode, uint64_t NewInode,
                                  const TUndoRecipe& Undo) = 0;
    // The same before the tags of another format (FLAC, Ogg, MP4, WMA, Monkey's Audio,
    // WavPack), or the APEv2 tag of an MP3 file, are rewritten; `Undo` describes the region of the
    // file that changes.
    virtual void BeforeFormatWrite(std::string_view Path, uint64_t OldInode, uint64_t NewInode,
                                   const TUndoRecipe& Undo) = 0;
};

struct TagOptions {
    // Nothing is written; a file whose tag would change is still opened for writing, so that a
    // dry run ends where the real run would.
    bool DryRun = false;
    TagWriteObserver* Observer = nullptr;
    // The file's path relative to the folder of a run, for the observer; empty: the name given.
    std::string_view Path = {};
    // Passed to the ID3v2 writer (tests stop it here).
    std::function<void(TWriteStep)> WriteHook = {};
    // Called between the look at the name and its open (tests swap the file here).
    std::function<void()> BeforeOpen = {};
    // The mount the file's directory lies on (RunEntry::Mount): a file on another one is a
    // mount point of its own (a bind-mounted file) and is neither read nor written. 0: no check.
    uint64_t DirectoryMount = 0;
    // A TPE1, TPE2, TIT2 or TALB text in UTF-16 or UTF-8 whose translation changes it and fits
    // in Latin-1 is stored in encoding 0, for players that show no other; off: every frame keeps
    // its encoding.
    bool Latin1 = false;
};

// What the log and the notices call the kinds of tags.
inline constexpr std::string_view kId3v1Kind = "id3 tag v1";
inline constexpr std::string_view kId3v2Kind = "id3 tag v2";
inline constexpr std::string_view kApeKind = "APEv2";

// A tag the translation found but leaves as it is, and why.
struct TagLeftAlone {
    std::string_view Kind;  // kId3v1Kind, kId3v2Kind, kApeKind, or the name of another format's
                            // tags ("MP4")
    std::string_view Reason;
};

// What the tag translation of one file did.
struct TagReport {
    bool MountPoint = false;  // the file is mounted there from elsewhere: left unread
    bool V1Present = false;
    std::vector<TagTextChange> V1Changes;
    bool V1Saved = false;  // or, in a dry run, would be
    // Why the changed ID3v1 tag is left alone ("in use by another program"); empty when it is
    // saved or has nothing to change.
    std::string V1NotWritten;
    bool V2Loaded = false;
    std::vector<TagTextChange> V2Changes;
    bool V2Written = false;  // or, in a dry run, would be
    // Why the ID3v2 tag is left alone when it has texts to translate, or when the translation
    // cannot tell whether it has: "file changed", "load warning 0x0010: revision not 0", ...;
    // empty when it is written, has nothing to change, or there is none.
    std::string V2NotWritten;
    // The APEv2 tag at the end of an MP3 file, as for the ID3v2 tag: read, its changes (fields
    // "APEv2 Artist", "APEv2 Album Artist", "APEv2 Title", "APEv2 Album"), written, or why not.
    bool ApeLoaded = false;
    std::vector<TagTextChange> ApeChanges;
    bool ApeWritten = false;  // or, in a dry run, would be
    std::string ApeNotWritten;
    // A file of another format, told by its content: its name ("FLAC", "Opus", "MP4", ...);
    // empty for any other file, which goes the ID3v2 way.
    std::string_view Format;
    std::string_view FormatTags;  // the name of its tags: "Vorbis comment", "MP4", ...
    std::vector<TagTextChange> FormatChanges;
    bool FormatWritten = false;    // or, in a dry run, would be
    std::string FormatNotWritten;  // why its tags, with changes, are left alone
    std::size_t Written() const {
        return (V1Saved ? 1 : 0) + (V2Written ? 1 : 0) + (ApeWritten ? 1 : 0) +
               (FormatWritten ? 1 : 0);
    }
    // Why the changed tags of the file, ID3v2 or another format's, are left alone; empty when
    // they are not.
    const std::string& NotWritten() const {
        return V2NotWritten.empty() ? FormatNotWritten : V2NotWritten;
    }
    // Every tag left alone, with its reason, in the order the translation met them.
    std::vector<TagLeftAlone> LeftAlone() const;
};

// An error that ended the tag translation of a file after one of its tags had been written (a
// full disk while the ID3v2 tag is written after the ID3v1 block was saved): the error's message,
// the error as raised, and the report of what was written before it, so that it is still counted.
class ETagsInterrupted : public Exception {
public:
    ETagsInterrupted(TagReport Report, std::exception_ptr Cause, std::string Message)
        : Exception(std::move(Message)), FReport(std::move(Report)), FCause(std::move(Cause)) {}
    const TagReport& Report() const { return FReport; }
    // Raises the error as it was raised.
    [[noreturn]] void RethrowCause() const { std::rethrow_exception(FCause); }

private:
    TagReport FReport;
    std::exception_ptr FCause;
};

// The tag translation of one file. An ID3v1 tag: "Translating id3 tag v1", Artist, Title and
// Album through [mp3tag], saved when a text changed. Then, for a file whose content is FLAC, Ogg
// Vorbis, Opus, Ogg FLAC, MP4, WMA, Monkey's Audio or WavPack: "Translating <format> tags", and
// every value of its artist, album artist, title and album translated per UTF-16 code unit as
// ID3v2 texts are; the tags are rewritten when one changed (formats/FormatTags.h). Any other file
// is an MP3 file: an APEv2 tag at its end (before the ID3v1 tag, before a Lyrics3v2 block before
// that, or at the very end): "Translating APEv2 tags", and every value of its Artist, Album
// Artist, Title and Album items translated as the other formats' are, written back when one
// changed (apev2/Mp3ApeTag.h); then an ID3v2 tag that loads with result 0 (or that the lenient
// reading takes): "Translating id3 tag v2", and every TPE1, TPE2, TIT2 and TALB frame translated
// in its own encoding (TagTranslationText.h), the tag rewritten when one changed, in the file as
// the APEv2 write left it. The writes follow each other, each whole (in place or beside) and told
// to the observer before it is made, so that a run cut short between them leaves each tag whole
// and a journal that undoes each write made. Every other field and the audio are kept byte for
// byte. A file that cannot be opened for writing when a tag would change raises EFOpenError, as
// do the ID3v1 file operations' errors; an ID3v1 tag is saved only into the file it was read from
// (EFileChangedError when another program changed it in between). A name that no longer leads to
// a regular file is passed over. `table` may be null: nothing then changes. An error raised after
// a tag was written comes as ETagsInterrupted.
TagReport TranslateFileTags(const std::string& FileName, Tmp3Tag& mp3Tag1, TranslationTable* table,
                            LogSink& log, const TagOptions& options);

// TranslateFileTags without options; returns whether a tag was written.
bool TranslateTags(const std::string& FileName, Tmp3Tag& mp3Tag1, TranslationTable* table,
                   LogSink& log);

}  // namespace velmora
