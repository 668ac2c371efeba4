#include "id3v1/mp3Tag.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "platform/Exceptions.h"
#include "platform/FileAttributes.h"

namespace velmora {

namespace {

// Genre numbers 0 to 147 of the ID3v1 genre list as the tag's users know them, spellings and
// all; position 148 is the empty name.
// clang-format off
constexpr std::array<std::string_view, 149> GenreNames = {
    /*   0 */ "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop",
              "Jazz", "Metal",
    /*  10 */ "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
              "Industrial",
    /*  20 */ "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient",
              "Trip-Hop", "Vocal", "Jazz+Funk",
    /*  30 */ "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game",
              "Sound Clip", "Gospel", "Noise",
    /*  40 */ "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
              "Instrumental Rock", "Ethnic", "Gothic",
    /*  50 */ "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
              "Southern Rock", "Comedy", "Cult", "Gangsta",
    /*  60 */ "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret",
              "New Wave", "Psychedelic", "Rave", "Showtunes",
    /*  70 */ "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical",
              "Rock & Roll", "Hard Rock",
    /*  80 */ "Folk", "Folk/Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin",
              "Revival", "Celtic", "Bluegrass",
    /*  90 */ "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock",
              "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic",
    /* 100 */ "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony",
              "Booty Bass", "Primus", "Porn Groove",
    /* 110 */ "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad", "Power Ballad",
              "Rhythmic Soul", "Freestyle",
    /* 120 */ "Duet", "Punk Rock", "Drum Solo", "Acapella", "Euro-House", "Dance Hall", "Goa",
              "Drum & Bass", "Club-House", "Hardcore",
    /* 130 */ "Terror", "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangs",
              "Heavy Metal", "Black Metal", "Crossover",
    /* 140 */ "Contemporary Ch?", "Cristian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime",
              "JPop", "Synthpop", "",
};
// clang-format on

// The block's layout: ID3v1 with the ID3v1.1 track byte.
constexpr std::string_view Marker = "TAG";
constexpr int TitleAt = 3, ArtistAt = 33, AlbumAt = 63, YearAt = 93, CommentAt = 97;
constexpr int TextWidth = 30, YearWidth = 4, V11CommentWidth = 28;
constexpr int ZeroByteAt = 125, TrackAt = 126, GenreAt = 127;
// GenreID after ClearTag. It names a genre although Genre is emptied; a load without a tag
// reports it, so it stays.
constexpr int32_t ClearedGenreID = 94;

// A field ends before its first zero byte; trailing spaces and control bytes are dropped.
std::string ReadField(std::span<const uint8_t> block, int at, int width) {
    auto field = block.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(width));
    auto end = std::find(field.begin(), field.end(), uint8_t{0});
    while (end != field.begin() && *(end - 1) <= 32) --end;
    return std::string(field.begin(), end);
}

// Copies at most `width` bytes of the text and fills the rest of the field with spaces.
void WriteField(std::span<uint8_t> block, int at, int width, std::string_view text) {
    auto field = block.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(width));
    std::size_t n = std::min(field.size(), text.size());
    std::memcpy(field.data(), text.data(), n);
    std::fill(field.begin() + static_cast<std::ptrdiff_t>(n), field.end(), uint8_t{' '});
}

}  // namespace

Tmp3Tag::Tmp3Tag() : FAbout("Version 1.0, 2001 (R) Velmora"), FGenre("Blues") {
    for (std::string_view name : GenreNames) FGenres.Add(std::string(name));
}

void Tmp3Tag::SetText(int Index, const std::string& Value) {
    struct TextProperty {
        std::string Tmp3Tag::*Field;
        std::size_t Limit;
    };
    // By property index, 1 to 5.
    static constexpr TextProperty Texts[] = {{&Tmp3Tag::FTitle, TextWidth},
                                             {&Tmp3Tag::FArtist, TextWidth},
                                             {&Tmp3Tag::FYear, YearWidth},
                                             {&Tmp3Tag::FAlbum, TextWidth},
                                             {&Tmp3Tag::FComment, TextWidth}};
    if (Index < 1 || Index > 5) return;
    const TextProperty& text = Texts[Index - 1];
    // The ID3v1.1 layout keeps the comment's last two bytes for the track.
    std::size_t limit = text.Field == &Tmp3Tag::FComment && !Fv1Tag ? V11CommentWidth : text.Limit;
    std::string candidate = Value.substr(0, limit);
    std::string& stored = this->*text.Field;
    if (candidate == stored) return;
    stored = std::move(candidate);
    FTagModified = true;
}

void Tmp3Tag::Setv1Tag(bool Value) {
    if (Value == Fv1Tag) return;
    Fv1Tag = Value;
    FTagModified = true;
}

void Tmp3Tag::SetTrack(int32_t Value) {
    if (Value == FTrack) return;
    FTrack = Value;
    Fv1Tag = Value == 0;
    FTagModified = true;
}

void Tmp3Tag::SetGenreID(int32_t Value) {
    if (Value == FGenreID) return;
    FGenreID = Value;
    FGenre = FGenres.Strings(Value);
    FTagModified = true;
}

void Tmp3Tag::SetGenre(const std::string& Value) {
    if (Value == FGenre) return;
    FGenre = Value;
    FGenreID = FGenres.IndexOf(Value);
    FTagModified = true;
}

void Tmp3Tag::ClearTag() {
    FGenreID = ClearedGenreID;
    FArtist.clear();
    FTitle.clear();
    FAlbum.clear();
    FYear.clear();
    FComment.clear();
    FGenre.clear();
}

void Tmp3Tag::LoadFromFile(const std::string& FileName) {
    FLoaded = {};
    TFileStream stream(FileName, TFileStream::Mode::Read);
    LoadFromOpenFile(stream);
}

void Tmp3Tag::LoadFromOpenFile(const TFileStream& File) {
    FLoaded = IdentityOf(File.StatusAtOpen());
    FLoadedTailSize = 0;
    ClearTag();
    // The whole 64-bit size: a file of 2 GiB or more has its tag found like any other.
    const int64_t size = File.SizeAtOpen();
    FLoadedTailSize = static_cast<std::size_t>(std::min<int64_t>(size, BlockSize));
    ReadAt(File.Handle(), static_cast<uint64_t>(size) - FLoadedTailSize,
           std::span(FLoadedTail).first(FLoadedTailSize));
    if (size < BlockSize) {
        FTagPresent = false;
        return;
    }
    LoadFromBuffer(FLoadedTail);
}

void Tmp3Tag::LoadFromStream(TStream& Stream, int64_t Size) {
    ClearTag();
    if (Size < BlockSize) {
        FTagPresent = false;
        return;
    }
    std::array<uint8_t, BlockSize> block{};
    Stream.Seek(Size - BlockSize, SeekOrigin::Current);
    Stream.ReadBuffer(block.data(), block.size());
    LoadFromBuffer(block);
}

void Tmp3Tag::LoadFromBuffer(std::span<const uint8_t> Buffer) {
    ClearTag();
    for (int i = 0; i < FGenres.Count(); ++i) FGenres.SetObjects(i, i);
    FTagModified = false;
    FTagPresent = false;
    if (Buffer.size() < BlockSize) return;
    if (!std::equal(Marker.begin(), Marker.end(), Buffer.begin())) return;
    FTagPresent = true;

    FTitle = ReadField(Buffer, TitleAt, TextWidth);
    FArtist = ReadField(Buffer, ArtistAt, TextWidth);
    FAlbum = ReadField(Buffer, AlbumAt, TextWidth);
    FYear = ReadField(Buffer, YearAt, YearWidth);
    // Over all 30 bytes: an ID3v1.1 comment stops at the zero byte before the track.
    FComment = ReadField(Buffer, CommentAt, TextWidth);

    // A zero track byte cannot be told from a v1.0 comment filled with zero bytes.
    if (Buffer[ZeroByteAt] == 0 && Buffer[TrackAt] != 0) {
        Fv1Tag = false;
        FTrack = Buffer[TrackAt];
    } else {
        Fv1Tag = true;
        FTrack = 0;
    }

    FGenreID = Buffer[GenreAt];
    FGenre.clear();
    for (int i = 0; i < FGenres.Count(); ++i) {
        if (FGenres.Objects(i) == FGenreID) {
            FGenre = FGenres.Strings(i);
            break;
        }
    }
}

bool Tmp3Tag::FileIdentity::operator==(const FileIdentity& o) const {
    return Known && o.Known && Device == o.Device && Inode == o.Inode && Size == o.Size &&
           Modified.tv_sec == o.Modified.tv_sec && Modified.tv_nsec == o.Modified.tv_nsec;
}

Tmp3Tag::FileIdentity Tmp3Tag::IdentityOf(const struct stat& Status) {
    return {true, Status.st_dev, Status.st_ino, Status.st_size, Status.st_mtim};
}

TFileStream Tmp3Tag::OpenForSave(const std::string& FileName) {
    TFileStream stream(FileName, TFileStream::Mode::ReadWrite);
    // A file without any write bit is read-only for tag writing whoever runs the program; root's
    // override of the permission bits must not make such a file writable here.
    if (NoWriteBit(stream.StatusAtOpen().st_mode)) throw EFOpenError(FileName);
    return stream;
}

void Tmp3Tag::SaveToFile(const std::string& FileName) {
    TFileStream stream = OpenForSave(FileName);
    SaveToOpenFile(stream);
}

void Tmp3Tag::SaveToLoadedFile(const std::string& FileName) {
    TFileStream stream = OpenForSave(FileName);
    // Another program may have replaced the file (a tagger's atomic save), or grown, shrunk or
    // rewritten it, since it was read: its block would then land in the wrong file or place.
    if (!(IdentityOf(stream.StatusAtOpen()) == FLoaded)) throw EFileChangedError(FileName);
    // The bytes the block goes over (or after) are still those read, looked at through the
    // descriptor written through, right before the write.
    const uint64_t size = static_cast<uint64_t>(stream.SizeAtOpen());
    if (!HoldsAt(stream.Handle(), size - FLoadedTailSize,
                 std::span<const uint8_t>(FLoadedTail).first(FLoadedTailSize)))
        throw EFileChangedError(FileName);
    SaveToOpenFile(stream);
}

void Tmp3Tag::SaveToOpenFile(TFileStream& stream) {
    int64_t size = stream.Size();
    std::array<char, 3> marker = {'N', 'O', 'N'};
    if (size >= BlockSize) {
        stream.SetPosition(size - BlockSize);
        stream.ReadBuffer(marker.data(), marker.size());
    }
    // An existing block is overwritten in place; otherwise the new one goes after the last byte.
    if (std::string_view(marker.data(), marker.size()) == Marker)
        stream.SetPosition(size - BlockSize);
    else
        stream.Seek(0, SeekOrigin::End);
    SaveToStream(stream);
}

void Tmp3Tag::SaveToStream(TStream& Stream) {
    std::array<uint8_t, BlockSize> block{};
    SaveToBuffer(block);
    Stream.WriteBuffer(block.data(), block.size());
}

void Tmp3Tag::SaveToBuffer(std::span<uint8_t> Buffer) {
    if (Buffer.size() < BlockSize) throw Exception("TID3v1Tag.Save: Buffer too small");
    BuildBlock(Buffer);
    FTagModified = false;
}

std::array<uint8_t, Tmp3Tag::BlockSize> Tmp3Tag::BlockToSave() const {
    std::array<uint8_t, BlockSize> block{};
    BuildBlock(block);
    return block;
}

void Tmp3Tag::BuildBlock(std::span<uint8_t> Buffer) const {
    WriteField(Buffer, 0, static_cast<int>(Marker.size()), Marker);
    WriteField(Buffer, TitleAt, TextWidth, FTitle);
    WriteField(Buffer, ArtistAt, TextWidth, FArtist);
    WriteField(Buffer, AlbumAt, TextWidth, FAlbum);
    WriteField(Buffer, YearAt, YearWidth, FYear);
    // Always 30 bytes: the ID3v1.1 layout then puts its zero byte and track over bytes 29 and 30.
    WriteField(Buffer, CommentAt, TextWidth, FComment);
    if (!Fv1Tag) {
        Buffer[ZeroByteAt] = 0;
        Buffer[TrackAt] = static_cast<uint8_t>(FTrack);
    }
    Buffer[GenreAt] = static_cast<uint8_t>(FGenreID);
}

}  // namespace velmora
