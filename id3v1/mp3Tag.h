#pragma once
// Tmp3Tag: the contents of one ID3v1 tag (the 128-byte block at the end of an MP3 file) with the
// list of genre names, and the operations that move the block between a file, a stream, a buffer
// and the properties. Texts are bytes and are never converted.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/Streams.h"
#include "platform/StringList.h"

namespace velmora {

class Tmp3Tag {
public:
    static constexpr int BlockSize = 128;

    // No tag, v1Tag False, Track 0, GenreID 0, Genre "Blues", empty texts, the 149 genres.
    Tmp3Tag();

    // Whether the last load found a tag; writing it changes nothing else.
    bool TagPresent() const { return FTagPresent; }
    void SetTagPresent(bool Value) { FTagPresent = Value; }
    // A value changed since the last load or save.
    bool TagModified() const { return FTagModified; }
    // True: ID3v1.0 layout; False: ID3v1.1 layout with a track byte.
    bool v1Tag() const { return Fv1Tag; }
    void Setv1Tag(bool Value);

    // The texts keep at most their field's width: 30 bytes, Year 4, Comment 28 while v1Tag is
    // False. Writing stores the cut value and sets TagModified only when it differs.
    const std::string& Title() const { return FTitle; }
    void SetTitle(const std::string& Value) { SetText(1, Value); }
    const std::string& Artist() const { return FArtist; }
    void SetArtist(const std::string& Value) { SetText(2, Value); }
    const std::string& Year() const { return FYear; }
    void SetYear(const std::string& Value) { SetText(3, Value); }
    const std::string& Album() const { return FAlbum; }
    void SetAlbum(const std::string& Value) { SetText(4, Value); }
    const std::string& Comment() const { return FComment; }
    void SetComment(const std::string& Value) { SetText(5, Value); }

    // 0 means none; a change also sets v1Tag to (Value == 0). Only the low 8 bits are saved.
    int32_t Track() const { return FTrack; }
    void SetTrack(int32_t Value);
    // A change takes the genre's name from Genres; a position outside the list raises
    // EStringListError after GenreID has taken the value.
    int32_t GenreID() const { return FGenreID; }
    void SetGenreID(int32_t Value);
    // A change keeps the name as written; GenreID becomes its position in Genres, or -1.
    const std::string& Genre() const { return FGenre; }
    void SetGenre(const std::string& Value);

    // The genre names, position = genre number. The list cannot be replaced; writing is ignored.
    TStringList& Genres() { return FGenres; }
    const TStringList& Genres() const { return FGenres; }
    void SetGenres(const TStringList&) {}
    const std::string& About() const { return FAbout; }
    void SetAbout(const std::string&) {}

    // Empties the five texts and Genre and sets GenreID 94; the flags and Track stay.
    void ClearTag();

    // Reads the tag at the end of an existing regular file (symlinks are not followed).
    void LoadFromFile(const std::string& FileName);
    // LoadFromFile from a file the caller has open for reading: one read, no second open.
    void LoadFromOpenFile(const TFileStream& File);
    // Takes the tag from the last 128 of the Size bytes that begin at the stream's position.
    void LoadFromStream(TStream& Stream, int64_t Size);
    // Takes the fields from a block at the start of the buffer.
    void LoadFromBuffer(std::span<const uint8_t> Buffer);

    // Overwrites the file's tag in place, or appends one when it has none. A file without any
    // write permission bit is read-only whoever saves: it raises EFOpenError like a refused open.
    void SaveToFile(const std::string& FileName);
    // SaveToFile, for the file that the last LoadFromFile read under the same name: raises
    // EFileChangedError and writes nothing when the name now leads to another file, or the file
    // changed size or was modified since that load.
    void SaveToLoadedFile(const std::string& FileName);
    // Opens the file as SaveToFile does, with its checks, and writes nothing.
    static TFileStream OpenForSave(const std::string& FileName);
    // Writes one block at the stream's position.
    void SaveToStream(TStream& Stream);
    // Builds the block in the buffer's first 128 bytes; a smaller buffer raises Exception.
    void SaveToBuffer(std::span<uint8_t> Buffer);
    // The block a save would write now (the tag stays marked as it is).
    std::array<uint8_t, BlockSize> BlockToSave() const;

private:
    // What identifies the file of the last LoadFromFile and tells whether it changed since.
    struct FileIdentity {
        bool Known = false;
        dev_t Device = 0;
        ino_t Inode = 0;
        off_t Size = 0;
        struct timespec Modified {};
        bool operator==(const FileIdentity&) const;
    };
    // The file's last bytes as loaded (the block, or fewer in a shorter file): a save checks
    // them again, a same-size rewrite within the clock's grain leaving the status as it was.
    std::array<uint8_t, BlockSize> FLoadedTail{};
    std::size_t FLoadedTailSize = 0;
    static FileIdentity IdentityOf(const struct stat& Status);
    void SaveToOpenFile(TFileStream& Stream);
    // The block of the texts and numbers as they are, into the buffer's first 128 bytes.
    void BuildBlock(std::span<uint8_t> Buffer) const;

    // The writer of the five texts, told apart by index: 1 Title, 2 Artist, 3 Year, 4 Album,
    // 5 Comment. Any other index changes nothing.
    void SetText(int Index, const std::string& Value);

    std::string FAbout;
    bool FTagModified = false;
    bool FTagPresent = false;
    bool Fv1Tag = false;
    int32_t FTrack = 0;
    int32_t FGenreID = 0;
    std::string FArtist;
    std::string FTitle;
    std::string FAlbum;
    std::string FYear;
    std::string FComment;
    std::string FGenre;
    TStringList FGenres;
    FileIdentity FLoaded;
};

}  // namespace velmora
