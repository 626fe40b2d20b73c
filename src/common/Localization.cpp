// Translation lookups, the language priority list and its cache, and localized dates.
#include "common/Localization.h"

#include "common/Config.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/LocalizationTable.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Veyr {

namespace {

using StringTable = std::map<std::string, const Details::LocalizationRow*>;

// The table points at the rows and does not copy them. If filling it fails it is emptied entirely,
// and tr then answers each lookup with the key itself.
StringTable loadStrings()
{
    StringTable table;
    try {
        for (size_t i = 0; i < Details::numStrings; ++i)
            table.emplace(Details::strings[i].key, &Details::strings[i]); // a repeated key keeps its first row
    } catch (...) {
        Log(LogLevel::Warning) << "Error loading translations: " << CurrentExceptionMessage();
        table.clear();
    }
    return table;
}

const char* textFor(const Details::LocalizationRow& row, Language language)
{
    switch (language) {
    case Language::English:
        return row.english;
    case Language::Japanese:
        return row.japanese;
    case Language::Korean:
        return row.korean;
    }
    // Null also stands for a row without text in that language, which makes tr go on to the next
    // one.
    return nullptr;
}

// tr and trDate may run on several threads.
struct LanguageCache {
    // Guards both members below, which belong together: the list was computed when the override
    // had the value stored beside it.
    std::mutex mutex;
    std::string lastLangOverride;
    std::unique_ptr<std::array<Language, 3>> cachedLanguagePriorityList;
};

LanguageCache& languageCache()
{
    static LanguageCache cache;
    return cache;
}

} // namespace

// Fills the lowest-numbered placeholder still in the text, wherever it occurs, so chained calls
// fill them in number order. "%2 of %1" with arg("a") becomes "%2 of a", and then arg("b") makes
// it "b of a".
LocalizedString& LocalizedString::arg(const std::string& value) &
{
    try {
        for (char digit = '1'; digit <= '9'; ++digit) {
            const char placeholder[] = {'%', digit, '\0'};
            size_t position = text_.find(placeholder);
            // Numbers may have gaps: a text that holds only %2 takes its first argument there.
            if (position == std::string::npos)
                continue;
            // Resume after the inserted value, so that a value holding the placeholder is not
            // expanded again.
            while (position != std::string::npos) {
                text_.replace(position, 2, value);
                position = text_.find(placeholder, position + value.size());
            }
            return *this;
        }
        // Reached when no placeholder from %1 to %9 is left. The surplus value is dropped and the
        // text stays as it was.
        Log(LogLevel::Warning) << "Replacement error in " << text_;
    } catch (...) {
        Log(LogLevel::Warning) << "Replacement error in " << text_ << ": " << CurrentExceptionMessage();
    }
    return *this;
}

// Orders the languages by override, then environment, then defaults. With the override "ko" and
// LANG "ja_JP.UTF-8" the result is Korean, Japanese, English, and sources receives Override,
// Environment, Default at the same indexes.
std::array<Language, 3> LanguagePriorityList(std::array<LanguageSource, 3>* sources)
{
    std::vector<std::pair<Language, LanguageSource>> list;
    list.reserve(3);
    // A language already listed keeps its earlier place and source, so the order of the calls
    // below sets the priority.
    auto add = [&list](Language language, LanguageSource source) {
        for (const auto& entry : list)
            if (entry.first == language)
                return;
        list.emplace_back(language, source);
    };

    try {
        // The override has to match exactly: "en_US" is not accepted. The exception thrown for it
        // is caught just below and logged, and the choice then falls to LANG.
        const std::string override = Config<ConfigKeys::languageOverride>::value();
        if (override == "en")
            add(Language::English, LanguageSource::Override);
        else if (override == "ja")
            add(Language::Japanese, LanguageSource::Override);
        else if (override == "ko")
            add(Language::Korean, LanguageSource::Override);
        else if (!override.empty())
            Details::ThrowStream("Invalid language: ") << override;
    } catch (...) {
        Log(LogLevel::Error) << "Unable to get override language: " << CurrentExceptionMessage();
        list.clear();
    }

    // Only the first two characters count, so a region or encoding after them makes no difference.
    // A value such as "C" or "de_DE" adds nothing.
    if (const char* lang = std::getenv("LANG"); lang && std::strlen(lang) >= 2) {
        if (std::strncmp(lang, "en", 2) == 0)
            add(Language::English, LanguageSource::Environment);
        else if (std::strncmp(lang, "ja", 2) == 0)
            add(Language::Japanese, LanguageSource::Environment);
        else if (std::strncmp(lang, "ko", 2) == 0)
            add(Language::Korean, LanguageSource::Environment);
    }

    // Adding all three languages here ensures that list holds exactly three different entries,
    // which the unchecked list[i] below relies on.
    add(Language::English, LanguageSource::Default);
    add(Language::Japanese, LanguageSource::Default);
    add(Language::Korean, LanguageSource::Default);

    std::array<Language, 3> result{};
    for (size_t i = 0; i < result.size(); ++i) {
        result[i] = list[i].first;
        if (sources)
            (*sources)[i] = list[i].second;
    }
    return result;
}

std::array<Language, 3> CachedLanguagePriorityList()
{
    // Read on each call, since it decides whether the cached list still holds. Unlike in
    // LanguagePriorityList, an exception from this read reaches the caller; tr and trDate call
    // this function inside their try blocks.
    std::string override = Config<ConfigKeys::languageOverride>::value();
    LanguageCache& cache = languageCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Only the override is compared. A later change to LANG has no effect until the override
    // changes too. The list is returned by value, copied while the lock is held.
    if (cache.cachedLanguagePriorityList && override == cache.lastLangOverride)
        return *cache.cachedLanguagePriorityList;
    cache.lastLangOverride = std::move(override);
    cache.cachedLanguagePriorityList = std::make_unique<std::array<Language, 3>>(LanguagePriorityList(nullptr));
    return *cache.cachedLanguagePriorityList;
}

std::string LanguageString(Language language)
{
    switch (language) {
    case Language::English:
        return "English";
    case Language::Japanese:
        return "Japanese";
    case Language::Korean:
        return "Korean";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    Details::ThrowStream("Unknown language: ") << static_cast<int>(language);
}

LocalizedString tr(const std::string& key)
{
    // Built once, by the first call; the language guarantees that threads arriving meanwhile wait
    // for it. It is only read afterwards, so lookups need no lock.
    static const StringTable staticData = loadStrings();
    try {
        const auto languages = CachedLanguagePriorityList();
        auto found = staticData.find(key);
        // Thrown to share the handler below, which logs the key and returns it as the text.
        if (found == staticData.end())
            Details::ThrowStream("no such key");
        for (Language language : languages) {
            if (const char* text = textFor(*found->second, language))
                return LocalizedString(text);
        }
        // The key exists but its row has no text in any language. The key is returned here too,
        // without a log line.
        return LocalizedString(key);
    } catch (...) {
        Log(LogLevel::Warning) << "Unable to translate " << key << ": " << CurrentExceptionMessage();
        return LocalizedString(key);
    }
}

std::string trDate(int year, int month, int day)
{
    try {
        // Checks the ranges only, not the length of the month: 31 February passes.
        if (month < 1 || month > 12 || day < 1 || day > 31)
            Details::ThrowStream("invalid date");
        // Korean has no date format here and is passed over. With Korean, Japanese, English as the
        // order, the Japanese format is used.
        for (Language language : CachedLanguagePriorityList()) {
            if (language == Language::English)
                return toDateUs(year, month, day);
            if (language == Language::Japanese)
                return toDateJp(year, month, day);
        }
    } catch (...) {
        Log(LogLevel::Error) << "Failed to localize date '" << year << "." << month << "." << day
                             << "': " << CurrentExceptionMessage();
    }
    // Reached after a failure, as the list always contains English and Japanese. An invalid date
    // is still written out: year 2024, month 13, day 5 gives "13/5/2024" and an error in the log.
    return toDateUs(year, month, day);
}

std::string toDateUs(int year, int month, int day)
{
    // Numbers are not padded: 7 March 2024 becomes "3/7/2024".
    return std::to_string(month) + "/" + std::to_string(day) + "/" + std::to_string(year);
}

std::string toDateJp(int year, int month, int day)
{
    return std::to_string(year) + "年" + std::to_string(month) + "月" + std::to_string(day) + "日";
}

// Wraps the text as it is, with no lookup, for callers that need a LocalizedString.
LocalizedString skipLocalization(std::string text) { return LocalizedString(std::move(text)); }

namespace Details {
void append(TextBuilder& b, const LocalizedString& s) { append(b, s.text()); }
} // namespace Details

} // namespace Veyr
