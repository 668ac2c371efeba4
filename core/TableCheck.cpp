#include "core/TableCheck.h"

#include <sys/stat.h>

#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "core/TranslationTable.h"
#include "platform/ByteCharset.h"
#include "platform/CodePage.h"
#include "platform/IniFile.h"
#include "platform/Utf.h"

namespace velmora {

namespace {

// What each section a table may have takes.
struct SectionRule {
    std::string_view Name;
    unsigned Last;            // the largest key number; 0: no numbered keys
    bool Text;                // values are text (UTF-8) rather than bytes
    std::string_view Named;   // its one key by name, if any
    std::string_view Number;  // what a key's number is, for the messages
};

constexpr SectionRule kSections[] = {
    {"translate", 65535, true, "info", "a character's decimal number (UTF-16 code unit)"},
    {"mp3tag", 255, false, "", "the decimal value of a byte of the tag's text"},
    {"id3v2", 65535, true, "", "a character's decimal number (UTF-16 code unit)"},
    {"options", 0, false, "latin1tags", ""},
};

const SectionRule* RuleOf(std::string_view section) {
    for (const SectionRule& rule : kSections)
        if (rule.Name == section) return &rule;
    return nullptr;
}

std::string Quoted(std::string_view text) {
    // (Appended piece by piece: a literal put in front of a new string makes g++ 12 warn of an
    // overlap that cannot happen.)
    std::string quoted = "'";
    (quoted += text) += '\'';
    return quoted;
}

// The keys of the character `c` in a section keyed by code unit: one, or two for a character
// beyond U+FFFF (each half is looked up by itself).
std::string UnitKeys(char32_t c) {
    std::string keys = "f";
    if (c < 0x10000) return keys += std::to_string(c);
    (keys += std::to_string(0xD800 + ((c - 0x10000) >> 10))) += " and f";
    return keys += std::to_string(0xDC00 + ((c - 0x10000) & 0x3FF));
}

// The one character `key` is, or nothing.
std::optional<char32_t> OneCharacter(std::string_view key) {
    const std::u16string text = LocaleNames().Decode(key);
    if (text.size() == 1 && !IsSurrogate(text[0])) return text[0];
    if (text.size() == 2 && IsHighSurrogate(text[0]) && IsLowSurrogate(text[1]))
        return 0x10000 + (char32_t(text[0] - 0xD800) << 10 | char32_t(text[1] - 0xDC00));
    return std::nullopt;
}

// The number a key written as U+041A, 0x41A or \u041A stands for, or nothing.
std::optional<unsigned long> HexNumber(std::string_view lower) {
    for (std::string_view prefix : {"u+", "0x", "\\u"}) {
        if (!lower.starts_with(prefix) || lower.size() == prefix.size()) continue;
        std::string_view digits = lower.substr(prefix.size());
        unsigned long n = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
        if (ec == std::errc() && end == digits.data() + digits.size()) return n;
    }
    return std::nullopt;
}

// Why the key `key` of the section `rule` is never looked up, with the key meant where it can
// be told.
std::string BadKey(const SectionRule& rule, const std::string& key) {
    const std::string lower = IniName(key);
    const std::string what = Quoted(key) + " is not a key of [" + std::string(rule.Name) + "]";
    if (rule.Last == 0) return what + ": its one key is " + std::string(rule.Named);
    const std::string form = ": a key is \"f\" and " + std::string(rule.Number) + ", f0 to f" +
                             std::to_string(rule.Last);
    if (std::optional<char32_t> c = OneCharacter(key)) {
        if (rule.Last == 65535) return what + form + ": " + key + " is " + UnitKeys(*c);
        // A tag's byte: the character's own where it is ASCII, else its Windows-1251 byte, the
        // code page of Cyrillic tags.
        std::u16string text;
        AppendUtf16(text, *c);
        const ByteCharset* windows1251 = ByteCharset::Find("WINDOWS-1251");
        std::optional<std::string> byte =
            windows1251 ? windows1251->FromUtf16(text) : std::optional<std::string>();
        if (byte && byte->size() == 1) {
            const std::string number = std::to_string(static_cast<unsigned char>((*byte)[0]));
            return what + form + ": " + key + " is f" + number +
                   (*c < 0x80 ? "" : " in Windows-1251");
        }
        return what + form;
    }
    if (lower.size() > 1 && lower[0] == 'f' &&
        lower.find_first_not_of("0123456789", 1) == std::string::npos) {
        const std::size_t first = lower.find_first_not_of('0', 1);
        const std::string digits = first == std::string::npos ? "0" : lower.substr(first);
        if (digits.size() <= 5 && std::stoul(digits) <= rule.Last)
            return what + ": a key's number has no leading zeros: f" + digits;
        return what + ": its numbers go up to " + std::to_string(rule.Last);
    }
    if (std::optional<unsigned long> n = HexNumber(lower); n && *n <= rule.Last)
        return what + ": a key's number is decimal: f" + std::to_string(*n);
    return what + form + (rule.Named.empty() ? "" : ", or " + std::string(rule.Named));
}

}  // namespace

std::vector<TableProblem> TableTextProblems(std::string_view text) {
    std::vector<TableProblem> problems;
    std::map<std::string, std::size_t> sections;  // name -> the line it first opens on
    std::map<std::string, std::size_t> keys;      // in the section being read
    const SectionRule* rule = nullptr;
    bool read = false;  // the lines stand in a section that is read
    auto add = [&](std::size_t line, std::string text) {
        problems.push_back({line, std::move(text)});
    };
    for (const IniLine& line : IniLines(text)) {
        if (line.Kind == IniLine::Kinds::Section) {
            keys.clear();
            rule = RuleOf(line.Section);
            auto [it, first] = sections.try_emplace(line.Section, line.Number);
            read = first && rule;
            if (!first)
                add(line.Number, "[" + line.Section + "] stands already on line " +
                                     std::to_string(it->second) +
                                     ": the keys below it are not read, the first one's are");
            else if (!rule)
                add(line.Number, "[" + line.Section +
                                     "] is not a section of a table (those are [translate], "
                                     "[mp3tag], [id3v2] and [options]): its keys are not read");
            continue;
        }
        if (line.Key.starts_with(';') || line.Key.starts_with('#')) continue;  // a comment
        if (line.Section.empty() && sections.empty()) {
            add(line.Number, Quoted(line.Key) + " stands before any section: it is not read");
            continue;
        }
        if (!read) continue;
        const std::string lower = IniName(line.Key);
        if (auto [it, first] = keys.try_emplace(lower, line.Number); !first) {
            add(line.Number, Quoted(line.Key) + " stands already on line " +
                                 std::to_string(it->second) + ", which counts");
            continue;
        }
        unsigned number;
        const bool numbered = rule->Last > 0 && TableKeyNumber(lower, rule->Last, number);
        if (!numbered && lower != rule->Named) {
            add(line.Number, BadKey(*rule, line.Key));
            continue;
        }
        const std::string of = "the value of " + line.Key;
        if (rule->Text && !ValidUtf8(line.Value))
            add(line.Number, of + " is not valid UTF-8: save the table in UTF-8");
        if (line.Cut)
            add(line.Number, of + " is longer than " + std::to_string(TIniFile::kMaxValueLength) +
                                 " bytes: only the first " +
                                 std::to_string(TIniFile::kMaxValueLength) + " are read");
        if (rule->Name == "options" && !line.Value.empty() && line.Value != "0" &&
            line.Value != "1")
            add(line.Number,
                of + " is 1 (on) or 0 (off), not " + Quoted(line.Value) + ": the option is off");
    }
    return problems;
}

std::size_t TableEntries(TranslationTable& table) {
    const IniData& data = table.IniFile().Current();
    std::size_t entries = 0;
    for (const SectionRule& rule : kSections) {
        const IniData::Section* keys = rule.Last > 0 ? data.FindSection(rule.Name) : nullptr;
        if (!keys) continue;
        for (const auto& [key, value] : *keys) {
            unsigned number;
            if (!value.empty() && TableKeyNumber(key, rule.Last, number)) ++entries;
        }
    }
    return entries;
}

std::vector<std::string> TableWarnings(TranslationTable& table) {
    std::vector<std::string> warnings;
    TIniFile& ini = table.IniFile();
    const std::string& file = ini.FileName();
    struct stat st {};
    if (file.empty() || ::stat(file.c_str(), &st) != 0) return warnings;
    ini.Current();
    if (const std::string& why = ini.RefusedBecause(); !why.empty()) {
        warnings.push_back("the table " + file + " cannot be read (" + why +
                           "): every name and text stays as it is");
        return warnings;
    }
    for (const TableProblem& p : TableTextProblems(ini.Text()))
        warnings.push_back(file + ":" + std::to_string(p.Line) + ": " + p.Text);
    if (TableEntries(table) == 0)
        warnings.push_back("the table " + file +
                           " has no entries: every name and text stays as it is");
    return warnings;
}

}  // namespace velmora
