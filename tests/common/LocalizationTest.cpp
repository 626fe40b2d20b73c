// Language priority from the override key and LANG, translation lookups, placeholder filling
// and localized dates.
// ctest-labels: unit
#include "common/Localization.h"

#include "SettledLog.h"
#include "support/FreshProcess.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Veyr;
using VeyrTest::LogCapture;

namespace {

const Language En = Language::English, Ja = Language::Japanese, Ko = Language::Korean;
const LanguageSource O = LanguageSource::Override, E = LanguageSource::Environment, D = LanguageSource::Default;

void setOrUnset(const char* variable, const char* value)
{
    if (value)
        VeyrTest::setEnv(variable, value);
    else
        VeyrTest::unsetEnv(variable);
}

// Both variables are read by the library on whatever thread asks, so each combination is set in
// a fresh process before anything starts a thread there (the log's first line does). The fresh
// home holds no configuration file that could set the override key.
void language(const char* override, const char* lang)
{
    setOrUnset("VEYR_LOC_LANGUAGE_OVERRIDE", override);
    setOrUnset("LANG", lang);
}

template <class Body>
void inLanguage(const char* override, const char* lang, Body body)
{
    VeyrTest::inFreshProcess([&] {
        language(override, lang);
        VeyrTest::SettledLog log;
        body(log);
    });
}

class LocalizationTest : public ::testing::Test {};

TEST_F(LocalizationTest, PriorityListFromOverrideLangAndDefaults)
{
    struct Case {
        const char* override;
        const char* lang;
        std::array<Language, 3> languages;
        std::array<LanguageSource, 3> sources;
        bool overrideError;
    } cases[] = {
        {nullptr, nullptr, {En, Ja, Ko}, {D, D, D}, false},
        {nullptr, "ja_JP.UTF-8", {Ja, En, Ko}, {E, D, D}, false},
        {"ko", "ja_JP.UTF-8", {Ko, Ja, En}, {O, E, D}, false},
        {"ja", "ja_JP.UTF-8", {Ja, En, Ko}, {O, D, D}, false},
        {"en", "ko_KR", {En, Ko, Ja}, {O, E, D}, false},
        {"fr", "ko_KR.UTF-8", {Ko, En, Ja}, {E, D, D}, true},
        {"en_US", nullptr, {En, Ja, Ko}, {D, D, D}, true},
        {nullptr, "C", {En, Ja, Ko}, {D, D, D}, false},
        {nullptr, "de_DE", {En, Ja, Ko}, {D, D, D}, false},
    };
    for (const auto& c : cases) {
        inLanguage(c.override, c.lang, [&](VeyrTest::SettledLog& log) {
            std::array<LanguageSource, 3> sources{};
            EXPECT_EQ(LanguagePriorityList(&sources), c.languages) << c.override << " / " << c.lang;
            EXPECT_EQ(sources, c.sources) << c.override << " / " << c.lang;
            EXPECT_EQ(log.contains(LogLevel::Error, std::string("Unable to get override language: Invalid language: ") +
                                                        (c.override ? c.override : "")),
                      c.overrideError);
        });
    }
}

TEST_F(LocalizationTest, TranslationFollowsTheListAndFallsBackToTheKey)
{
    struct Case {
        const char* override;
        const char* lang;
        const char* key;
        std::string text;
    } cases[] = {
        {"en", nullptr, "dialog.button.yes", "Yes"},
        {"ja", "ko_KR", "service.status.restarting", "런타임 서비스를 다시 시작하는 중"}, // the list is recomputed: the override changed
        {"ja", nullptr, "dialog.button.yes", "はい"},
        {"ko", nullptr, "dialog.button.yes", "예"},
        {"ja", nullptr, "service.status.restarting", "Restarting the runtime service"}, // no Japanese text
        {"ko", nullptr, "service.error.not_found", "The runtime service %1 was not found"}, // no Korean text
        {"en", nullptr, "no.such.key", "no.such.key"},
    };
    // One process for the whole table, whose list is recomputed as the override changes: every
    // case names the override, so the configuration store (whose first load starts a thread) is
    // never read, and only the last case logs.
    VeyrTest::inFreshProcess([&] {
        VeyrTest::LogCapture log;
        for (const auto& c : cases) {
            language(c.override, c.lang);
            EXPECT_EQ(tr(c.key).text(), c.text) << c.override << " " << c.key;
        }
        EXPECT_TRUE(log.contains(LogLevel::Warning, "Unable to translate no.such.key: no such key"));
    });
}

TEST_F(LocalizationTest, CachedListChangesWithTheOverrideOnly)
{
    // The override is named throughout, so that nothing reads the configuration store, whose
    // first load starts a thread: every change below is made while this thread runs alone.
    VeyrTest::inFreshProcess([&] {
        language("ja", "ko_KR.UTF-8");
        EXPECT_EQ(CachedLanguagePriorityList(), (std::array<Language, 3>{Ja, Ko, En}));
        language("ja", "en_US.UTF-8");
        EXPECT_EQ(CachedLanguagePriorityList(), (std::array<Language, 3>{Ja, Ko, En}))
            << "a change of LANG alone is not noticed";
        language("en", "ko_KR.UTF-8");
        EXPECT_EQ(CachedLanguagePriorityList(), (std::array<Language, 3>{En, Ko, Ja}));
    });
}

TEST_F(LocalizationTest, ArgumentsFillTheLowestPlaceholder)
{
    struct Case {
        std::string text;
        std::vector<std::string> values;
        std::string result;
        bool warning;
    } cases[] = {
        {"%2 of %1", {"x"}, "%2 of x", false},
        {"%2 of %1", {"x", "y"}, "y of x", false},
        {"%1 and %1", {"%1"}, "%1 and %1", false}, // an inserted placeholder is not expanded again
        {"%3%3", {"ab"}, "abab", false},
        {"plain", {"x"}, "plain", true},
    };
    VeyrTest::SettledLog log;
    for (const auto& c : cases) {
        log.clear();
        LocalizedString s = skipLocalization(c.text);
        LocalizedString* chained = &s;
        for (const auto& value : c.values)
            chained = &chained->arg(value);
        EXPECT_EQ(chained, &s);
        EXPECT_EQ(s.text(), c.result) << c.text;
        EXPECT_EQ(log.contains(LogLevel::Warning, "Replacement error in " + c.text), c.warning) << c.text;
    }
}

TEST_F(LocalizationTest, DatesFollowTheListAndFallBackToTheUsForm)
{
    struct Case {
        const char* override;
        int year, month, day;
        std::string date;
        bool failure;
    } cases[] = {
        {"en", 2021, 3, 9, "3/9/2021", false},
        {"ja", 2021, 3, 9, "2021年3月9日", false},
        {"ko", 2021, 3, 9, "3/9/2021", false}, // Korean is passed over, English comes next
        {"ja", 2020, 13, 1, "13/1/2020", true},
        {"en", 2020, 1, 0, "1/0/2020", true},
    };
    for (const auto& c : cases) {
        inLanguage(c.override, nullptr, [&](VeyrTest::SettledLog& log) {
            EXPECT_EQ(trDate(c.year, c.month, c.day), c.date);
            const std::string failure = "Failed to localize date '" + std::to_string(c.year) + "." +
                                        std::to_string(c.month) + "." + std::to_string(c.day) + "': invalid date";
            EXPECT_EQ(log.contains(LogLevel::Error, failure), c.failure) << c.date;
        });
    }
    EXPECT_EQ(LanguageString(Ko), "Korean");
    try {
        LanguageString(Language(7));
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unknown language: 7");
    }
}

} // namespace
