// User-interface texts in the user's language (English, Japanese or Korean) from a table
// compiled into the library, the order in which languages are tried, and localized dates.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/TextBuilder.h"

#include <array>
#include <string>

namespace Veyr {

enum class Language : int { English = 0, Japanese = 1, Korean = 2 };

// Where an entry of the language priority list came from.
enum class LanguageSource : int { Override = 0, Environment = 1, Default = 2 };

// A text meant for the user: a window title, a dialog text.
class VEYR_EXPORT LocalizedString {
public:
    LocalizedString() = default;
    explicit LocalizedString(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }

    // Fills every occurrence of the lowest-numbered placeholder "%1".."%9" with the value and
    // returns this object, so that calls chain. A text without placeholders is logged and left
    // alone. Never throws.
    VEYR_EXPORT LocalizedString& arg(const std::string& value) &;

private:
    std::string text_;
};

// The three languages in the order to try them: the override key, then LANG, then the rest in
// enumeration order. With sources, the origin of each entry is written at the same index.
// Never throws.
VEYR_EXPORT std::array<Language, 3> LanguagePriorityList(std::array<LanguageSource, 3>* sources = nullptr);

// The same list, recomputed only when the override key's value changes. Thread-safe.
VEYR_EXPORT std::array<Language, 3> CachedLanguagePriorityList();

// "English", "Japanese" or "Korean"; throws "Unknown language: <n>" for other values.
VEYR_EXPORT std::string LanguageString(Language language);

// The key's text in the first language of the priority list that has one, else the key itself.
// Never throws.
VEYR_EXPORT LocalizedString tr(const std::string& key);

// The date in the form of the first of English and Japanese in the priority list; an invalid
// month or day is logged and gives the US form. Never throws.
VEYR_EXPORT std::string trDate(int year, int month, int day);
// Month/day/year without leading zeros.
VEYR_EXPORT std::string toDateUs(int year, int month, int day);
// Year 年, month 月, day 日.
VEYR_EXPORT std::string toDateJp(int year, int month, int day);

// Marks a text that is shown as it is.
VEYR_EXPORT LocalizedString skipLocalization(std::string text);

namespace Details {
VEYR_EXPORT void append(TextBuilder& b, const LocalizedString& s);
} // namespace Details

} // namespace Veyr
