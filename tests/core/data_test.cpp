// The data files shipped with the program: the translation tables checked letter by letter
// against each standard's letter list written here and the Windows-1251 code page, and the
// three texts shown in the window.

#include <iconv.h>

#include <clocale>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/TableCheck.h"
#include "core/TranslationTable.h"
#include "platform/IniFile.h"

using namespace velmora;

namespace {

// The build supplies this folder. It must be the data folder inside the source tree and not an
// installed copy, since several tests below climb out of it with "/../" to reach the licence, the
// man pages and the packaging files.
const std::string kDataDir = VELMORA_DATA_DIR;

// ICAO Doc 9303, 7th edition, Cyrillic to Latin (ASCII, one letter at a time): each
// capital with its small letter and the capital's value; the small letter takes the value in
// small case. Ѐ and Ѝ, the accented forms of Е and И, go as E and I, as accented letters do in
// the standard's Latin table. The soft sign, which the standard drops, is an apostrophe: an empty
// value would leave it as it is.
struct Letter {
    // One UTF-16 unit is enough for each letter listed here, and it widens without loss to the
    // char32_t keys of the maps built from these rows.
    char16_t capital, small;
    const char* value;
};
// The fallback for every table: 49 pairs, so 98 letters, the same count that
// EveryLetterOfTheBlockHasAKey finds on its own by asking the locale.
constexpr Letter kIcao[] = {
    {u'А', u'а', "A"},  {u'Б', u'б', "B"},    {u'В', u'в', "V"},  {u'Г', u'г', "G"},
    {u'Д', u'д', "D"},  {u'Е', u'е', "E"},    {u'Ж', u'ж', "Zh"}, {u'З', u'з', "Z"},
    {u'И', u'и', "I"},  {u'Й', u'й', "I"},    {u'К', u'к', "K"},  {u'Л', u'л', "L"},
    {u'М', u'м', "M"},  {u'Н', u'н', "N"},    {u'О', u'о', "O"},  {u'П', u'п', "P"},
    {u'Р', u'р', "R"},  {u'С', u'с', "S"},    {u'Т', u'т', "T"},  {u'У', u'у', "U"},
    {u'Ф', u'ф', "F"},  {u'Х', u'х', "Kh"},   {u'Ц', u'ц', "Ts"}, {u'Ч', u'ч', "Ch"},
    {u'Ш', u'ш', "Sh"}, {u'Щ', u'щ', "Shch"}, {u'Ъ', u'ъ', "Ie"}, {u'Ы', u'ы', "Y"},
    {u'Ь', u'ь', "'"},  {u'Э', u'э', "E"},    {u'Ю', u'ю', "Iu"}, {u'Я', u'я', "Ia"},
    {u'Ѐ', u'ѐ', "E"},  {u'Ё', u'ё', "E"},    {u'Ђ', u'ђ', "D"},  {u'Ѓ', u'ѓ', "G"},
    {u'Є', u'є', "Ie"}, {u'Ѕ', u'ѕ', "Dz"},   {u'І', u'і', "I"},  {u'Ї', u'ї', "I"},
    {u'Ј', u'ј', "J"},  {u'Љ', u'љ', "Lj"},   {u'Њ', u'њ', "Nj"}, {u'Ћ', u'ћ', "C"},
    {u'Ќ', u'ќ', "K"},  {u'Ѝ', u'ѝ', "I"},    {u'Ў', u'ў', "U"},  {u'Џ', u'џ', "Dz"},
    {u'Ґ', u'ґ', "G"},
};

// The typographic marks of Windows-1251 that the [mp3tag] section turns into ASCII.
const std::map<char32_t, std::string> kMarks = {
    {U'«', "\""}, {U'»', "\""}, {U'„', "\""},  {U'“', "\""}, {U'”', "\""},
    {U'–', "-"},  {U'—', "-"},  {U'…', "..."}, {U'№', "No"},
};

// A letter of a language's own alphabet as its standard writes it: the capital's value, and
// the small letter's where that is not the capital's in small case.
struct Own {
    char16_t capital, small;
    const char* capitalValue;
    // Null makes ExpectedLetters derive the small letter's value with Lower. It is set where
    // position in the word matters: the Ukrainian Й has "Y" and "i", which lower-casing "Y" would
    // not give.
    const char* smallValue = nullptr;
};

// Russian, popular style after BGN/PCGN 1947: Ye and Ë of the system written E and Yo; the hard
// and soft signs, which the style drops, as apostrophes (a table cannot delete a letter).
const std::vector<Own> kRussian = {
    {u'А', u'а', "A"},  {u'Б', u'б', "B"},  {u'В', u'в', "V"},    {u'Г', u'г', "G"},
    {u'Д', u'д', "D"},  {u'Е', u'е', "E"},  {u'Ё', u'ё', "Yo"},   {u'Ж', u'ж', "Zh"},
    {u'З', u'з', "Z"},  {u'И', u'и', "I"},  {u'Й', u'й', "Y"},    {u'К', u'к', "K"},
    {u'Л', u'л', "L"},  {u'М', u'м', "M"},  {u'Н', u'н', "N"},    {u'О', u'о', "O"},
    {u'П', u'п', "P"},  {u'Р', u'р', "R"},  {u'С', u'с', "S"},    {u'Т', u'т', "T"},
    {u'У', u'у', "U"},  {u'Ф', u'ф', "F"},  {u'Х', u'х', "Kh"},   {u'Ц', u'ц', "Ts"},
    {u'Ч', u'ч', "Ch"}, {u'Ш', u'ш', "Sh"}, {u'Щ', u'щ', "Shch"}, {u'Ъ', u'ъ', "'"},
    {u'Ы', u'ы', "Y"},  {u'Ь', u'ь', "'"},  {u'Э', u'э', "E"},    {u'Ю', u'ю', "Yu"},
    {u'Я', u'я', "Ya"},
};

// Ukrainian, national system 2010: a capital takes the form at the start of a word, a small
// letter the form inside one.
const std::vector<Own> kUkrainian = {
    {u'А', u'а', "A"},        {u'Б', u'б', "B"},      {u'В', u'в', "V"},  {u'Г', u'г', "H"},
    {u'Ґ', u'ґ', "G"},        {u'Д', u'д', "D"},      {u'Е', u'е', "E"},  {u'Є', u'є', "Ye", "ie"},
    {u'Ж', u'ж', "Zh"},       {u'З', u'з', "Z"},      {u'И', u'и', "Y"},  {u'І', u'і', "I"},
    {u'Ї', u'ї', "Yi", "i"},  {u'Й', u'й', "Y", "i"}, {u'К', u'к', "K"},  {u'Л', u'л', "L"},
    {u'М', u'м', "M"},        {u'Н', u'н', "N"},      {u'О', u'о', "O"},  {u'П', u'п', "P"},
    {u'Р', u'р', "R"},        {u'С', u'с', "S"},      {u'Т', u'т', "T"},  {u'У', u'у', "U"},
    {u'Ф', u'ф', "F"},        {u'Х', u'х', "Kh"},     {u'Ц', u'ц', "Ts"}, {u'Ч', u'ч', "Ch"},
    {u'Ш', u'ш', "Sh"},       {u'Щ', u'щ', "Shch"},   {u'Ь', u'ь', "'"},  {u'Ю', u'ю', "Yu", "iu"},
    {u'Я', u'я', "Ya", "ia"},
};

// Belarusian, BGN/PCGN 1979, with Yo for its Yë.
const std::vector<Own> kBelarusian = {
    {u'А', u'а', "A"},  {u'Б', u'б', "B"},  {u'В', u'в', "V"},  {u'Г', u'г', "H"},
    {u'Д', u'д', "D"},  {u'Е', u'е', "Ye"}, {u'Ё', u'ё', "Yo"}, {u'Ж', u'ж', "Zh"},
    {u'З', u'з', "Z"},  {u'І', u'і', "I"},  {u'Й', u'й', "Y"},  {u'К', u'к', "K"},
    {u'Л', u'л', "L"},  {u'М', u'м', "M"},  {u'Н', u'н', "N"},  {u'О', u'о', "O"},
    {u'П', u'п', "P"},  {u'Р', u'р', "R"},  {u'С', u'с', "S"},  {u'Т', u'т', "T"},
    {u'У', u'у', "U"},  {u'Ў', u'ў', "W"},  {u'Ф', u'ф', "F"},  {u'Х', u'х', "Kh"},
    {u'Ц', u'ц', "Ts"}, {u'Ч', u'ч', "Ch"}, {u'Ш', u'ш', "Sh"}, {u'Ы', u'ы', "Y"},
    {u'Ь', u'ь', "'"},  {u'Э', u'э', "E"},  {u'Ю', u'ю', "Yu"}, {u'Я', u'я', "Ya"},
};

// Bulgarian, Transliteration Act 2009 (its rule for a final "ия" needs context: left out).
const std::vector<Own> kBulgarian = {
    {u'А', u'а', "A"},  {u'Б', u'б', "B"},   {u'В', u'в', "V"},  {u'Г', u'г', "G"},
    {u'Д', u'д', "D"},  {u'Е', u'е', "E"},   {u'Ж', u'ж', "Zh"}, {u'З', u'з', "Z"},
    {u'И', u'и', "I"},  {u'Й', u'й', "Y"},   {u'К', u'к', "K"},  {u'Л', u'л', "L"},
    {u'М', u'м', "M"},  {u'Н', u'н', "N"},   {u'О', u'о', "O"},  {u'П', u'п', "P"},
    {u'Р', u'р', "R"},  {u'С', u'с', "S"},   {u'Т', u'т', "T"},  {u'У', u'у', "U"},
    {u'Ф', u'ф', "F"},  {u'Х', u'х', "H"},   {u'Ц', u'ц', "Ts"}, {u'Ч', u'ч', "Ch"},
    {u'Ш', u'ш', "Sh"}, {u'Щ', u'щ', "Sht"}, {u'Ъ', u'ъ', "A"},  {u'Ь', u'ь', "Y"},
    {u'Ю', u'ю', "Yu"}, {u'Я', u'я', "Ya"},
};

// Serbian: the Latin alphabet's letters without their marks, Đ as Dj.
const std::vector<Own> kSerbian = {
    {u'А', u'а', "A"},  {u'Б', u'б', "B"},  {u'В', u'в', "V"}, {u'Г', u'г', "G"},
    {u'Д', u'д', "D"},  {u'Ђ', u'ђ', "Dj"}, {u'Е', u'е', "E"}, {u'Ж', u'ж', "Z"},
    {u'З', u'з', "Z"},  {u'И', u'и', "I"},  {u'Ј', u'ј', "J"}, {u'К', u'к', "K"},
    {u'Л', u'л', "L"},  {u'Љ', u'љ', "Lj"}, {u'М', u'м', "M"}, {u'Н', u'н', "N"},
    {u'Њ', u'њ', "Nj"}, {u'О', u'о', "O"},  {u'П', u'п', "P"}, {u'Р', u'р', "R"},
    {u'С', u'с', "S"},  {u'Т', u'т', "T"},  {u'Ћ', u'ћ', "C"}, {u'У', u'у', "U"},
    {u'Ф', u'ф', "F"},  {u'Х', u'х', "H"},  {u'Ц', u'ц', "C"}, {u'Ч', u'ч', "C"},
    {u'Џ', u'џ', "Dz"}, {u'Ш', u'ш', "S"},
};

// Macedonian, the government's ASCII romanization of 2008.
const std::vector<Own> kMacedonian = {
    {u'А', u'а', "A"},  {u'Б', u'б', "B"},  {u'В', u'в', "V"},  {u'Г', u'г', "G"},
    {u'Д', u'д', "D"},  {u'Ѓ', u'ѓ', "Gj"}, {u'Е', u'е', "E"},  {u'Ж', u'ж', "Zh"},
    {u'З', u'з', "Z"},  {u'Ѕ', u'ѕ', "Dz"}, {u'И', u'и', "I"},  {u'Ј', u'ј', "J"},
    {u'К', u'к', "K"},  {u'Л', u'л', "L"},  {u'Љ', u'љ', "Lj"}, {u'М', u'м', "M"},
    {u'Н', u'н', "N"},  {u'Њ', u'њ', "Nj"}, {u'О', u'о', "O"},  {u'П', u'п', "P"},
    {u'Р', u'р', "R"},  {u'С', u'с', "S"},  {u'Т', u'т', "T"},  {u'Ќ', u'ќ', "Kj"},
    {u'У', u'у', "U"},  {u'Ф', u'ф', "F"},  {u'Х', u'х', "H"},  {u'Ц', u'ц', "C"},
    {u'Ч', u'ч', "Ch"}, {u'Џ', u'џ', "Dj"}, {u'Ш', u'ш', "Sh"},
};

// One shipped table and what is expected of it; every DataTable test runs once for each of these.
struct TableFile {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores only.
    const char* name;
    const char* path;          // under the data folder
    // Empty marks the base table, which is ICAO throughout; the DataVariants tests skip such an
    // entry.
    std::vector<Own> own;      // the language's alphabet; every other letter as ICAO writes it
    // Counts capital and small pairs, not characters. It is written by hand and not taken from the
    // list, so that a row lost from the list shows up as a difference.
    std::size_t alphabetSize;  // letters in the language's alphabet
    const char* infoMentions;  // what its info= line names
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// messages; without it the struct would be printed as raw bytes.
void PrintTo(const TableFile& t, std::ostream* os) {
    *os << t.path;
}

// The base table must stay first, because DataVariants takes kTables[0] as the plain ICAO letters.
// The array must also stay below the alphabets it copies: they are filled at program start in the
// order of their definitions.
const TableFile kTables[] = {
    {"tt", "tt.ini", {}, 0, "ICAO Doc 9303"},
    {"ru", "tables/ru.ini", kRussian, 33, "BGN/PCGN"},
    {"uk", "tables/uk.ini", kUkrainian, 33, "national system 2010"},
    {"be", "tables/be.ini", kBelarusian, 32, "BGN/PCGN 1979"},
    {"bg", "tables/bg.ini", kBulgarian, 30, "Transliteration Act 2009"},
    {"sr", "tables/sr.ini", kSerbian, 30, "ASCII forms"},
    {"mk", "tables/mk.ini", kMacedonian, 31, "ASCII romanization 2008"},
};

// Changes ASCII letters only and does not ask the locale, so the result is the same inside and
// outside a Utf8Ctype scope. Other characters pass through: "Shch" gives "shch", and "'" stays
// "'".
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Code point -> value for every letter of a table: its own alphabet, the rest as ICAO.
std::map<char32_t, std::string> ExpectedLetters(const TableFile& table) {
    std::map<char32_t, std::string> out;
    for (const Letter& l : kIcao) {
        out[l.capital] = l.value;
        out[l.small] = Lower(l.value);
    }
    // Runs second so that a language's own letters replace the ICAO values already stored. For
    // Ukrainian, Г goes from "G" to "H", while й is set to "i" again and so does not differ from
    // the base table.
    for (const Own& o : table.own) {
        out[o.capital] = o.capitalValue;
        out[o.small] = o.smallValue ? o.smallValue : Lower(o.capitalValue);
    }
    return out;
}

// Returns nothing only when the file cannot be opened; an empty file gives an empty string. Binary
// mode keeps the bytes as they are, which the licence comparison and the line checks rely on.
std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

IniData LoadIni(const std::string& path) {
    std::optional<std::string> text = ReadFile(path);
    // An ASSERT cannot be used in a function that returns a value, so an unreadable file is
    // recorded as a failure here and the caller goes on with an empty text. The callers therefore
    // check a section's pointer before they use it.
    EXPECT_TRUE(text) << path;
    return IniData::Parse(text.value_or(""));
}

// The number of a key "f" + decimal digits without leading zeros, as lookups form it.
std::optional<unsigned> KeyNumber(const std::string& key) {
    // Refuses "f" alone and "f01" but lets "f0" through. Names such as "info" fail on the first
    // letter, which is how callers tell the description from a letter's key.
    if (key.size() < 2 || key[0] != 'f' || (key[1] == '0' && key.size() > 2)) return std::nullopt;
    unsigned n = 0;
    for (char c : key.substr(1)) {
        // The limit is tested before the multiplication, so n can reach at most 100000 * 10 + 9
        // and cannot overflow, however many digits a key has.
        if (c < '0' || c > '9' || n > 100000) return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// The reverse of KeyNumber. What the number means depends on the section: in [translate] it is the
// code point, so Ж is "f1046"; in [mp3tag] it is the Windows-1251 byte, so the same letter is
// "f198".
std::string Key(char32_t c) {
    return "f" + std::to_string(static_cast<unsigned>(c));
}

// Owns one iconv descriptor for one direction of conversion. A failed open is reported once in the
// constructor, and after that each conversion returns nothing.
class Iconv {
public:
    Iconv(const char* to, const char* from) : FCd(::iconv_open(to, from)) {
        EXPECT_NE(FCd, reinterpret_cast<iconv_t>(-1)) << from << " -> " << to;
    }
    ~Iconv() {
        if (FCd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(FCd);
    }
    // A copy would close the same descriptor a second time.
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    // The whole input converted, or nothing when any of it does not convert.
    std::optional<std::string> operator()(const std::string& in) const {
        if (FCd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
        // iconv wants a pointer to non-const input, hence the copy. Four output bytes for each
        // input byte cover the widest case used here, one Windows-1251 byte turned into UTF-32;
        // the other direction never grows.
        std::string src = in, out(in.size() * 4 + 4, '\0');
        char* s = src.data();
        char* d = out.data();
        std::size_t sl = src.size(), dl = out.size();
        ::iconv(FCd, nullptr, nullptr, nullptr, nullptr);
        // The error value covers an invalid sequence, one cut off at the end and a full output
        // buffer alike, so a partly converted text is never returned. The call before this one
        // puts the descriptor back in its initial state, because the converters are kept and used
        // again after a failure.
        if (::iconv(FCd, &s, &sl, &d, &dl) == static_cast<std::size_t>(-1)) return std::nullopt;
        // dl now holds the room left over. For a single byte turned into UTF-32 the buffer has 8
        // bytes, 4 are written and 4 remain, so the result is cut to 4.
        out.resize(out.size() - dl);
        return out;
    }

private:
    iconv_t FCd;
};

// The character a Windows-1251 byte stands for, or nothing for a byte the code page leaves out.
std::optional<char32_t> FromCp1251(unsigned byte) {
    // Opened on the first call and kept, as callers go through all 256 bytes. Naming the byte
    // order in "UTF-32LE" keeps iconv from putting a byte order mark in front, so one character is
    // exactly four bytes.
    static const Iconv decode("UTF-32LE", "CP1251");
    std::optional<std::string> u = decode(std::string(1, static_cast<char>(byte)));
    if (!u || u->size() != 4) return std::nullopt;
    char32_t c = 0;
    // Goes from the highest byte to the lowest. Ж arrives as 16 04 00 00 and becomes 0x0416. The
    // cast to unsigned char stops bytes from 0x80 up from being sign-extended over the bits
    // already gathered.
    for (int i = 3; i >= 0; --i) c = (c << 8) | static_cast<unsigned char>((*u)[i]);
    return c;
}

// For the test's own sample texts: a character that the code page lacks is a mistake in the
// sample, so it is reported here and an empty string is returned.
std::string Utf8ToCp1251(const std::string& text) {
    static const Iconv encode("CP1251", "UTF-8");
    std::optional<std::string> out = encode(text);
    EXPECT_TRUE(out) << text;
    return out.value_or("");
}

// A byte from 0x80 up is refused whether char is signed (it is below 0x20) or unsigned (it is
// above 0x7E). Tabs and carriage returns are refused too. An empty string passes, so callers that
// need a value test for that separately.
bool IsPrintableAscii(const std::string& s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Sets the character classification of a UTF-8 locale for the scope.
class Utf8Ctype {
public:
    // setlocale returns a pointer to storage that the next call may overwrite, so the old name is
    // copied into a string before the switch.
    Utf8Ctype() : FOld(std::setlocale(LC_CTYPE, nullptr)) {
        // The system may not have this locale. The old one then stays in force, and the tests
        // check Ok() before they trust iswalpha or iswupper.
        FOk = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    }
    ~Utf8Ctype() { std::setlocale(LC_CTYPE, FOld.c_str()); }
    // The locale belongs to the whole process; a copy would restore it a second time, at the wrong
    // moment.
    Utf8Ctype(const Utf8Ctype&) = delete;
    Utf8Ctype& operator=(const Utf8Ctype&) = delete;
    bool Ok() const { return FOk; }

private:
    std::string FOld;
    bool FOk = false;
};

// Fixture of the tests that hold for each shipped table; the parameter is the table's entry in
// kTables.
class DataTable : public testing::TestWithParam<TableFile> {
protected:
    std::string Path() const { return kDataDir + "/" + GetParam().path; }
};

// Compares in both directions: the first loop finds keys that are unknown, malformed or have a
// wrong value, the second finds letters that the file lacks.
TEST_P(DataTable, TranslateKeysAreTheStandardsLetters) {
    IniData ini = LoadIni(Path());
    // Points into ini, which must therefore live as long as s is used.
    const IniData::Section* s = ini.FindSection("translate");
    ASSERT_TRUE(s);
    std::map<char32_t, std::string> expected = ExpectedLetters(GetParam());
    for (const auto& [key, value] : *s) {
        if (key == "info") continue;
        std::optional<unsigned> n = KeyNumber(key);
        // Stops the test, since the number is used right below. An unknown letter or a wrong value
        // only adds a failure, so one run lists all of them.
        ASSERT_TRUE(n) << "not a key a lookup asks for: " << key;
        auto it = expected.find(*n);
        if (it == expected.end()) {
            ADD_FAILURE() << key << " is not a letter of the table";
            continue;
        }
        EXPECT_EQ(value, it->second) << key;
    }
    for (const auto& [c, value] : expected)
        EXPECT_TRUE(s->contains(Key(c))) << Key(c) << " missing";
}

// Takes its letters from the C library's classification and not from the lists above, so a letter
// forgotten both in kIcao and in the table is still noticed.
TEST_P(DataTable, EveryLetterOfTheBlockHasAKey) {
    IniData ini = LoadIni(Path());
    const IniData::Section* s = ini.FindSection("translate");
    ASSERT_TRUE(s);
    Utf8Ctype ctype;
    ASSERT_TRUE(ctype.Ok());
    // Makes sure the locale really classifies Cyrillic; otherwise the loops below would skip every
    // character and check no key at all.
    ASSERT_TRUE(std::iswalpha(L'Ж'));
    int letters = 0;
    auto check = [&](wchar_t first, wchar_t last) {
        for (wchar_t c = first; c <= last; ++c) {
            if (!std::iswalpha(static_cast<wint_t>(c))) continue;
            ++letters;
            auto it = s->find(Key(static_cast<char32_t>(c)));
            EXPECT_TRUE(it != s->end() && !it->second.empty()) << Key(static_cast<char32_t>(c));
        }
    };
    // 96 characters here and the two forms of Ґ in the next range make up the 98 expected below.
    check(0x0400, 0x045F);
    check(0x0490, 0x0491);
    EXPECT_EQ(letters, 98);  // the ranges hold letters only
}

TEST_P(DataTable, ValuesArePrintableAsciiWithTitleCaseCapitals) {
    IniData ini = LoadIni(Path());
    Utf8Ctype ctype;
    ASSERT_TRUE(ctype.Ok());
    for (const char* section : {"translate", "mp3tag"}) {
        const IniData::Section* s = ini.FindSection(section);
        ASSERT_TRUE(s) << section;
        for (const auto& [key, value] : *s) {
            EXPECT_FALSE(value.empty()) << section << " " << key;
            EXPECT_TRUE(IsPrintableAscii(value)) << section << " " << key << "=" << value;
        }
    }
    for (const auto& [key, value] : *ini.FindSection("translate")) {
        std::optional<unsigned> n = KeyNumber(key);
        // Passes over the description, which has no number, and over empty values, which were
        // reported above and for which substr(1) would throw.
        if (!n || value.empty()) continue;
        // Needs the UTF-8 locale set above: in the plain "C" locale Cyrillic capitals are not
        // recognised as such.
        bool capital = std::iswupper(static_cast<wint_t>(*n));
        std::string tail = value.substr(1);
        // Only the first character may be a capital: "Shch" passes and "SHCH" does not. The value
        // of a capital Ь or Ъ may also be a lone apostrophe, which has no case.
        EXPECT_EQ(tail, Lower(tail)) << key << "=" << value;
        if (capital)
            EXPECT_TRUE(value == "'" || (value[0] >= 'A' && value[0] <= 'Z'))
                << key << "=" << value;
        else
            EXPECT_EQ(value, Lower(value)) << key;
    }
}

// The keys here are byte values, so each is turned into its character first and then looked up:
// 198 is Ж and must give "Zh", while 185 is №, not a letter, and must give the "No" of kMarks.
TEST_P(DataTable, Mp3tagKeysAreTheSameLettersInWindows1251) {
    IniData ini = LoadIni(Path());
    const IniData::Section* s = ini.FindSection("mp3tag");
    ASSERT_TRUE(s);
    std::map<char32_t, std::string> letters = ExpectedLetters(GetParam());
    for (const auto& [key, value] : *s) {
        std::optional<unsigned> n = KeyNumber(key);
        // A tag text is looked up byte by byte, so a number above 255 could not match anything.
        ASSERT_TRUE(n && *n <= 255) << "not a key a lookup asks for: " << key;
        std::optional<char32_t> c = FromCp1251(*n);
        ASSERT_TRUE(c) << key << " is no character in Windows-1251";
        if (auto l = letters.find(*c); l != letters.end())
            EXPECT_EQ(value, l->second) << key << " is " << Key(*c);
        else if (auto m = kMarks.find(*c); m != kMarks.end())
            EXPECT_EQ(value, m->second) << key;
        else
            ADD_FAILURE() << key << " is neither a letter nor a listed mark: " << Key(*c);
    }
    // And every letter and mark the code page has, has its key.
    int found = 0;
    for (unsigned b = 0; b <= 255; ++b) {
        std::optional<char32_t> c = FromCp1251(b);
        // Skips bytes without a character as well as ASCII and the signs that the section leaves
        // alone.
        if (!c || (!letters.contains(*c) && !kMarks.contains(*c))) continue;
        ++found;
        EXPECT_TRUE(s->contains(Key(b))) << Key(b) << " missing";
    }
    // The 98 letters less the four named here, and the nine marks of kMarks. The fixed sum also
    // fails if the decoding breaks and the loop finds too little.
    EXPECT_EQ(found, 94 + 9);  // Ѐ Ѝ ѐ ѝ have no byte
}

// Checks the lists in this file and not the shipped data. Putting capitals and small letters in
// one set also catches a capital typed in the small letter's place. The base table passes with no
// letters and a size of 0.
TEST_P(DataTable, OwnLettersAreTheWholeAlphabetOnce) {
    std::set<char16_t> letters;
    for (const Own& o : GetParam().own) {
        EXPECT_TRUE(letters.insert(o.capital).second) << Key(o.capital);
        EXPECT_TRUE(letters.insert(o.small).second) << Key(o.small);
    }
    EXPECT_EQ(GetParam().own.size(), GetParam().alphabetSize);
}

TEST_P(DataTable, InfoSaysWhatTheTableDoes) {
    std::string info = TranslationTable(Path()).Info();
    EXPECT_NE(info.find(GetParam().infoMentions), std::string::npos) << info;
    EXPECT_TRUE(IsPrintableAscii(info)) << info;
}

// Works on the raw text and not on the parsed sections, so each problem can be reported with its
// line.
TEST_P(DataTable, HoldsNothingTheTableCheckWarnsOf) {
    std::optional<std::string> text = ReadFile(Path());
    ASSERT_TRUE(text);
    for (const TableProblem& p : TableTextProblems(*text))
        ADD_FAILURE() << GetParam().path << ":" << p.Line << ": " << p.Text;
}

// The last argument names each run after its table, for example
// Shipped/DataTable.InfoSaysWhatTheTableDoes/ru, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Shipped, DataTable, testing::ValuesIn(kTables),
                         [](const testing::TestParamInfo<TableFile>& p) { return p.param.name; });

// Keys whose values differ between two sections, or that only one of them has.
std::set<std::string> DifferentKeys(const IniData::Section& a, const IniData::Section& b) {
    // The first loop takes the keys that are missing from b or have another value there; the
    // second only has to add those that a lacks.
    std::set<std::string> out;
    for (const auto& [key, value] : a)
        if (auto it = b.find(key); it == b.end() || it->second != value) out.insert(key);
    for (const auto& [key, value] : b)
        if (!a.contains(key)) out.insert(key);
    return out;
}

// Works out which keys should differ and demands exactly that set. Bulgarian changes Й, Х, Щ, Ъ,
// Ь, Ю and Я in both cases: 14 keys in [mp3tag], and the same 14 letters and the description in
// [translate]. A stray edit to any other letter of a variant fails here.
TEST(DataVariants, DifferFromTtIniInTheirOwnLettersOnly) {
    IniData base = LoadIni(kDataDir + "/tt.ini");
    std::map<char32_t, std::string> icao = ExpectedLetters(kTables[0]);
    for (const TableFile& t : kTables) {
        if (t.own.empty()) continue;
        IniData variant = LoadIni(kDataDir + "/" + t.path);
        std::set<std::string> translate{"info"}, mp3tag;
        std::set<char32_t> changed;
        for (const auto& [c, value] : ExpectedLetters(t))
            if (icao.at(c) != value) changed.insert(c);
        EXPECT_FALSE(changed.empty()) << t.name;
        for (char32_t c : changed) translate.insert(Key(c));
        // The lower half of the code page is ASCII and holds no Cyrillic.
        for (unsigned b = 128; b <= 255; ++b)
            if (std::optional<char32_t> c = FromCp1251(b); c && changed.contains(*c))
                mp3tag.insert(Key(b));
        // Each changed letter must have a byte of its own; if one had none, the expected [mp3tag]
        // keys would be incomplete and the comparison below would mean nothing.
        ASSERT_EQ(mp3tag.size(), changed.size()) << t.name;
        ASSERT_TRUE(base.FindSection("translate") && variant.FindSection("translate"));
        ASSERT_TRUE(base.FindSection("mp3tag") && variant.FindSection("mp3tag"));
        EXPECT_EQ(DifferentKeys(*base.FindSection("translate"), *variant.FindSection("translate")),
                  translate)
            << t.name;
        EXPECT_EQ(DifferentKeys(*base.FindSection("mp3tag"), *variant.FindSection("mp3tag")),
                  mp3tag)
            << t.name;
    }
}

// Compares the folder with the list both ways, so a new table without an entry in kTables fails,
// and so does an entry whose file is gone. The base table lies one folder up and is left out on
// both sides.
TEST(DataVariants, EveryShippedTableIsTested) {
    std::set<std::string> shipped, tested;
    for (const auto& e : std::filesystem::directory_iterator(kDataDir + "/tables"))
        shipped.insert("tables/" + e.path().filename().string());
    for (const TableFile& t : kTables)
        if (!t.own.empty()) tested.insert(t.path);
    EXPECT_EQ(shipped, tested);
}

// Whole names through the real lookup. Letters are replaced one by one without regard to their
// neighbours: in Єнакієве the і gives "i" and the є gives "ie", hence the double i of
// "Yenakiieve". Latin letters, digits and punctuation must come through unchanged.
TEST(DataSample, NamesComeOutInLatin) {
    struct Case {
        const char* table;
        std::u16string in, out;
    } cases[] = {
        {"tt.ini", u"Щука Жёлтая.mp3", u"Shchuka Zheltaia.mp3"},
        {"tt.ini", u"Гоголь - Мёртвые души", u"Gogol' - Mertvye dushi"},
        {"tt.ini", u"Ђорђе Љубичић", u"Dorde Ljubichic"},
        {"tt.ini", u"Ѕвезда Џем ЃЌ", u"Dzvezda Dzem GK"},
        {"tt.ini", u"Київ Ґанок Єва", u"Kiiv Ganok Ieva"},
        {"tt.ini", u"01 Track (Live).MP3", u"01 Track (Live).MP3"},
        {"tables/ru.ini", u"Ляпис Трубецкой - Воины света", u"Lyapis Trubetskoy - Voiny sveta"},
        {"tables/ru.ini", u"Щедрин Ёлка Хрущёв Цой", u"Shchedrin Yolka Khrushchyov Tsoy"},
        {"tables/ru.ini", u"Мумий Тролль - Утекай", u"Mumiy Troll' - Utekay"},
        {"tables/uk.ini", u"Київ Гуцули", u"Kyiv Hutsuly"},
        {"tables/uk.ini", u"Юрій Яготин Єнакієве Їжакевич",
         u"Yurii Yahotyn Yenakiieve Yizhakevych"},
        {"tables/uk.ini", u"Океан Ельзи - Обійми", u"Okean El'zy - Obiimy"},
        {"tables/be.ini", u"Гомель Магілёў Віцебск", u"Homyel' Mahilyow Vitsyebsk"},
        {"tables/bg.ini", u"София Щастие Пловдив", u"Sofiya Shtastie Plovdiv"},
        {"tables/bg.ini", u"Търговище Ямбол Юлия", u"Targovishte Yambol Yuliya"},
        {"tables/sr.ini", u"Ђоковић Живковић Џаја Љубљана", u"Djokovic Zivkovic Dzaja Ljubljana"},
        {"tables/mk.ini", u"Ѓорѓи Кочани Штип Ѕвезда Џез Ќе",
         u"Gjorgji Kochani Shtip Dzvezda Djez Kje"},
    };
    for (const Case& c : cases) {
        TranslationTable table(kDataDir + "/" + c.table);
        EXPECT_EQ(table.TranslateName(c.in), c.out) << c.table;
    }
}

// Covers the [mp3tag] section, whose lookups go by Windows-1251 byte, so each sample is converted
// before the call. A single byte may grow: the one for "…" becomes three dots.
TEST(DataSample, TagTextsComeOutInAscii) {
    TranslationTable table(kDataDir + "/tt.ini");
    struct Case {
        const char* in;  // UTF-8, tagged in Windows-1251
        const char* out;
    } cases[] = {
        {"«Щука» — Жёлтая", "\"Shchuka\" - Zheltaia"},
        {"„Ночь“ № 5…", "\"Noch'\" No 5..."},
        {"Ђорђе – Љубичић", "Dorde - Ljubichic"},
        {"Plain Latin 1.0", "Plain Latin 1.0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(table.TranslateTagText(Utf8ToCp1251(c.in)), c.out) << c.in;
}

TEST(DataTexts, ArePlainAsciiLinesUnder80Columns) {
    for (const char* name : {"inf.txt", "lic.txt", "help.txt"}) {
        std::optional<std::string> text = ReadFile(kDataDir + "/" + name);
        ASSERT_TRUE(text) << name;
        EXPECT_FALSE(text->empty()) << name;
        // Has to be checked on the whole text, because getline returns the last line in the same
        // way with or without its line break.
        EXPECT_TRUE(text->ends_with('\n')) << name;
        std::istringstream lines(*text);
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            // Counts bytes without the line break, at most 79; bytes and columns agree because the
            // next check allows only printable ASCII. That check also fails on Windows line ends,
            // whose carriage return stays in the line.
            EXPECT_LT(line.size(), 80u) << name << ":" << number;
            EXPECT_TRUE(IsPrintableAscii(line)) << name << ":" << number;
        }
    }
}

TEST(DataTexts, AboutNamesTheVersionAndTheLicenceIsTheProjects) {
    std::optional<std::string> inf = ReadFile(kDataDir + "/inf.txt");
    ASSERT_TRUE(inf);
    EXPECT_NE(inf->find(VELMORA_VERSION), std::string::npos) << "inf.txt lacks " << VELMORA_VERSION;
    std::optional<std::string> lic = ReadFile(kDataDir + "/lic.txt");
    std::optional<std::string> root = ReadFile(kDataDir + "/../LICENSE");
    ASSERT_TRUE(lic && root);
    // Byte for byte, so the two copies must be changed together.
    EXPECT_EQ(*lic, *root);
}

// The texts that describe the tag translation name both tag kinds, and the ID3v2 frame that
// only ID3v2 has (the album artist, TPE2).
TEST(DataTexts, TextsOnTagTranslationNameBothTagKinds) {
    // These paths start at the source tree's root, reached through the data folder's parent.
    for (const char* file :
         {"data/inf.txt", "data/help.txt", "packaging/velmora.1", "cli/velmora-cli.1",
          "packaging/org.example.velmora.metainfo.xml", "CMakeLists.txt"}) {
        std::optional<std::string> text = ReadFile(kDataDir + "/../" + file);
        ASSERT_TRUE(text) << file;
        EXPECT_NE(text->find("ID3v1"), std::string::npos) << file;
        EXPECT_NE(text->find("ID3v2"), std::string::npos) << file;
        // Either wording will do, as a text for users may name the frame or say what it holds.
        EXPECT_TRUE(text->find("TPE2") != std::string::npos ||
                    text->find("album artist") != std::string::npos)
            << file;
    }
}

// The texts that describe the tag translation name every other format it translates, since the
// check box's caption names MP3 alone.
TEST(DataTexts, TextsOnTagTranslationNameEveryOtherFormat) {
    for (const char* file :
         {"data/inf.txt", "data/help.txt", "packaging/velmora.1", "cli/velmora-cli.1",
          "packaging/org.example.velmora.metainfo.xml", "CMakeLists.txt", "README.md"}) {
        std::optional<std::string> text = ReadFile(kDataDir + "/../" + file);
        ASSERT_TRUE(text) << file;
        // The search is case-sensitive and takes the names literally, so a new format has to be
        // added here and to each of the texts listed above.
        for (const char* format :
             {"FLAC", "Ogg Vorbis", "Opus", "MP4", "M4A", "WMA", "Monkey's Audio", "WavPack"})
            EXPECT_NE(text->find(format), std::string::npos) << file << " lacks " << format;
    }
}

// The version is defined once, in the build; the texts that name it must follow.
TEST(DataTexts, ManPagesAppStreamAndChangelogNameTheBuildsVersion) {
    const std::string v = VELMORA_VERSION;
    struct Case {
        const char* file;  // from the source tree's root
        // The version together with the text around it as that file writes it. The closing quote
        // or bracket keeps a longer version that begins with the same characters from matching.
        std::string naming;
    } cases[] = {
        {"packaging/velmora.1", "\"Velmora " + v + "\""},
        {"cli/velmora-cli.1", "\"Velmora " + v + "\""},
        {"packaging/org.example.velmora.metainfo.xml", "<release version=\"" + v + "\""},
        {"packaging/changelog", "velmora (" + v + ")"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> text = ReadFile(kDataDir + "/../" + c.file);
        ASSERT_TRUE(text) << c.file;
        EXPECT_NE(text->find(c.naming), std::string::npos) << c.file << " lacks " << c.naming;
    }
}

}  // namespace
