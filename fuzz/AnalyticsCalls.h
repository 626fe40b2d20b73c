// The hidden analytics calls for the C-interface fuzz target: a table of handles that are open,
// closed or any address (an address that is not an open handle must be refused by the
// registry, never read), texts of any bytes, and parameter arrays with null keys and values.
// The event files the worker writes are removed after every input, so the private home stays
// empty however long the run.
#pragma once

#include "ApiCalls.h"

#include "client/capi/HiddenEntryPoints.h"

#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace VeyrFuzz {

// Open handles (at most four) and the addresses of handles closed before.
inline std::vector<Veyr_AnalyticsSession> analyticsOpen;
inline std::vector<Veyr_AnalyticsSession> analyticsClosed;

inline void closeAnalytics(size_t index)
{
    Veyr_AnalyticsSession h = analyticsOpen[index];
    analyticsOpen.erase(analyticsOpen.begin() + static_cast<std::ptrdiff_t>(index));
    veyr_a_1(h);
    if (analyticsClosed.size() < 16)
        analyticsClosed.push_back(h);
}

inline Veyr_AnalyticsSession openAnalytics()
{
    Veyr_AnalyticsSession h = veyr_a_0();
    check(h != nullptr, "a session handle is handed out");
    if (analyticsOpen.size() == 4)
        closeAnalytics(0);
    analyticsOpen.push_back(h);
    return h;
}

inline Veyr_AnalyticsSession pickAnalytics(Args& a)
{
    const uint8_t b = a.input().byte();
    switch (b % 6) {
    case 0: return nullptr;
    case 1:
        if (!analyticsClosed.empty())
            return analyticsClosed[b / 6 % analyticsClosed.size()];
        return nullptr;
    case 2: return reinterpret_cast<Veyr_AnalyticsSession>(a.value<uintptr_t>());
    case 3:
        if (!analyticsOpen.empty())
            return reinterpret_cast<Veyr_AnalyticsSession>(reinterpret_cast<uintptr_t>(analyticsOpen[0]) + 1 +
                                                           a.input().byte() % 16);
        return nullptr;
    default: return analyticsOpen.empty() ? openAnalytics() : analyticsOpen[b / 6 % analyticsOpen.size()];
    }
}

// A standard parameter's key. The session keeps every valid key for its whole life (the
// harness's headset holds the session), so fuzzed keys are cut to one byte to keep their number
// bounded; the longest and unprintable keys come from the list.
inline const char* pickStandardKey(Args& a)
{
    static const std::string tooLong(65535, 'k');
    static const char* const keys[] = {"build", "_exe", "_evtId", "", "a\x1f", "\x7f", tooLong.c_str(), nullptr};
    const uint8_t b = a.input().byte();
    if (b < 0x80)
        return keys[b % (sizeof keys / sizeof keys[0])];
    const char* text = a.text();
    if (!text)
        return nullptr;
    static std::string oneByte;
    oneByte.assign(text, std::strlen(text) > 0 ? 1 : 0);
    return oneByte.c_str();
}

inline void callAnalytics(unsigned which, Args& a)
{
    switch (which) {
    case 0: (void)openAnalytics(); break;
    case 1: {
        Veyr_AnalyticsSession h = pickAnalytics(a);
        for (size_t i = 0; i < analyticsOpen.size(); ++i)
            if (analyticsOpen[i] == h) {
                closeAnalytics(i);
                return;
            }
        veyr_a_1(h);
        break;
    }
    case 2: {
        Veyr_AnalyticsSession h = pickAnalytics(a);
        const char* key = pickStandardKey(a);
        veyr_a_2(h, key, a.text());
        break;
    }
    case 3:
    case 4: {
        Veyr_AnalyticsSession h = pickAnalytics(a);
        const char* name = a.text();
        // Pairs of any texts (a null value among them), ended by a null key or the array's end.
        const bool array = a.flag();
        std::vector<const char*> params;
        for (unsigned n = a.input().byte() % 9; n > 0; --n)
            params.push_back(a.text());
        params.push_back(nullptr);
        params.push_back(nullptr);
        veyr_a_3(h, name, array ? params.data() : nullptr);
        break;
    }
    default: veyr_a_4(pickAnalytics(a)); break;
    }
}

// After every input: the files written so far go, open handles stay for the next input.
inline void endAnalyticsInput()
{
    const std::string dir = analyticsDir(false);
    for (const std::string& sub : {dir + "/tmp", dir}) {
        DIR* d = ::opendir(sub.c_str());
        if (!d)
            continue;
        while (const dirent* entry = ::readdir(d))
            if (entry->d_type == DT_REG && std::strcmp(entry->d_name, "installid") != 0)
                ::unlink((sub + "/" + entry->d_name).c_str());
        ::closedir(d);
    }
}

} // namespace VeyrFuzz
