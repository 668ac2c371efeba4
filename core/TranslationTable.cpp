#include "core/TranslationTable.h"

#include <charconv>

#include "platform/CodePage.h"

namespace velmora {

namespace {

constexpr std::size_t kCodeUnits = 65536;

// The number in a key that a lookup can ask for: "f" and the decimal digits of 0..limit without
// leading zeros. A key written otherwise (f01046, f+5) is never asked for.
bool KeyNumber(std::string_view key, unsigned limit, unsigned& number) {
    if (key.size() < 2 || key.front() != 'f') return false;
    std::string_view digits = key.substr(1);
    if (digits.size() > 1 && digits.front() == '0') return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return ec == std::errc() && end == digits.data() + digits.size() && number <= limit;
}

}  // namespace

TranslationTable::TranslationTable(std::string iniFileName)
    : FIniFile(std::move(iniFileName)), FNameSlot(kCodeUnits, 0) {}

void TranslationTable::Refresh() {
    const IniData& data = FIniFile.Current();
    if (FIniFile.Generation() == FBuiltGeneration) return;
    FBuiltGeneration = FIniFile.Generation();

    std::fill(FNameSlot.begin(), FNameSlot.end(), 0);
    FNameValues.clear();
    if (const IniData::Section* s = data.FindSection("translate")) {
        for (const auto& [key, value] : *s) {
            unsigned unit;
            if (value.empty() || !KeyNumber(key, kCodeUnits - 1, unit)) continue;
            FNameValues.push_back(AnsiToUtf16(value));
            FNameSlot[unit] = static_cast<uint32_t>(FNameValues.size());
        }
    }
    for (std::string& v : FTagValues) v.clear();
    if (const IniData::Section* s = data.FindSection("mp3tag")) {
        for (const auto& [key, value] : *s) {
            unsigned byte;
            if (KeyNumber(key, 255, byte)) FTagValues[byte] = value;
        }
    }
}

std::u16string TranslationTable::TranslateName(std::u16string_view Name) {
    std::u16string result;
    if (Name.empty()) return result;
    Refresh();
    result.reserve(Name.size() * 2);
    for (char16_t c : Name) {
        if (uint32_t slot = FNameSlot[c])
            result += FNameValues[slot - 1];
        else
            result += c;
    }
    return result;
}

std::string TranslationTable::TranslateTagText(std::string_view Text) {
    std::string result;
    if (Text.empty()) return result;
    Refresh();
    result.reserve(Text.size() * 2);
    for (char b : Text) {
        const std::string& v = FTagValues[static_cast<unsigned char>(b)];
        if (!v.empty())
            result += v;
        else
            result += b;
    }
    return result;
}

void TranslationTable::RefreshId3v2() {
    Refresh();
    if (FIniFile.Generation() == FId3v2Generation) return;
    FId3v2Generation = FIniFile.Generation();
    const IniData::Section* s = FIniFile.Current().FindSection("id3v2");
    FHasId3v2 = s != nullptr;
    FId3v2Slot.assign(FHasId3v2 ? kCodeUnits : 0, 0);
    FId3v2Values.clear();
    if (!s) return;
    for (const auto& [key, value] : *s) {
        unsigned unit;
        if (value.empty() || !KeyNumber(key, kCodeUnits - 1, unit)) continue;
        FId3v2Values.push_back(AnsiToUtf16(value));
        FId3v2Slot[unit] = static_cast<uint32_t>(FId3v2Values.size());
    }
}

std::u16string TranslationTable::TranslateUnits(std::u16string_view Text) const {
    const std::vector<uint32_t>& slots = FHasId3v2 ? FId3v2Slot : FNameSlot;
    const std::vector<std::u16string>& values = FHasId3v2 ? FId3v2Values : FNameValues;
    std::u16string result;
    result.reserve(Text.size() * 2);
    for (char16_t c : Text) {
        if (uint32_t slot = slots[c])
            result += values[slot - 1];
        else
            result += c;
    }
    return result;
}

std::u16string TranslationTable::TranslateTagUnicode(std::u16string_view Text) {
    RefreshId3v2();
    return TranslateUnits(Text);
}

void TranslationTable::TranslateTagBatch(std::vector<std::string>& Bytes,
                                         std::vector<std::u16string>& Unicode) {
    if (Bytes.empty() && Unicode.empty()) return;
    RefreshId3v2();
    for (std::string& text : Bytes) {
        std::string result;
        result.reserve(text.size() * 2);
        for (char b : text) {
            const std::string& v = FTagValues[static_cast<unsigned char>(b)];
            if (!v.empty())
                result += v;
            else
                result += b;
        }
        text = std::move(result);
    }
    for (std::u16string& text : Unicode) text = TranslateUnits(text);
}

std::string TranslationTable::Info() {
    return FIniFile.ReadString("translate", "info", "");
}

}  // namespace velmora
