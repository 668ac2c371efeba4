/*
 * Translates names and tag texts through lookup tables built from the sections of an ini file. The
 * public translating calls first refresh the tables, which are rebuilt only when the file's
 * generation number has moved; [id3v2] is built separately, when a tag batch needs it. Between
 * BeginRun and EndRun, looks at the file are spaced by a clock, the last good data is kept, and a
 * callback hears why. TranslateBytes and TranslateUnits use the tables as they stand, so their
 * callers must refresh first.
 */
#include "core/TranslationTable.h"

#include <utf8proc.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/CodePage.h"
#include "platform/Utf.h"

namespace velmora {

namespace {

// One slot per UTF-16 code unit, so an index of type char16_t is in range by its type.
constexpr std::size_t kCodeUnits = 65536;

// Combining marks of the Basic Multilingual Plane (general categories Mn, Mc, Me).
bool IsMark(char16_t c) {
    // Built once, at the first call; after that a test is a single bit lookup.
    static const std::bitset<kCodeUnits> marks = [] {
        std::bitset<kCodeUnits> bits;
        for (std::size_t u = 0; u < kCodeUnits; ++u) {
            if (IsSurrogate(static_cast<char32_t>(u))) continue;
            utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(u));
            bits[u] = cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC ||
                      cat == UTF8PROC_CATEGORY_ME;
        }
        return bits;
    }();
    return marks[c];
}

// The time on the coarse monotonic clock, read without a system call (vDSO).
int64_t CoarseNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    // Nanoseconds, so kRunLookInterval, which is added to this, must be in nanoseconds too.
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// A key written otherwise (f01046, f+5) is never asked for.
bool TableKeyNumber(std::string_view key, unsigned limit, unsigned& number) {
    // "f0" and "f1046" pass; "f" alone is too short. The end check below refuses "f10x". `number`
    // may have been written even when the result is false, so it counts only after true.
    if (key.size() < 2 || key.front() != 'f') return false;
    std::string_view digits = key.substr(1);
    if (digits.size() > 1 && digits.front() == '0') return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return ec == std::errc() && end == digits.data() + digits.size() && number <= limit;
}

void TranslationTable::CodeUnitTable::Build(const IniData::Section* section) {
    FSlot.assign(kCodeUnits, 0);
    FValues.clear();
    if (!section) return;
    for (const auto& [key, value] : *section) {
        unsigned unit;
        if (value.empty() || !TableKeyNumber(key, kCodeUnits - 1, unit)) continue;
        // Read as names are: a table saved in UTF-8 is read so in every locale.
        FValues.push_back(LocaleNames().Decode(value));
        // Slots hold the position in FValues plus one, taken after the push: the first value gets
        // 1, and 0 means no entry.
        FSlot[unit] = static_cast<uint32_t>(FValues.size());
    }
}

// Gives the name table its full set of empty slots before any refresh has filled it.
TranslationTable::TranslationTable(std::string iniFileName) : FIniFile(std::move(iniFileName)) {
    FNames.Build(nullptr);
}

// The order matters: with the run flag and the keeping of old data off, the first refresh is not
// held back by an earlier run's clock and takes the file as it is now. Clearing FWarned lets a
// reason told in an earlier run be told again.
void TranslationTable::BeginRun(std::function<void(const std::string& reason)> warn) {
    FInRun = false;
    FIniFile.SetKeepLastGood(false);
    Refresh();
    FIniFile.SetKeepLastGood(true);
    FWarn = std::move(warn);
    FWarned.clear();
    FInRun = true;
    FNextLook = CoarseNow() + kRunLookInterval;
}

void TranslationTable::EndRun() {
    FInRun = false;
    FIniFile.SetKeepLastGood(false);
    FWarn = nullptr;
}

void TranslationTable::Refresh() {
    // While a hold is on, only the first call goes further, so everything translated under it uses
    // the same tables.
    if (FHolds > 0) {
        if (FHeldLooked) return;
        FHeldLooked = true;
    }
    if (FInRun) {
        // A look per name would cost a system call per name; the clock costs none.
        int64_t now = CoarseNow();
        if (now < FNextLook) return;
        FNextLook = now + kRunLookInterval;
    }
    const IniData& data = FIniFile.Current();
    // Warns once per reason. When the reason goes away FWarned becomes empty, so the same trouble
    // coming back is told anew.
    if (FInRun && FIniFile.KeptBecause() != FWarned) {
        FWarned = FIniFile.KeptBecause();
        if (!FWarned.empty() && FWarn) FWarn(FWarned);
    }
    if (FIniFile.Generation() == FBuiltGeneration) return;
    FBuiltGeneration = FIniFile.Generation();

    FNames.Build(data.FindSection("translate"));
    // Cleared first, so a key removed from the file stops translating.
    for (std::string& v : FTagValues) v.clear();
    if (const IniData::Section* s = data.FindSection("mp3tag")) {
        for (const auto& [key, value] : *s) {
            unsigned byte;
            if (TableKeyNumber(key, 255, byte)) FTagValues[byte] = value;
        }
    }
}

// Joins a base and its marks into one character and looks that up: U+0438 with U+0306 becomes
// U+0439, key f1081. On false nothing has been added to `result`, so the caller can go on unit by
// unit.
bool TranslationTable::TranslateComposed(std::u16string_view cluster,
                                         std::u16string& result) const {
    // The cluster is BMP code units without surrogates: UTF-8 of each is direct.
    std::string utf8;
    for (char16_t c : cluster) AppendUtf8(utf8, c);
    utf8proc_uint8_t* composed = nullptr;
    utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()),
                     static_cast<utf8proc_ssize_t>(utf8.size()), &composed,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0) return false;
    // utf8proc allocates the output with malloc, so it is released with free on every way out.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(composed, &std::free);
    std::u16string rest;
    utf8proc_int32_t first = -1;
    for (utf8proc_ssize_t pos = 0; pos < length;) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(composed + pos, length - pos, &cp);
        if (n <= 0) return false;
        pos += n;
        if (first < 0)
            first = cp;
        else
            AppendUtf16(rest, static_cast<char32_t>(cp));
    }
    // Only a base that took marks into itself, and a composed character the table knows.
    if (first < 0 || first > 0xFFFF || first == cluster.front()) return false;
    const std::u16string* value = FNames.Find(static_cast<char16_t>(first));
    if (!value) return false;
    result += *value;
    // Marks left over are translated one code unit at a time, like any others.
    for (char16_t c : rest) FNames.Append(result, c);
    return true;
}

std::u16string TranslationTable::TranslateName(std::u16string_view Name) {
    std::u16string result;
    if (Name.empty()) return result;
    Refresh();
    result.reserve(Name.size() * 2);
    for (std::size_t i = 0; i < Name.size(); ++i) {
        char16_t c = Name[i];
        if (i + 1 < Name.size() && IsMark(Name[i + 1]) && !IsSurrogate(c)) {
            std::size_t end = i + 1;
            while (end < Name.size() && IsMark(Name[end])) ++end;
            if (TranslateComposed(Name.substr(i, end - i), result)) {
                // The loop's own increment then lands on the first unit after the marks.
                i = end - 1;
                continue;
            }
        }
        // Also reached when the composed form is unknown: the base goes alone, and its marks
        // follow in later rounds.
        FNames.Append(result, c);
    }
    return result;
}

std::string TranslationTable::TranslateTagText(std::string_view Text) {
    if (Text.empty()) return {};
    Refresh();
    // Dereferenced unchecked, so the default Limit must be one that no text can exceed.
    return *TranslateBytes(Text);
}

std::optional<std::string> TranslationTable::TranslateBytes(std::string_view Text,
                                                            std::size_t Limit) const {
    std::string result;
    result.reserve(std::min(Text.size() * 2, Limit));
    for (char b : Text) {
        const std::string& v = FTagValues[static_cast<unsigned char>(b)];
        if (!v.empty())
            result += v;
        else
            result += b;
        // Checked after each byte, so the text outgrows the limit by one table value at most;
        // exactly Limit bytes still pass.
        if (result.size() > Limit) return std::nullopt;
    }
    return result;
}

void TranslationTable::RefreshId3v2() {
    Refresh();
    // Needs a generation of its own: Refresh may already have taken in the new file for a name,
    // without building this table.
    if (FIniFile.Generation() == FId3v2Generation) return;
    FId3v2Generation = FIniFile.Generation();
    const IniData::Section* s = FIniFile.Current().FindSection("id3v2");
    FHasId3v2 = s != nullptr;
    if (FHasId3v2)
        FId3v2.Build(s);
    else
        FId3v2 = {};  // its lookups go to [translate]
}

std::optional<std::u16string> TranslationTable::TranslateUnits(std::u16string_view Text,
                                                               std::size_t Limit) const {
    // A present [id3v2] section replaces [translate] entirely, even when it is empty. Limit counts
    // code units here, not bytes, and marks are not composed as in TranslateName.
    const CodeUnitTable& table = FHasId3v2 ? FId3v2 : FNames;
    std::u16string result;
    result.reserve(std::min(Text.size() * 2, Limit));
    for (char16_t c : Text) {
        table.Append(result, c);
        if (result.size() > Limit) return std::nullopt;
    }
    return result;
}

bool TranslationTable::TranslateTagBatch(std::vector<std::string>& Bytes,
                                         std::vector<std::u16string>& Unicode, std::size_t Limit) {
    // Without texts the file is not looked at.
    if (Bytes.empty() && Unicode.empty()) return true;
    RefreshId3v2();
    // Into new strings, each bounded by what is left: a refusal leaves the texts untouched.
    std::vector<std::string> bytes;
    std::vector<std::u16string> units;
    std::size_t left = Limit;
    for (const std::string& text : Bytes) {
        std::optional<std::string> t = TranslateBytes(text, left);
        if (!t) return false;
        left -= t->size();
        bytes.push_back(std::move(*t));
    }
    for (const std::u16string& text : Unicode) {
        // The limit is shared by all texts and counted in bytes: of 10, byte texts taking 4 leave
        // 6, which is 3 units. The division rounds down, so the subtraction below cannot go under
        // zero.
        std::optional<std::u16string> t = TranslateUnits(text, left / 2);
        if (!t) return false;
        left -= t->size() * 2;
        units.push_back(std::move(*t));
    }
    Bytes = std::move(bytes);
    Unicode = std::move(units);
    return true;
}

std::string TranslationTable::Info() {
    return FIniFile.ReadString("translate", "info", "");
}

bool TranslationTable::Latin1Tags() {
    // Only the exact value "1" turns the option on; a missing key reads as "0".
    return FIniFile.ReadString("options", "latin1tags", "0") == "1";
}

}  // namespace velmora
