// Bytes as text: UTF-8 and UTF-16, backslash escapes and hex.

#include <random>

#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "platform/Escape.h"
#include "platform/Utf.h"

using namespace velmora;

namespace {

// The reference the tests below measure the decoders and EscapeBytes against, so it must not call
// any of them. It walks the string one sequence at a time and fails at the first bad one; an empty
// string passes.
bool IsUtf8(std::string_view s) {
    // A byte string is UTF-8 when iconv-free decoding by the usual table succeeds.
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte alone gives the length. 0xC0 and 0xC1 are left out because they could only
        // start overlong forms of ASCII, 0xF5 and above because they would pass U+10FFFF; a tail
        // byte in lead position gets 0 as well.
        std::size_t n = b < 0x80                 ? 1
                        : b >= 0xC2 && b <= 0xDF ? 2
                        : b >= 0xE0 && b <= 0xEF ? 3
                        : b >= 0xF0 && b <= 0xF4 ? 4
                                                 : 0;
        // The length has to be checked before the loop below reads s[i + k], or a sequence cut
        // short would be read past its end.
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        // The mask keeps the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. For D0 96 that is 0x10, then 0x10 << 6 | 0x16 = 0x416.
        unsigned c = n == 1 ? b : b & (0xFF >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) c = c << 6 | (s[i + k] & 0x3F);
        // Tails in the right form can still spell a forbidden value: E0 9F BF gives 0x7FF, which
        // fits in two bytes. Two-byte forms need no such test, since a lead of 0xC2 already gives
        // at least 0x80.
        if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
            (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// Byte strings biased towards the interesting bytes: controls, backslash, "x", UTF-8 leads and
// tails.
std::vector<std::string> Samples() {
    // The fixed seed gives the same strings on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::string> samples;
    // Each byte value stands once before an "x" and once at the very end, so a lead byte is met
    // both with a wrong tail and cut off.
    for (int b = 0; b < 256; ++b) samples.push_back(std::string(1, char(b)) + "x" + char(b));
    for (int i = 0; i < 2000; ++i) {
        std::string s(random() % 24, '\0');
        // The space after \xff also ends that hex escape; without it the "a0" would be read as
        // more of its digits.
        const char pool[] = "\\x\t\n\r\x01\x7f\x80\xbf\xc3\xd0\xe2\xed\xf0\xf4\xff a0";
        // About two bytes in three come from the pool. The - 1 leaves out the literal's closing
        // zero, so zero bytes come only from the other branch.
        for (char& ch : s)
            ch = random() % 3 ? pool[random() % (sizeof pool - 1)] : char(random() % 256);
        samples.push_back(s);
    }
    return samples;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UTF-8 and UTF-16

TEST(Utf, DecodesOnlyWellFormedUtf8) {
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t length;  // 0: not well-formed
        char32_t cp;
    } cases[] = {
        {"ASCII", "A", 1, U'A'},
        {"a zero byte", std::string(1, '\0'), 1, 0},
        {"two bytes", "\xD0\x96", 2, U'\u0416'},
        {"three bytes", "\xE2\x82\xAC", 3, U'\u20AC'},
        {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
        {"the last code point", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
        {"a stray tail", "\x80", 0, 0},
        {"an overlong slash", "\xC0\xAF", 0, 0},
        {"an overlong three-byte form", "\xE0\x9F\xBF", 0, 0},
        {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", 0, 0},
        {"a surrogate", "\xED\xA0\x80", 0, 0},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"cut short", "\xE2\x82", 0, 0},
        {"a lead where a tail belongs", "\xD0\xD0", 0, 0},
        {"no lead byte at all", "\xFF", 0, 0},
    };
    for (const Case& c : cases) {
        // Preset to a value that is no code point, so a decoder that returns a length without
        // storing the character fails, even for the zero byte.
        char32_t cp = 0xFFFFFFFF;
        EXPECT_EQ(DecodeUtf8(c.bytes, 0, cp), c.length) << c.name;
        if (c.length) {
            EXPECT_EQ(cp, c.cp) << c.name;
        }
    }
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8("ab\xD0\x96", 2, cp), 2u) << "at a position inside the text";
    EXPECT_EQ(cp, U'\u0416');
}

TEST(Utf, Utf8AndUtf16RoundTripAndPairsStandForOneCharacter) {
    const std::u16string texts[] = {u"", u"plain", u"\u0416\u0443\u043A", u"\U0001F600 smile",
                                    u"\U0010FFFF"};
    for (const std::u16string& text : texts) {
        EXPECT_TRUE(WellFormedUtf16(text));
        const std::string utf8 = Utf16ToUtf8(text);
        // Checked by the independent decoder, because errors that mirror each other in the two
        // conversions would cancel out in the round trip.
        EXPECT_TRUE(IsUtf8(utf8));
        EXPECT_EQ(Utf8ToUtf16(utf8), text);
    }
    EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    std::u16string pair;
    // 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
    AppendUtf16(pair, U'\U0001F600');
    EXPECT_EQ(pair, u"\U0001F600");
    EXPECT_EQ(pair.size(), 2u);
}

TEST(Utf, ALoneSurrogateIsNoUnicodeAndShowsAsItsThreeBytes) {
    const std::u16string lone[] = {
        std::u16string(1, char16_t(0xD83D)),                         // a high half alone
        std::u16string(u"x") + char16_t(0xDE00),                     // a low half alone
        std::u16string(1, char16_t(0xDE00)) + char16_t(0xD83D),      // a pair the wrong way
        std::u16string(u"\U0001F600") + char16_t(0xDC80) + u"tail",  // after a good pair
    };
    for (const std::u16string& text : lone) EXPECT_FALSE(WellFormedUtf16(text));
    // This direction does not refuse a lone half: 0xDC80 is spelled out by the three-byte pattern
    // as ED B2 80, which the strict decoder then rejects.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(u"a") + char16_t(0xDC80)), "a\xED\xB2\x80");
    EXPECT_FALSE(Utf8ToUtf16("a\xED\xB2\x80")) << "the three bytes of a surrogate are refused";
    EXPECT_TRUE(IsSurrogate(0xD800) && IsSurrogate(0xDFFF));
    EXPECT_FALSE(IsSurrogate(0xD7FF) || IsSurrogate(0xE000));
    EXPECT_TRUE(IsHighSurrogate(0xDBFF) && !IsHighSurrogate(0xDC00));
    EXPECT_TRUE(IsLowSurrogate(0xDC00) && !IsLowSurrogate(0xDBFF));
}

// The strict decoder and the names' decoder (which keeps every byte, a stray one as U+DC80 + its
// value) read the same text the same way; the strict one refuses exactly what the other had to
// keep as bytes.
TEST(Utf, StrictDecodingAgreesWithTheDecodingOfNames) {
    for (const std::string& bytes : Samples()) {
        const std::u16string names = AnsiToUtf16(bytes);
        std::optional<std::u16string> strict = Utf8ToUtf16(bytes);
        EXPECT_EQ(strict.has_value(), IsUtf8(bytes)) << EscapeBytes(bytes);
        // A byte kept as a lone low surrogate makes the names' text ill-formed, so a single stray
        // byte must show in both results.
        EXPECT_EQ(strict.has_value(), WellFormedUtf16(names)) << EscapeBytes(bytes);
        if (strict) {
            EXPECT_EQ(*strict, names) << EscapeBytes(bytes);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Escapes

TEST(EscapeBytes, WritesTheBytesThatBreakALineAsEscapes) {
    // A backslash is itself doubled, so a name that really contains \x41 is not read back as "A".
    // Literals are split after \x9B because the "3" that follows would count as a hex digit.
    struct Case {
        std::string bytes, controls, journal;
    } cases[] = {
        {"plain name.mp3", "plain name.mp3", "plain name.mp3"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd", "a\\tb\\nc\\rd"},
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f", "\\x00\\x01\\x1f\\x7f"},
        {"100% \\x41", "100% \\\\x41", "100% \\\\x41"},
        {"\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80", "\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80"},
        // Stray, overlong, surrogate, cut-off and beyond U+10FFFF: bytes, not text.
        {"\xFF\xC0\x80\xED\xA0\x80\xD0", "\xFF\xC0\x80\xED\xA0\x80\xD0",
         "\\xff\\xc0\\x80\\xed\\xa0\\x80\\xd0"},
        {"\xF4\x90\x80\x80x", "\xF4\x90\x80\x80x", "\\xf4\\x90\\x80\\x80x"},
        // C1 controls: U+009B starts a control sequence on some terminals. U+00A0 is text.
        {"a\xC2\x9B"
         "31m\xC2\x80\xC2\x9F\xC2\xA0",
         "a\xC2\x9B"
         "31m\xC2\x80\xC2\x9F\xC2\xA0",
         "a\\xc2\\x9b"
         "31m\\xc2\\x80\\xc2\\x9f\xC2\xA0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeBytes(c.bytes, EscapeSet::Controls), c.controls) << c.controls;
        EXPECT_EQ(EscapeBytes(c.bytes, EscapeSet::ControlsAndNonUtf8), c.journal) << c.journal;
        EXPECT_EQ(EscapeBytes(c.bytes), c.journal) << "by default: " << c.journal;
    }
}

TEST(EscapeBytes, EveryByteStringComesBackExactly) {
    for (const std::string& s : Samples()) {
        for (EscapeSet set : {EscapeSet::Controls, EscapeSet::ControlsAndNonUtf8}) {
            std::string escaped = EscapeBytes(s, set);
            EXPECT_EQ(UnescapeBytes(escaped), s);
            // The explicit length 4 keeps the zero byte in the set searched for.
            EXPECT_EQ(escaped.find_first_of(std::string("\t\n\r\0", 4)), std::string::npos);
            // Only this set promises UTF-8; with Controls a byte such as 0xFF passes through
            // unchanged.
            if (set == EscapeSet::ControlsAndNonUtf8) {
                EXPECT_TRUE(IsUtf8(escaped)) << escaped;
            }
        }
    }
}

TEST(UnescapeBytes, RefusesWhatNoEscapingGives) {
    // A lone or trailing backslash, an unknown letter, missing or wrong digits, a capital X and
    // the C form \0 are all refused rather than kept as plain text.
    for (const char* text : {"\\", "a\\", "\\q", "\\x", "\\x4", "\\x4g", "\\X41", "\\0"})
        EXPECT_FALSE(UnescapeBytes(text)) << text;
    EXPECT_EQ(UnescapeBytes("\\x4A\\x4a"), "JJ") << "either case of hex digits";
}

// ---------------------------------------------------------------------------------------------
// Hex

TEST(Hex, TwoLowerCaseDigitsPerByteAndBackInEitherCase) {
    EXPECT_EQ(ToHex(std::string_view("")), "");
    EXPECT_EQ(ToHex(std::string("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
    const std::vector<uint8_t> bytes = {0xDE, 0xAD, 0x00, 0x7F};
    EXPECT_EQ(ToHex(bytes), "dead007f");
    std::string out = "x=";
    AppendHex(out, bytes);
    EXPECT_EQ(out, "x=dead007f") << "appended after what is there";
    // The length is given because the zero byte would otherwise end the string after two bytes.
    EXPECT_EQ(FromHex("dead007f"), std::string("\xDE\xAD\x00\x7F", 4));
    EXPECT_EQ(FromHex("DEAD007F"), std::string("\xDE\xAD\x00\x7F", 4));
    // Empty input is a success holding an empty string, unlike the refusals in the next test,
    // which hold nothing.
    EXPECT_EQ(FromHex(""), "");
    for (const std::string& s : Samples()) EXPECT_EQ(FromHex(ToHex(s)), s);
}

TEST(Hex, RefusesWhatIsNoHex) {
    // Besides odd lengths and wrong digits, the list has signs, spaces and a "0x" prefix, which a
    // parser built on strtoul would let through.
    for (const char* text : {"a", "abc", "0g", "g0", "+1", "-1", " 1", "0x", "1 "})
        EXPECT_FALSE(FromHex(text)) << text;
}
