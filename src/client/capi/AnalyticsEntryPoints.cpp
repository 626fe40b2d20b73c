// The hidden analytics exports: handles on the process's one analytics session, and the calls
// that add standard parameters, record events and flush through them. They return no error
// code; every failure is one Error line and leaves everything as it was.
#include "client/capi/HiddenEntryPoints.h"

#include "client/analytics/AnalyticsEventFile.h"
#include "client/analytics/AnalyticsSession.h"
#include "client/capi/HandleRegistry.h"
#include "common/AppLifecycleManager.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

// The record behind a handle; the handle's value is its address, known live only while the
// analytics registry holds it. The manager owns the session, so an owner of the manager keeps
// the session alive.
struct Veyr_AnalyticsSession_ {
    std::shared_ptr<Veyr::AppLifecycleManager> manager;
    Veyr::AnalyticsSession* session = nullptr;
};

using namespace Veyr;

namespace {

// What a call takes out of a live handle: its own owner of the manager, so that a close on
// another thread (even the last one, which ends the session) waits until the call is done.
struct SessionRef {
    std::shared_ptr<AppLifecycleManager> manager;
    AnalyticsSession* session = nullptr;
};

// The check and the taking of the owner are one step under the registry's lock: a closed or
// never-issued handle is refused without its memory being read.
SessionRef acquire(Veyr_AnalyticsSession handle)
{
    if (!handle)
        Details::ThrowStream("Null session");
    SessionRef ref = withLiveObject<Veyr_AnalyticsSession_>(handle, [](const Veyr_AnalyticsSession_* live) {
        return SessionRef{live->manager, live->session};
    });
    if (!ref.session)
        Details::ThrowStream("Invalid session");
    return ref;
}

// Runs body() and logs what it throws as prefix + message; nothing crosses the C boundary.
template <class Body>
void guarded(const char* prefix, Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
        try {
            Log(LogLevel::Error) << prefix << CurrentExceptionMessage();
        } catch (...) {
        }
    }
}

// A null text from C is refused with what it stands for; never turned into a std::string.
std::string text(const char* value, const char* what)
{
    if (!value)
        Details::ThrowStream("Null ") << what;
    return value;
}

Veyr_AnalyticsSession openHandle()
{
    auto record = std::make_unique<Veyr_AnalyticsSession_>();
    record->manager = AppLifecycleManager::getOrMakePartialALM();
    // The first handle of the process makes the session (and starts its threads) on the
    // manager; a manager already shutting down makes none, and a handle without a session is
    // never handed out.
    AppLifecycleObject* found = record->manager->iterateALOs(
        [](AppLifecycleObject& object) -> AppLifecycleObject* { return dynamic_cast<AnalyticsSession*>(&object); },
        [](AppLifecycleManager& manager) -> std::unique_ptr<AppLifecycleObject> {
            return std::make_unique<AnalyticsSession>(manager);
        });
    record->session = found ? dynamic_cast<AnalyticsSession*>(found) : nullptr;
    if (!record->session)
        Details::ThrowStream("No analytics session while the process shuts down");
    Veyr_AnalyticsSession handle = record.get();
    insertObject<Veyr_AnalyticsSession_>(handle);
    // Registered: from here the registry's entry owns the record until the handle is closed.
    record.release();
    return handle;
}

void closeHandle(Veyr_AnalyticsSession handle)
{
    if (!handle)
        Details::ThrowStream("Null session");
    std::unique_ptr<Veyr_AnalyticsSession_> record;
    {
        auto list = globalObjectList<Veyr_AnalyticsSession_>().lock();
        if (list->erase(handle) == 0)
            Details::ThrowStream("Invalid session");
        record.reset(handle);
    }
    // Released outside the registry's lock: the last owner of the manager ends the session
    // and joins its threads, which may take a last file write.
    record.reset();
}

} // namespace

extern "C" {

Veyr_AnalyticsSession veyr_a_0(void)
{
    Veyr_AnalyticsSession handle = nullptr;
    guarded("veyr_createAnalyticsSession: ", [&] { handle = openHandle(); });
    return handle;
}

void veyr_a_1(Veyr_AnalyticsSession session)
{
    guarded("veyr_destroyAnalyticsSession: ", [&] { closeHandle(session); });
}

void veyr_a_2(Veyr_AnalyticsSession session, const char* key, const char* value)
{
    guarded("", [&] {
        SessionRef ref = acquire(session);
        std::string k = text(key, "standard param key");
        std::string v = text(value, "standard param value");
        ref.session->addStandardParam(std::move(k), std::move(v));
    });
}

void veyr_a_3(Veyr_AnalyticsSession session, const char* name, const char* const* params)
{
    guarded("", [&] {
        SessionRef ref = acquire(session);
        std::string eventName = text(name, "event name");
        std::map<std::string, std::string> map;
        if (params) {
            for (const char* const* pair = params; pair[0]; pair += 2) {
                // Refused whole, like a null name: an event missing a value is not recorded.
                if (!pair[1])
                    Details::ThrowStream("Null event value: ") << pair[0];
                map[pair[0]] = pair[1];
            }
        }
        ref.session->recordEvent(std::move(eventName), std::move(map));
    });
}

void veyr_a_4(Veyr_AnalyticsSession session)
{
    guarded("veyr_AnalyticsSession_requestFlush: ", [&] {
        SessionRef ref = acquire(session);
        ref.session->requestFlush();
    });
}

} // extern "C"

std::string analyticsDir(bool create)
{
    return analyticsDirectory(create);
}
