// TStringList, with the locale helpers of its comparison (ScopedThreadLocale, FoldedChars).
#include "platform/StringList.h"

#include <langinfo.h>
#include <locale.h>

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <type_traits>

#include "platform/Exceptions.h"

namespace velmora {

namespace {

struct LocaleDeleter {
    void operator()(locale_t l) const { ::freelocale(l); }
};
using LocalePtr = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

// Makes `l` the calling thread's locale for the lifetime of the object.
class ScopedThreadLocale {
public:
    explicit ScopedThreadLocale(locale_t l) : FOld(l ? ::uselocale(l) : nullptr) {}
    ~ScopedThreadLocale() {
        if (FOld) ::uselocale(FOld);
    }
    ScopedThreadLocale(const ScopedThreadLocale&) = delete;
    ScopedThreadLocale& operator=(const ScopedThreadLocale&) = delete;

private:
    locale_t FOld;
};

// The plain-ASCII C locale cannot tell letters above 127 apart; such a user gets UTF-8 instead.
locale_t LocaleForText() {
    if (std::strcmp(::nl_langinfo(CODESET), "ANSI_X3.4-1968") != 0) return nullptr;
    static const LocalePtr utf8(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr));
    return utf8.get();
}

// Decodes characters one at a time and yields each in a case-folded form. A byte that does not
// start a valid character stands for itself, outside the range of every character.
class FoldedChars {
public:
    explicit FoldedChars(const std::string& s) : FText(s) {}

    bool AtEnd() const { return FPos >= FText.size(); }

    uint32_t Next() {
        wchar_t wc = 0;
        std::size_t n = std::mbrtowc(&wc, FText.data() + FPos, FText.size() - FPos, &FState);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
            FState = std::mbstate_t{};
            return 0x80000000u | static_cast<unsigned char>(FText[FPos++]);
        }
        FPos += n == 0 ? 1 : n;  // 0: an embedded zero byte
        return static_cast<uint32_t>(std::towlower(std::towupper(static_cast<wint_t>(wc))));
    }

private:
    const std::string& FText;
    std::size_t FPos = 0;
    std::mbstate_t FState{};
};

// Compares in the thread's current locale; the callers choose it.
bool SameFolded(const std::string& a, const std::string& b) {
    if (a == b) return true;
    FoldedChars x(a), y(b);
    while (!x.AtEnd() && !y.AtEnd()) {
        if (x.Next() != y.Next()) return false;
    }
    return x.AtEnd() && y.AtEnd();
}

}  // namespace

int TStringList::Add(const std::string& s) {
    FItems.push_back(Item{s, 0});
    return Count() - 1;
}

const TStringList::Item& TStringList::At(int index) const {
    if (index < 0 || index >= Count()) throw EStringListError(index);
    return FItems[static_cast<std::size_t>(index)];
}

TStringList::Item& TStringList::At(int index) {
    return const_cast<Item&>(static_cast<const TStringList&>(*this).At(index));
}

const std::string& TStringList::Strings(int index) const {
    return At(index).Text;
}

void TStringList::SetStrings(int index, const std::string& s) {
    At(index).Text = s;
}

int64_t TStringList::Objects(int index) const {
    return At(index).Tag;
}

void TStringList::SetObjects(int index, int64_t tag) {
    At(index).Tag = tag;
}

int TStringList::IndexOf(const std::string& s) const {
    ScopedThreadLocale scope(LocaleForText());
    for (int i = 0; i < Count(); ++i) {
        if (SameFolded(FItems[static_cast<std::size_t>(i)].Text, s)) return i;
    }
    return -1;
}

}  // namespace velmora
