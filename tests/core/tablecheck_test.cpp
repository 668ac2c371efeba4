// What a table tells its user of itself: each line that cannot be used as written, with its
// number and, where it can be told, what was meant; and the warnings for the table as a whole.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "core/TableCheck.h"
#include "core/TranslationTable.h"

using namespace velmora;
using velmora::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Flattens each problem to "line: text", so one vector comparison checks the numbers, the wording,
// the order and that nothing extra is reported. An empty result means the table text has no
// problem to tell.
std::vector<std::string> Problems(const std::string& text) {
    std::vector<std::string> lines;
    for (const TableProblem& p : TableTextProblems(text))
        lines.push_back(std::to_string(p.Line) + ": " + p.Text);
    return lines;
}

// Shared by the expected messages for [translate] and [id3v2], whose keys have the same form. The
// two sections differ only in what may follow: [translate] adds ", or info", while [id3v2] has no
// info key.
const std::string kTranslateForm =
    "a key is \"f\" and a character's decimal number (UTF-16 code unit), f0 to f65535";
// The [mp3tag] counterpart: its keys count bytes, not UTF-16 code units, so the range ends at 255
// and f256 is already refused.
const std::string kMp3tagForm =
    "a key is \"f\" and the decimal value of a byte of the tag's text, f0 to f255";

}  // namespace

// Every case is a whole table given as text, without a file. Where a key can be recognised, the
// message ends in the right one. U+1F600 lies beyond one code unit: less 0x10000 it is 0xF600,
// which splits into 0xD83D and 0xDE00, hence "f55357 and f56832".
TEST(TableCheck, EachLineThatCannotBeUsedIsToldWithWhatWasMeant) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"a sound table",
         "; comment\n[translate]\ninfo=Cyrillic\nf1046=Zh\nF1050=K\n[mp3tag]\n"
         "f198=Zh\n[id3v2]\nf1046=Zh\n[options]\nlatin1tags=1\n",
         {}},
        {"a letter for a key",
         "[translate]\n\xD0\x9A=K\n",
         {"2: '\xD0\x9A' is not a key of [translate]: " + kTranslateForm + ": \xD0\x9A is f1050"}},
        {"a character beyond U+FFFF: two keys",
         "[translate]\n\xF0\x9F\x98\x80=smile\n",
         {"2: '\xF0\x9F\x98\x80' is not a key of [translate]: " + kTranslateForm +
          ": \xF0\x9F\x98\x80 is f55357 and f56832"}},
        {"leading zeros",
         "[translate]\nf01046=Zh\nf00=x\n",
         {"2: 'f01046' is not a key of [translate]: a key's number has no leading zeros: f1046",
          "3: 'f00' is not a key of [translate]: a key's number has no leading zeros: f0"}},
        {"beyond the last key",
         "[translate]\nf65536=x\nf99999999999999999999=y\n[mp3tag]\nf256=z\n",
         {"2: 'f65536' is not a key of [translate]: its numbers go up to 65535",
          "3: 'f99999999999999999999' is not a key of [translate]: its numbers go up to 65535",
          "5: 'f256' is not a key of [mp3tag]: its numbers go up to 255"}},
        {"a hexadecimal number",
         "[translate]\nU+041A=K\n0x416=Zh\n",
         {"2: 'U+041A' is not a key of [translate]: a key's number is decimal: f1050",
          "3: '0x416' is not a key of [translate]: a key's number is decimal: f1046"}},
        {"anything else",
         "[translate]\nzhe=Zh\nf 1046=Zh\n[id3v2]\ninfo=x\n",
         {"2: 'zhe' is not a key of [translate]: " + kTranslateForm + ", or info",
          "3: 'f 1046' is not a key of [translate]: " + kTranslateForm + ", or info",
          "5: 'info' is not a key of [id3v2]: " + kTranslateForm}},
        {"letters in [mp3tag]: the byte of Windows-1251, or ASCII's",
         "[mp3tag]\n\xD0\x9A=K\na=4\n\xE4\xB8\xAD=z\n",
         {"2: '\xD0\x9A' is not a key of [mp3tag]: " + kMp3tagForm +
              ": \xD0\x9A is f202 in Windows-1251",
          "3: 'a' is not a key of [mp3tag]: " + kMp3tagForm + ": a is f97",
          "4: '\xE4\xB8\xAD' is not a key of [mp3tag]: " + kMp3tagForm}},
        {"values that are not UTF-8 where names take them",
         "[translate]\ninfo=\xCA\xE8\xF0\nf1046=\xC6\n[id3v2]\nf1046=\xC6\n[mp3tag]\nf198=\xC6\n",
         {"2: the value of info is not valid UTF-8: save the table in UTF-8",
          "3: the value of f1046 is not valid UTF-8: save the table in UTF-8",
          "5: the value of f1046 is not valid UTF-8: save the table in UTF-8"}},
        {"a value too long",
         "[translate]\nf1046=" + std::string(2048, 'z') + "\n",
         {"2: the value of f1046 is longer than 2047 bytes: only the first 2047 are read"}},
        {"a key twice, in any case",
         "[translate]\nf1046=Zh\nF1046=J\nf1046=X\n",
         {"3: 'F1046' stands already on line 2, which counts",
          "4: 'f1046' stands already on line 2, which counts"}},
        {"a section twice",
         "[translate]\nf1046=Zh\n[Translate]\nf1046=J\nzz=x\n",
         {"3: [translate] stands already on line 1: the keys below it are not read, the first "
          "one's are"}},
        {"a section no one reads",
         "[translit]\nf1046=Zh\n\xD0\x9A=K\n",
         {"1: [translit] is not a section of a table (those are [translate], [mp3tag], [id3v2] "
          "and [options]): its keys are not read"}},
        {"a key before any section",
         "f1046=Zh\n[translate]\n",
         {"1: 'f1046' stands before any section: it is not read"}},
        {"options",
         "[options]\nlatin1tags=yes\nlatin1=1\n",
         {"2: the value of latin1tags is 1 (on) or 0 (off), not 'yes': the option is off",
          "3: 'latin1' is not a key of [options]: its one key is latin1tags"}},
        {"comments, with \"=\" or not, and lines without \"=\"",
         "[translate]\n;f1046=x\n# a = b\nsome words\n\n",
         {}},
        {"line ends CR LF, CR and LF",
         "[translate]\r\nf01=a\rf02=b\nf03=c\r\n",
         {"2: 'f01' is not a key of [translate]: a key's number has no leading zeros: f1",
          "3: 'f02' is not a key of [translate]: a key's number has no leading zeros: f2",
          "4: 'f03' is not a key of [translate]: a key's number has no leading zeros: f3"}},
    };
    // A mismatch prints the case's name and the loop goes on, so one run shows each case that
    // differs.
    for (const Case& c : cases) EXPECT_EQ(Problems(c.text), c.expected) << c.name;
}

// Here the same problems come through a table read from a file: each starts with the path and line
// number, as in "FILE:3:". A table without entries gets one more line after them. An info line or
// a key with an empty value is no entry, while a single [id3v2] key is enough.
TEST(TableCheck, TheWarningsNameTheFileAndItsLinesThenWhatTheWholeTableLacks) {
    TempDir dir;
    struct Case {
        const char* name;
        // The garbage case passes its length of 7 because the text holds a zero byte in fourth
        // place; built from the literal alone, the string would end after three bytes.
        std::string text;
        std::vector<std::string> expected;  // "FILE" stands for the table's path
    } cases[] = {
        {"entries", "[translate]\nf1046=Zh\n", {}},
        {"only [mp3tag] or [id3v2] entries", "[id3v2]\nf1046=Zh\n", {}},
        {"a letter for a key and nothing else",
         "[translate]\ninfo=mine\n\xD0\x96=Zh\n",
         {"FILE:3: '\xD0\x96' is not a key of [translate]: " + kTranslateForm +
              ": \xD0\x96 is f1046",
          "the table FILE has no entries: every name and text stays as it is"}},
        {"empty values only",
         "[translate]\nf1046=\n",
         {"the table FILE has no entries: every name and text stays as it is"}},
        {"garbage",
         std::string("\x8b\x01\xff\x00\x13zz", 7),
         {"the table FILE has no entries: every name and text stays as it is"}},
    };
    // The cases share one file name, so the table is constructed after the write and anew for each
    // case.
    for (const Case& c : cases) {
        const std::string file = dir.Write("tt.ini", c.text);
        TranslationTable table(file);
        std::vector<std::string> expected;
        // Taken by value, since the placeholder is replaced in the string itself and the cases are
        // const.
        for (std::string line : c.expected) {
            // Each search starts again from the beginning of the line, so the loop ends only if
            // the path put in does not itself contain "FILE".
            for (std::size_t at; (at = line.find("FILE")) != std::string::npos;)
                line.replace(at, 4, file);
            expected.push_back(line);
        }
        // Order counts in this comparison: the problems of single lines come first, the verdict on
        // the whole table last.
        EXPECT_EQ(TableWarnings(table), expected) << c.name;
    }
    // A table that is not there is the caller's to tell; one that cannot be read says why.
    TranslationTable missing(dir / "none.ini");
    EXPECT_EQ(TableWarnings(missing), std::vector<std::string>{});
    // Something exists at this path but it is no regular file, which sets it apart from the
    // missing table above.
    fs::create_directory(dir / "folder.ini");
    TranslationTable folder(dir / "folder.ini");
    // Exactly one warning: the reason in parentheses takes the place of the "has no entries" line,
    // though nothing could be read from it.
    EXPECT_EQ(TableWarnings(folder),
              std::vector<std::string>{"the table " + (dir / "folder.ini") +
                                       " cannot be read (not a regular file): every name and "
                                       "text stays as it is"});
    // An empty path means that no table is in use, so there is nothing to warn of.
    TranslationTable none("");
    EXPECT_EQ(TableWarnings(none), std::vector<std::string>{});
}
