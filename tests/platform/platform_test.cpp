/*
 * Exercises the platform layer from the outside: exception texts, file and memory streams, the
 * program's folder, conversion between byte strings and UTF-16, INI lookup and the string list. No
 * test hands state to another; those that need files make their own temporary folder, and errors
 * are mostly compared by their full text, so a reworded message fails here. The conversion tests
 * share one scheme: a byte that does not decode travels as the code unit 0xDC00 plus the byte, and
 * is turned back from it. Their expected values, and those of the string list's search, hold only
 * while the process stays in the C locale.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <random>

#include <gtest/gtest.h>

#include "MessageOf.h"
#include "OrdinaryUser.h"
#include "TempDir.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/ExeDir.h"
#include "platform/IniFile.h"
#include "platform/Streams.h"
#include "platform/StringList.h"
#include "platform/Utf.h"

using namespace velmora;
using velmora::test::MessageOf;
using velmora::test::ReadAll;
using velmora::test::TempDir;

TEST(Exceptions, CarryTheSystemTexts) {
    EXPECT_EQ(EFOpenError("/a b/c.mp3").Message(), "Cannot open file /a b/c.mp3");
    EXPECT_EQ(EReadError().Message(), "Stream read error");
    EXPECT_EQ(EWriteError().Message(), "Stream write error");
    EXPECT_EQ(EStringListError(149).Message(), "List index out of bounds (149)");
    EXPECT_EQ(EStringListError(-1).Message(), "List index out of bounds (-1)");
    EXPECT_EQ(ERangeError().Message(), "Array range out of bounds.");
    EXPECT_STREQ(ERangeError().what(), "Array range out of bounds.");
    // The code handed in stays available as a number even though Message tells it in words, so
    // callers can still branch on it.
    EXPECT_EQ(EInOutError(5).ErrorCode(), 5);
    // A full disk or a busy file is told in the system's words, not by its number.
    EXPECT_EQ(EInOutError(ENOSPC).Message(), "No space left on device");
    EXPECT_EQ(EInOutError(EBUSY).Message(), "Device or resource busy");
}

TEST(FileStream, RefusesWhatIsNotAnExistingRegularFile) {
    TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string target = dir.Write("target", "x");
    std::string link = dir / "link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string sock = dir / "sock";
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The size must be strictly smaller: copy() writes no terminating zero, so the path is ended
    // by one of the zero bytes that addr{} left behind it.
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    sock.copy(addr.sun_path, sock.size());
    // Binding is what creates the socket's entry in the folder; without it the name would only be
    // a second missing file.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // A FIFO without a writer would block a plain open: this must come back at once.
    for (const std::string& name :
         {dir / "missing", dir.Path().string(), fifo, link, sock, std::string("/dev/null")}) {
        // A folder can be opened for reading and /dev/null for both, so the system's own open
        // would let them through. The refusal has to come from a look at the kind of file, and the
        // text is the same whatever the reason.
        for (auto mode : {TFileStream::Mode::Read, TFileStream::Mode::ReadWrite}) {
            EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream f(name, mode); }),
                      "Cannot open file " + name);
        }
    }
    ::close(s);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing")) << "open must never create";
    // Following a link is the caller's explicit choice.
    TFileStream followed(link, TFileStream::Mode::Read, TFileStream::Links::Follow);
    // One byte is the size of the target's content "x"; the link itself would measure as long as
    // the path it holds.
    EXPECT_EQ(followed.Size(), 1);
}

TEST(FileStream, ReadOnlyFileCannotBeOpenedForWriting) {
    TempDir dir;
    std::string name = dir.Write("ro", "abc");
    ::chmod(name.c_str(), 0444);
    // Root passes over permission bits, so mode 0444 stops a write only when the body runs as an
    // ordinary user, who must also be able to reach the folder.
    ASSERT_TRUE(test::GiveToOrdinaryUser(dir.Path()));
    EXPECT_TRUE(test::RunAsOrdinaryUser([&] {
        bool refused = MessageOf<EFOpenError>([&] {
                           TFileStream f(name, TFileStream::Mode::ReadWrite);
                       }) == "Cannot open file " + name;
        // Reading the same file must still work: a throw here would leave the lambda before it
        // returns its verdict.
        TFileStream reading(name, TFileStream::Mode::Read);
        return refused;
    }));
}

// Follows one descriptor through reads, a failed read and a write that grows the file, to show
// that Size follows the file while SizeAtOpen keeps the 10 bytes found at the start.
TEST(FileStream, ExactTransfersRaiseOnShortCounts) {
    TempDir dir;
    std::string name = dir.Write("f", "0123456789");
    TFileStream f(name, TFileStream::Mode::ReadWrite);
    EXPECT_EQ(f.Size(), 10);
    EXPECT_EQ(f.SizeAtOpen(), 10);
    f.SetPosition(6);
    char buf[8] = {};
    f.ReadBuffer(buf, 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    f.SetPosition(8);
    // From position 8 only two bytes are left of the ten, so a request for three must raise and
    // not hand back a short count.
    EXPECT_THROW(f.ReadBuffer(buf, 3), EReadError);
    // Seeking from the end makes the next steps independent of where the failed read stopped: 10 -
    // 3 = 7, and five bytes written from there end at 12, replacing "789" and adding two.
    EXPECT_EQ(f.Seek(-3, SeekOrigin::End), 7);
    f.WriteBuffer("ABCDE", 5);
    EXPECT_EQ(f.Size(), 12);
    EXPECT_EQ(f.SizeAtOpen(), 10);
    EXPECT_EQ(f.Position(), 12);
    EXPECT_EQ(ReadAll(name), "0123456ABCDE");
}

TEST(FileStream, WriteFailureRaises) {
    TempDir dir;
    // /dev/full is a device and so refused; a read-only descriptor makes the write fail instead.
    std::string name = dir.Write("f", "abc");
    TFileStream f(name, TFileStream::Mode::Read);
    EXPECT_THROW(f.WriteBuffer("x", 1), EWriteError);
    EXPECT_EQ(ReadAll(name), "abc");
}

// Writing inside the stream overwrites and then extends it: "hello" with "p me" put at 3 gives the
// seven bytes "help me".
TEST(MemoryStream, GrowsAndKeepsItsPosition) {
    TMemoryStream m;
    EXPECT_EQ(m.Size(), 0);
    m.WriteBuffer("hello", 5);
    m.SetPosition(3);
    m.WriteBuffer("p me", 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), m.Length()), "help me");
    m.SetPosition(0);
    char buf[8] = {};
    // Read may return less than asked for, here 7 of 8, and leaves the position at the end;
    // ReadBuffer then raises for even one byte.
    EXPECT_EQ(m.Read(buf, 8), 7u);
    EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);
    // Shrinking below the position pulls it back to the new end, here from 7 to 2.
    m.SetSize(2);
    EXPECT_EQ(m.Position(), 2);
    m.SetPosition(10);  // past the end: a write there fills the gap with zeros
    m.WriteBuffer("!", 1);
    EXPECT_EQ(m.Size(), 11);
    // Byte 5 held the "m" of "help me" before the cut to 2, so a zero here shows that the gap was
    // cleared and old content does not come back.
    EXPECT_EQ(m.Memory()[5], 0);
    m.Clear();
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(m.Position(), 0);
}

TEST(MemoryStream, WriteWithFillsTheStreamInPlace) {
    // Built from pointer and length, because the streams compared here contain zero bytes that
    // would end a plain C string early.
    auto text = [](const TMemoryStream& m) {
        return std::string(reinterpret_cast<const char*>(m.Memory()), m.Length());
    };
    TMemoryStream m;
    m.WriteBuffer("abcdef", 6);
    m.SetPosition(4);
    // WriteWith hands the callback room for the stated count at the current position. Four bytes
    // from position 4 replace "ef" and add two more, so size and position both become 8.
    m.WriteWith(4, [](uint8_t* p) { std::memcpy(p, "WXYZ", 4); });
    EXPECT_EQ(text(m), "abcdWXYZ");
    EXPECT_EQ(m.Position(), 8);
    m.SetPosition(10);  // past the end: the gap is zeros
    m.WriteWith(1, [](uint8_t* p) { *p = '!'; });
    EXPECT_EQ(text(m), std::string("abcdWXYZ\0\0!", 11));
    // A fill that raises leaves the stream as it was.
    EXPECT_THROW(m.WriteWith(100,
                             [](uint8_t* p) {
                                 // One byte is written before the throw, so the fill is half done
                                 // when it fails. Neither the size nor the position, both 11, may
                                 // show any of the 100 bytes asked for.
                                 p[0] = 'x';
                                 throw EReadError();
                             }),
                 EReadError);
    EXPECT_EQ(text(m), std::string("abcdWXYZ\0\0!", 11));
    EXPECT_EQ(m.Position(), 11);
    // Bytes given back and taken again are zeros, not what stood there before.
    m.SetSize(2);
    m.SetSize(5);
    EXPECT_EQ(text(m), std::string("ab\0\0\0", 5));
    m.SetSize(2);
    m.SetPosition(4);
    m.WriteBuffer("!", 1);
    EXPECT_EQ(text(m), std::string("ab\0\0!", 5));
}

TEST(ExecutableDirectory, IsTheFolderOfTheRunningProgram) {
    std::string dir = ExecutableDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.back(), '/');
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    // readlink adds no terminating zero, so the string below is made from the count it returned.
    ASSERT_GT(n, 0);
    // The comparison takes in the slash after the folder: without it "/opt/app" would also pass
    // for a program in "/opt/app2".
    EXPECT_EQ(std::string(self, std::size_t(n)).substr(0, dir.size() + 1), dir + "/");
}

// ---------------------------------------------------------------------------------------------
// Code-page conversion (the test runs in the C locale, whose character set counts as UTF-8)

TEST(CodePage, PlainAsciiLocaleMeansUtf8) {
    EXPECT_EQ(AnsiCharset(), "UTF-8");
}

// The names must survive byte for byte, valid or not. The encoded surrogate shows why it has to be
// refused: decoded as a character it would be 0xDC80, which is also the escape of the lone byte
// 0x80, and three bytes would come back as one.
TEST(CodePage, EveryByteStringRoundTrips) {
    const std::string cases[] = {
        "",
        "plain.txt",
        "\xD0\x96\xD1\x83\xD0\xBA.mp3",  // valid UTF-8 (Cyrillic)
        "\xFF\xFE name \x80",            // bytes that never start a character
        "ab\xD0",                        // a sequence cut at the end
        "\xED\xB2\x80",                  // an encoded surrogate, refused by UTF-8
        "\xC0\xAF",                      // an overlong "/"
        "\xF0\x9F\x98\x80 smile",        // outside the BMP: a surrogate pair
        std::string("nul\0in", 6),
    };
    for (const std::string& bytes : cases) {
        std::u16string wide = AnsiToUtf16(bytes);
        std::optional<std::string> back = Utf16ToAnsi(wide);
        ASSERT_TRUE(back.has_value()) << bytes;
        EXPECT_EQ(*back, bytes);
    }
}

TEST(CodePage, DecodesValidTextAndEscapesTheRest) {
    EXPECT_EQ(AnsiToUtf16("\xD0\x96.txt"), u"\u0416.txt");
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(AnsiToUtf16("a\xFF"
                          "b"),
              std::u16string(u"a") + char16_t(0xDCFF) + u"b");
    // Beyond 0xFFFF a character takes two code units, here 0xD83D and 0xDE00, so the length of the
    // result is not the number of characters.
    EXPECT_EQ(AnsiToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
}

// Units 0xDC80 to 0xDCFF stand for the bytes 0x80 to 0xFF; lower bytes are ASCII, always decode
// and need no escape. Any other surrogate without its partner has no byte form, and the exact
// conversion returns no value instead of a substitute.
TEST(CodePage, ExactEncodingRefusesStraySurrogates) {
    const std::u16string bad[] = {
        std::u16string(1, char16_t(0xD83D)),      // high half alone
        std::u16string(u"x") + char16_t(0xDE00),  // low half outside the escape range
        std::u16string(1, char16_t(0xDC7F)),      // just below the escape range
    };
    for (const auto& s : bad) EXPECT_FALSE(Utf16ToAnsi(s).has_value());
    EXPECT_EQ(Utf16ToAnsi(u"Zh.txt"), std::optional<std::string>("Zh.txt"));
}

TEST(CodePage, DisplayNeverFails) {
    EXPECT_EQ(Utf16ToAnsiDisplay(u"\u0416x"), "\xD0\x96x");
    std::u16string s = u"a";
    // This escape would become the byte 0xFF again in Utf16ToAnsi, but for display it turns into
    // "?", like the stray half after it. Display text therefore cannot be used to get the original
    // name back.
    s += char16_t(0xDCFF);
    s += u"b";
    s += char16_t(0xD83D);
    EXPECT_EQ(Utf16ToAnsiDisplay(s), "a?b?");
}

// Compares the direct UTF-8 routines with the iconv ones on random input. The seed is fixed, so
// the round number printed on a failure leads back to the same input when the test is run again.
TEST(CodePage, DirectUtf8AgreesWithIconv) {
    std::mt19937 rng(2026);
    // Bytes biased to the lead and continuation ranges, where the decoders could disagree.
    const unsigned char kBytes[] = {0x00, 0x2F, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                    0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF,
                                    0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};
    // Both ends of a distribution are included, hence the size minus one; a length of 0 also puts
    // the empty string among the cases.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kBytes) - 1), length(0, 12);
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        // The length is drawn once, in the loop's first part; drawn in the condition it would
        // change on every pass.
        for (std::size_t i = 0, n = length(rng); i < n; ++i) bytes += char(kBytes[pick(rng)]);
        ASSERT_EQ(AnsiToUtf16(bytes), detail::AnsiToUtf16Iconv(bytes)) << round;
    }
    // The units stand on both sides of the borders where the result changes: 0x7F/0x80 and
    // 0x7FF/0x800 for the number of bytes, 0xD7FF/0xD800, 0xDBFF/0xDC00 and 0xDFFF/0xE000 for
    // surrogates, 0xDC7F/0xDC80 and 0xDCFF/0xDD00 for the escapes.
    const char16_t kUnits[] = {0x0000, 0x0041, 0x007F, 0x0080, 0x07FF, 0x0800, 0x0416,
                               0xD7FF, 0xD800, 0xDBFF, 0xDC00, 0xDC7F, 0xDC80, 0xDCFF,
                               0xDD00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFE, 0xFFFF};
    std::uniform_int_distribution<std::size_t> unit(0, std::size(kUnits) - 1);
    for (int round = 0; round < 20000; ++round) {
        std::u16string text;
        for (std::size_t i = 0, n = length(rng); i < n; ++i) text += kUnits[unit(rng)];
        // Optional values are compared, so both routines must also refuse the same texts, not just
        // agree on those they convert.
        ASSERT_EQ(Utf16ToAnsi(text), detail::Utf16ToAnsiIconv(text)) << round;
        ASSERT_EQ(Utf16ToAnsiDisplay(text), detail::Utf16ToAnsiDisplayIconv(text)) << round;
    }
}

TEST(NameCodec, ValidUtf8IsUtf8AndOtherNamesReadInTheLegacyCharacterSet) {
    const std::u16string papka = u"\u041F\u0430\u043F\u043A\u0430";  // Папка
    const std::u16string escapedCp1251 =
        u"\xDCCF\xDCE0\xDCEF\xDCEA\xDCE0";  // its Windows-1251 bytes, undecoded
    struct Case {
        const char* name;
        const char* charset;  // nullptr: the locale's (C: none)
        std::string bytes;
        std::u16string text;
    };
    const Case cases[] = {
        {"UTF-8 with a legacy set", "cp1251", "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", papka},
        {"Windows-1251", "cp1251", "\xCF\xE0\xEF\xEA\xE0", papka},
        {"KOI8-R", "KOI8-R", "\xF0\xC1\xD0\xCB\xC1", papka},
        {"CP866", "cp866", "\x8F\xA0\xAF\xAA\xA0", papka},
        {"a byte Windows-1251 lacks", "cp1251", "a\x98\xE0", u"a\xDC98\u0430"},
        {"no legacy set", nullptr, "\xCF\xE0\xEF\xEA\xE0", escapedCp1251},
        {"no legacy set, UTF-8", nullptr, "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", papka},
        {"ASCII", "cp1251", "plain.txt", u"plain.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NameCodec names = c.charset ? NameCodec::From(c.charset) : NameCodec::Locale();
        EXPECT_EQ(names.Charset(), c.charset ? c.charset : "");
        EXPECT_EQ(names.Given(), c.charset != nullptr);
        // UTF-8 is tried first, on the whole name, and wins even when a legacy set is given.
        // Otherwise the set decodes what it can and the rest is escaped: in Windows-1251 the bytes
        // 61 98 E0 give "a", 0xDC98 and U+0430.
        const std::u16string text = names.Decode(c.bytes);
        EXPECT_EQ(text, c.text);
        // Back in the set the name came in, exactly; in UTF-8 wherever it decoded.
        EXPECT_EQ(
            c.charset && !ValidUtf8(c.bytes) ? names.EncodeLegacy(text) : NameCodec::Encode(text),
            c.bytes);
    }
    EXPECT_EQ(NameCodec::Encode(papka), "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0");
    // Encode writes letters as UTF-8 and an escape as its raw byte. The three-byte Windows-1251
    // name from the table thus becomes four bytes, which is a different name; the way back to the
    // original is EncodeLegacy.
    EXPECT_EQ(NameCodec::Encode(u"a\xDC98\u0430"), "a\x98\xD0\xB0");
    EXPECT_EQ(NameCodec::Encode(std::u16string(1, char16_t(0xDE00))), std::nullopt);
    EXPECT_EQ(NameCodec::From("cp1251").EncodeLegacy(u"\u4E2D"), std::nullopt) << "no such letter";
    EXPECT_EQ(NameCodec::Locale().EncodeLegacy(papka), std::nullopt) << "no legacy set";
}

TEST(NameCodec, OnlyTheCharacterSetsIconvKnowsAreTaken) {
    for (const char* known : {"cp1251", "CP1251", "koi8-r", "cp866", "windows-1251", "latin1"})
        EXPECT_TRUE(KnownCharset(known)) << known;
    // glibc's iconv accepts the //TRANSLIT suffix and then replaces letters the set lacks with
    // similar ones. Encoding would yield another name where it should yield no value, so such a
    // name must be turned away before it is used.
    for (const char* unknown : {"", "no-such-set", "cp1251//TRANSLIT", "/"})
        EXPECT_FALSE(KnownCharset(unknown)) << unknown;
    EXPECT_EQ(MessageOf<Exception>([] { NameCodec::From("no-such-set"); }),
              "unknown character set 'no-such-set'");
}

// ---------------------------------------------------------------------------------------------
// INI reading

TEST(IniFile, ReadingRules) {
    TempDir dir;
    // The lone "\r" after "eq=a=b" must end the line, or the header of the next section would
    // become part of the value. The mix of "\r\n", "\n" and "\r" is therefore deliberate and
    // should survive edits.
    std::string name = dir.Write("t.ini",
                                 "ignored=before any section\r\n"
                                 "[Translate]\r\n"
                                 "F1046 = Zh \r\n"
                                 "\tf1047\t=\tZ\t\n"
                                 "q1=\"  spaced  \"\n"
                                 "q2='single'\n"
                                 "q3=\"unmatched'\n"
                                 "q4=\"\n"
                                 "empty=\n"
                                 "blanks=   \n"
                                 "dup=first\n"
                                 "DUP=second\n"
                                 "no equals sign here\n"
                                 "eq=a=b\r"
                                 "[other]\n"
                                 "f1046=elsewhere\n"
                                 "[TRANSLATE]\n"
                                 "late=from a repeated section\n");
    TIniFile ini(name);
    struct Case {
        const char *section, *ident, *expected;
    } cases[] = {
        {"translate", "f1046", "Zh"},
        {"TRANSLATE", "F1046", "Zh"},
        {"translate", "f1047", "Z"},
        {"translate", "q1", "  spaced  "},
        {"translate", "q2", "single"},
        {"translate", "q3", "\"unmatched'"},
        {"translate", "q4", "\""},
        {"translate", "empty", ""},
        {"translate", "blanks", ""},
        {"translate", "dup", "first"},
        {"translate", "eq", "a=b"},
        {"other", "f1046", "elsewhere"},
        {"translate", "ignored", "(default)"},
        {"translate", "late", "(default)"},
        {"translate", "missing", "(default)"},
        {"missing", "f1046", "(default)"},
        {"translate", "no equals sign here", "(default)"},
    };
    // The default tells an absent key from an empty one: "empty" and "blanks" are found and give
    // "". The first of two equal keys wins, and so does the first of two sections of one name, so
    // "late" is not found. Quotes go only as a matching pair, after the blanks outside them.
    for (const Case& c : cases)
        EXPECT_EQ(ini.ReadString(c.section, c.ident, "(default)"), c.expected)
            << c.section << "/" << c.ident;
}

TEST(IniFile, LongValuesAreCut) {
    TempDir dir;
    std::string value(3000, 'v');
    // The marker is the 2047th byte, so finding it last in the result pins the limit to exactly
    // that length.
    value[2046] = 'L';
    TIniFile ini(dir.Write("t.ini", "[s]\nk=" + value + "\nq=\"" + value + "\"\n"));
    std::string got = ini.ReadString("s", "k", "");
    EXPECT_EQ(got.size(), TIniFile::kMaxValueLength);
    EXPECT_EQ(got.back(), 'L');
    // Equal results mean the quotes are removed before the cut; cut first, the value would keep
    // its opening quote and lose one byte.
    EXPECT_EQ(ini.ReadString("s", "q", ""), got);
}

TEST(IniFile, MissingUnreadableOrGarbageFilesGiveTheDefault) {
    TempDir dir;
    EXPECT_EQ(TIniFile(dir / "none.ini").ReadString("s", "k", "d"), "d");
    EXPECT_EQ(TIniFile(dir.Path().string()).ReadString("s", "k", "d"), "d");
    std::string garbage;
    // 7919 is odd, so every 256 steps run through all byte values once, line ends, brackets and
    // zeros among them.
    for (int i = 0; i < 4096; ++i) garbage += char((i * 7919) & 0xFF);
    // The length is given because the text contains zeros. The leading line end puts the header on
    // a line of its own after the garbage, and the value stops at the zero, giving "v" without the
    // "w".
    garbage += std::string("\n[s]\nk=v\0w\n\0", 12);
    TIniFile ini(dir.Write("g.ini", garbage));
    EXPECT_EQ(ini.ReadString("s", "k", "d"), "v");
    EXPECT_EQ(ini.ReadString("s", "x", "d"), "d");
}

TEST(IniFile, AFileLargerThanTheLimitIsNotRead) {
    TempDir dir;
    // Sparse: 2 GiB that cost nothing to make, and must cost nothing to look at.
    std::string name = dir.Write("big.ini", "[s]\nk=v\n");
    std::filesystem::resize_file(name, std::uintmax_t{2} << 30);
    TIniFile ini(name);
    EXPECT_EQ(ini.ReadString("s", "k", "d"), "d");
    EXPECT_EQ(ini.RefusedBecause(), "larger than 16777216 bytes");
    // The same object is used again: each lookup looks at the file anew, and the reason for
    // refusal is cleared once the file can be read. The zeros that fill it up to the limit do not
    // disturb the key at its start.
    std::filesystem::resize_file(name, TIniFile::kMaxFileSize);
    EXPECT_EQ(ini.ReadString("s", "k", "d"), "v") << "at the limit it is read";
    EXPECT_EQ(ini.RefusedBecause(), "");
}

TEST(IniFile, AnEditAppliesToTheNextLookup) {
    TempDir dir;
    std::string name = dir.Write("t.ini", "[s]\nk=one\n");
    TIniFile ini(name);
    EXPECT_EQ(ini.ReadString("s", "k", ""), "one");
    uint64_t generation = ini.Generation();
    // Same size, written at once: only the content tells the versions apart.
    dir.Write("t.ini", "[s]\nk=two\n");
    EXPECT_EQ(ini.ReadString("s", "k", ""), "two");
    EXPECT_NE(ini.Generation(), generation);
    // Values read earlier must not outlive the file: the lookup falls back to the default, and the
    // same object picks the file up again once it returns.
    std::filesystem::remove(name);
    EXPECT_EQ(ini.ReadString("s", "k", "gone"), "gone");
    dir.Write("t.ini", "[s]\nk=three\n");
    EXPECT_EQ(ini.ReadString("s", "k", ""), "three");
}

// ---------------------------------------------------------------------------------------------
// String list

TEST(StringList, KeepsEntriesInOrderWithTheirTags) {
    TStringList list;
    EXPECT_EQ(list.Add("b"), 0);
    EXPECT_EQ(list.Add("a"), 1);
    EXPECT_EQ(list.Add("b"), 2);  // duplicates stay, nothing is sorted
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Strings(0), "b");
    EXPECT_EQ(list.Strings(1), "a");
    EXPECT_EQ(list.Objects(2), 0);
    list.SetObjects(2, 77);
    // Text and tag of an entry are set apart from each other: the new text leaves tag 1 at 0, the
    // value an entry has until one is set.
    list.SetStrings(1, "z");
    EXPECT_EQ(list.Objects(2), 77);
    EXPECT_EQ(list.Objects(1), 0);
    EXPECT_EQ(list.Strings(1), "z");
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

TEST(StringList, BadPositionRaisesTheIndexError) {
    TStringList list;
    list.Add("only");
    // With one entry only 0 is valid: -1 lies below it, 1 is the first position past the end, and
    // 149 is far beyond.
    for (int i : {-1, 1, 149}) {
        std::string expected = "List index out of bounds (" + std::to_string(i) + ")";
        EXPECT_EQ(MessageOf<EStringListError>([&] { (void)list.Strings(i); }), expected);
        EXPECT_EQ(MessageOf<EStringListError>([&] { (void)list.Objects(i); }), expected);
        EXPECT_EQ(MessageOf<EStringListError>([&] { list.SetStrings(i, "x"); }), expected);
        EXPECT_EQ(MessageOf<EStringListError>([&] { list.SetObjects(i, 1); }), expected);
    }
    // The refused setters must have checked the position before writing, so the one entry is
    // unchanged.
    EXPECT_EQ(list.Strings(0), "only");
}

// Whole strings are compared, so "Roc" and "Rock " find nothing. The first match wins even over a
// closer one: "ROCK" gives 0, for "Rock", although entry 3 has exactly the same letters.
TEST(StringList, IndexOfIgnoresCaseAndTakesTheFirstMatch) {
    TStringList list;
    for (const char* s : {"Rock", "Hip-Hop", "", "ROCK", "\xC3\x84rger", "\xC4x"}) list.Add(s);
    struct Case {
        std::string find;
        int expected;
    };
    // The test runs in the C locale, which counts as UTF-8: "\xC3\x84" is A with diaeresis and
    // "\xC3\xA4" its lower case; the lone byte "\xC4" does not decode and matches only itself.
    const Case cases[] = {
        {"rock", 0},   {"ROCK", 0}, {"hip-hop", 1},      {"hiphop", -1}, {"", 2},
        {"Rock ", -1}, {"Roc", -1}, {"\xC3\xA4RGER", 4}, {"\xC4X", 5},   {"\xE4x", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(list.IndexOf(c.find), c.expected) << c.find;
}
