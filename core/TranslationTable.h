#pragma once
// The transliteration table: section [translate] of tt.ini maps UTF-16 code units of names
// (keys "f" + decimal code unit), section [mp3tag] maps bytes of ID3v1 texts (keys "f" + decimal
// byte), and [translate] "info" is the status text. A missing or unreadable file is an empty
// table; nothing here raises.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IniFile.h"

namespace velmora {

// The number of a key (lower-cased) that a lookup asks for: "f" and the decimal digits of
// 0..limit without leading zeros; false for any other key.
bool TableKeyNumber(std::string_view key, unsigned limit, unsigned& number);

class TranslationTable {
public:
    explicit TranslationTable(std::string iniFileName);

    // Each code unit replaced by its non-empty [translate] value, else kept. A value is not
    // looked up again. A base character followed by combining marks (a decomposed name) that
    // compose to a character with a value gets that character's value. Outside a run the file is
    // looked at once per call, so an edit applies from the next name.
    std::u16string TranslateName(std::u16string_view Name);

    // Each byte replaced by its non-empty [mp3tag] value (bytes as written), else kept.
    std::string TranslateTagText(std::string_view Text);

    // The texts of one file's tags at once, with one look at the file, in place: TranslateTagText
    // of each of `Bytes`; each UTF-16 code unit of each of `Unicode` (ID3v2 texts) replaced by its
    // non-empty value in [id3v2] (same keys as [translate]) when tt.ini has that section, else by
    // its [translate] value (without the composing that TranslateName does). False, with the texts
    // left as they were, when the translations would take more than `Limit` bytes in all (a code
    // unit counts two): a table's values may be long, and a tag's texts many.
    bool TranslateTagBatch(std::vector<std::string>& Bytes, std::vector<std::u16string>& Unicode,
                           std::size_t Limit = SIZE_MAX);

    // [translate] "info", or empty.
    std::string Info();
    // [options] "latin1tags" is 1: translated Unicode ID3v2 texts that fit in Latin-1 are stored
    // in encoding 0, for players that show no other (TagOptions::Latin1).
    bool Latin1Tags();

    TIniFile& IniFile() { return FIniFile; }

    // A run begins: the file is looked at now, then no more often than every
    // kRunLookIntervalMs (so an edit saved during the run applies within a tenth of a second),
    // and a table that disappears, cannot be read or is in the middle of being written keeps the
    // one read before. `warn` is told why each time the file turns missing or unreadable.
    void BeginRun(std::function<void(const std::string& reason)> warn);
    // The run is over: every lookup looks at the file again.
    void EndRun();
    static constexpr int64_t kRunLookInterval = 40'000'000;  // nanoseconds

    // While one lives, the lookups of a group that belongs together (the texts of one file's
    // tags) share a single look at the file, made by the first of them: the group is translated
    // by one table, and costs one look.
    class OneLook {
    public:
        explicit OneLook(TranslationTable* Table) : FTable(Table) {
            if (FTable && FTable->FHolds++ == 0) FTable->FHeldLooked = false;
        }
        ~OneLook() {
            if (FTable) --FTable->FHolds;
        }
        OneLook(const OneLook&) = delete;
        OneLook& operator=(const OneLook&) = delete;

    private:
        TranslationTable* FTable;
    };

    // The file the table was read from, when it exists.
    bool FileIdentity(dev_t& dev, ino_t& ino) const { return FIniFile.Identity(dev, ino); }

private:
    // Replacements keyed by UTF-16 code unit, as [translate] and [id3v2] give them.
    class CodeUnitTable {
    public:
        // Every key "f" + code unit of `section` with a non-empty value; none without a section.
        void Build(const IniData::Section* section);
        // Appends the replacement of `c`, or `c` itself when it has none.
        void Append(std::u16string& out, char16_t c) const {
            if (uint32_t slot = FSlot[c])
                out += FValues[slot - 1];
            else
                out += c;
        }
        // The replacement of `c`, or null.
        const std::u16string* Find(char16_t c) const {
            return FSlot[c] ? &FValues[FSlot[c] - 1] : nullptr;
        }

    private:
        std::vector<uint32_t> FSlot;  // code unit -> 1-based position in FValues; 0: none
        std::vector<std::u16string> FValues;
    };

    void Refresh();
    void RefreshId3v2();
    // Appends the translation of the base character and combining marks `cluster` when they
    // compose to a character with a value; false (nothing appended) otherwise.
    bool TranslateComposed(std::u16string_view cluster, std::u16string& result) const;
    // Nothing once the translation grows beyond `Limit` bytes.
    std::optional<std::string> TranslateBytes(std::string_view Text,
                                              std::size_t Limit = SIZE_MAX) const;
    // Each code unit through [id3v2] when the file has that section, else through [translate];
    // nothing once it grows beyond `Limit` code units.
    std::optional<std::u16string> TranslateUnits(std::u16string_view Text,
                                                 std::size_t Limit = SIZE_MAX) const;

    TIniFile FIniFile;
    uint64_t FBuiltGeneration = 0;
    CodeUnitTable FNames;  // [translate]
    std::array<std::string, 256> FTagValues;

    int FHolds = 0;            // OneLook objects alive
    bool FHeldLooked = false;  // the file was looked at since the first of them began
    bool FInRun = false;
    int64_t FNextLook = 0;  // coarse monotonic clock, nanoseconds
    std::function<void(const std::string&)> FWarn;
    std::string FWarned;  // the trouble last warned of

    // [id3v2], built apart from the rest.
    uint64_t FId3v2Generation = 0;
    bool FHasId3v2 = false;
    CodeUnitTable FId3v2;
};

}  // namespace velmora
