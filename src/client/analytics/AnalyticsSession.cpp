// The analytics session: construction and teardown, validation, the standard parameters, and
// queueing events and flush requests for the worker (AnalyticsWorker.cpp).
#include "client/analytics/AnalyticsSession.h"

#include "client/analytics/AnalyticsEventFile.h"
#include "client/analytics/AnalyticsSessionImpl.h"
#include "common/Config.h"
#include "common/ConfigKeys.h"
#include "common/Log.h"
#include "common/NamedThread.h"
#include "common/Paths.h"
#include "common/SoftwareVersion.h"
#include "common/ThrowStream.h"
#include "common/UUID.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <string_view>
#include <utility>

namespace Veyr {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kFlushWait = std::chrono::milliseconds(500);
constexpr int32_t kMinUpdateIntervalMs = 1000;
// Texts stop one byte short of what a length field of the file can hold.
constexpr size_t kMaxTextLength = kAnalyticsFormatLimit - 1;

bool isValidName(const std::string& text)
{
    if (text.empty() || text.size() > kMaxTextLength)
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 32 && byte <= 126;
    });
}

// Values are stored as raw bytes: only their length matters.
bool isValidValue(const std::string& text) { return text.size() <= kMaxTextLength; }

// The map is ordered, so the first bad entry in key order decides the message.
void validateParams(const std::map<std::string, std::string>& params, const char* keyMessage, const char* valueMessage)
{
    for (const auto& [key, value] : params) {
        if (!isValidName(key))
            Details::ThrowStream(keyMessage) << key;
        if (!isValidValue(value))
            Details::ThrowStream(valueMessage) << value;
    }
}

std::string exeFileName()
{
    std::string path = ExePath(true);
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string versionText()
{
    const auto& v = Ver::Software::version;
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
}

std::string newIdentifier() { return toString(generateUUID(), false); }

const std::string kEventIdKey = "_evtId";
const std::string kSessionDurationKey = "_sessionDur";
const std::string kTimeKey = "_time";

// The decimal text std::to_string gives, in the caller's buffer.
std::string_view numberView(char (&buffer)[24], long number)
{
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return std::string_view(buffer, static_cast<size_t>(result.ptr - buffer));
}

// Sets key to value in params (only if absent unless overwrite), taking the node from reuse
// when it has one: assigning into its strings keeps their storage.
void putParam(std::map<std::string, std::string>& params, std::map<std::string, std::string>& reuse,
              const std::string& key, std::string_view value, bool overwrite)
{
    const auto at = params.lower_bound(key);
    if (at != params.end() && at->first == key) {
        if (overwrite)
            at->second.assign(value);
        return;
    }
    if (reuse.empty()) {
        params.emplace_hint(at, key, value);
        return;
    }
    auto node = reuse.extract(reuse.begin());
    node.key().assign(key);
    node.mapped().assign(value);
    params.insert(at, std::move(node));
}

// Wakes the worker to write what is queued and end; it is joined by the lifecycle manager.
void stopWorker(AnalyticsSessionImpl* impl)
{
    if (!impl)
        return;
    impl->analyticsData.lock()->running = false;
    impl->wakeUp.notify_one();
}

} // namespace

void composeEvent(Event& event, std::string name, std::map<std::string, std::string> params,
                  const AutomaticParams& automatic, const std::map<std::string, std::string>& standard)
{
    std::map<std::string, std::string>& reuse = event.params;
    char numberText[24];
    putParam(params, reuse, kEventIdKey, automatic.eventId, true);
    putParam(params, reuse, kSessionDurationKey, numberView(numberText, automatic.sessionDurationMs), true);
    putParam(params, reuse, kTimeKey, numberView(numberText, automatic.time), true);
    for (const auto& [key, value] : standard)
        putParam(params, reuse, key, value, false); // the event's own value wins
    event.name = std::move(name);
    event.params.swap(params);
}

AnalyticsSession::AnalyticsSession(AppLifecycleManager& alm)
{
    if (Config<ConfigKeys::analyticsEnabled>::value())
        sessionImpl_ = std::make_shared<AnalyticsSessionImpl>();
    selfRef_ = std::make_shared<SelfRef<AnalyticsSession>>(this);
    if (!sessionImpl_)
        return;

    if (analyticsLogging())
        Log(LogLevel::Debug) << "Created analytics session";
    alm.ensureThreadExit(makeNamedThread("AnalyticsThread", &analyticsThread, sessionImpl_));

    // The worker is already running, and the manager joins it only when it ends: a failure
    // from here on must stop it, or it would wait for events for the life of the process.
    try {
        {
            auto standard = sessionImpl_->standardParams.lock();
            (*standard)["_sessionId"] = newIdentifier();
            (*standard)["_instId"] = installIdentifier();
            (*standard)["_exe"] = exeFileName();
            (*standard)["_ver"] = versionText();
        }
        const int32_t interval = Config<ConfigKeys::analyticsSessionUpdateIntervalMS>::value();
        if (interval >= 1)
            alm.ensureThreadExit(makeNamedThread("AnalyticsGenEvents", &analyticsGenEvents, selfRef_,
                                                 std::chrono::milliseconds(std::max(interval, kMinUpdateIntervalMs))));
    } catch (...) {
        selfRef_->clear();
        stopWorker(sessionImpl_.get());
        throw;
    }
}

AnalyticsSession::~AnalyticsSession()
{
    // Does not wait: the manager joins both threads after destroying its objects.
    selfRef_->clear();
    if (analyticsLogging())
        Log(LogLevel::Debug) << "~AnalyticsSession";
    stopWorker(sessionImpl_.get());
}

void AnalyticsSession::addStandardParam(std::string key, std::string value)
{
    if (!sessionImpl_)
        return;
    if (!isValidName(key))
        Details::ThrowStream("Invalid standard param key: ") << key;
    if (!isValidValue(value))
        Details::ThrowStream("Invalid standard param value: ") << value;
    if (analyticsLogging())
        Log(LogLevel::Debug) << "Adding standard param " << key << " = " << value;
    auto standard = sessionImpl_->standardParams.lock();
    (*standard)[std::move(key)] = std::move(value);
}

void AnalyticsSession::recordEvent(std::string name, std::map<std::string, std::string> params)
{
    if (!sessionImpl_)
        return;
    const auto callStart = SteadyClock::now();
    if (!isValidName(name))
        Details::ThrowStream("Invalid event name: ") << name;
    validateParams(params, "Invalid event key: ", "Invalid event value: ");

    const auto sinceStart = std::chrono::duration_cast<std::chrono::milliseconds>(callStart - sessionImpl_->startTime);

    // Built in a written event when there is one (spareEvents), and queued by moving its node.
    EventBatch slot;
    {
        auto spare = sessionImpl_->spareEvents.lock();
        if (!spare->empty())
            slot.splice(slot.end(), *spare, spare->begin());
    }
    if (slot.empty())
        slot.emplace_back();
    Event& event = slot.front();

    char idText[kUUIDTextLength];
    toChars(generateUUID(), false, idText);
    const AutomaticParams automatic{std::string_view(idText, sizeof idText), static_cast<long>(sinceStart.count()),
                                    static_cast<long>(std::time(nullptr))};
    composeEvent(event, std::move(name), std::move(params), automatic, *sessionImpl_->standardParams.lock());
    // The file format counts an event's parameters (its own, the automatic and the standard ones
    // together) in 16 bits: an event with more could never be written, and is refused here
    // rather than left to stop the worker's batch.
    if (event.params.size() > kAnalyticsFormatLimit)
        Details::ThrowStream("Too many event params: ") << static_cast<unsigned long>(event.params.size());

    if (analyticsLogging()) {
        Log log(LogLevel::Debug);
        log << "Analytics event: " << event.name << ' ';
        // A non-const map would pick the builder's generic append, which has no map overload.
        log << std::as_const(event.params);
    }

    bool wake;
    EventBatch dropped; // freed after the lock is let go
    {
        auto data = sessionImpl_->analyticsData.lock();
        wake = !data->batchOpen;
        data->events.splice(data->events.end(), slot);
        if (data->holding) {
            data->heldBytes += heldEventBytes(event);
            dropOldestHeld(*data, dropped);
        }
    }
    if (wake)
        sessionImpl_->wakeUp.notify_one();
}

void AnalyticsSession::recordEvent(std::string name) { recordEvent(std::move(name), {}); }

void AnalyticsSession::recordEvent(std::string name, std::string key, std::string value)
{
    std::map<std::string, std::string> params;
    params.emplace(std::move(key), std::move(value));
    recordEvent(std::move(name), std::move(params));
}

void AnalyticsSession::recordEvent(std::string name, std::string key1, std::string value1, std::string key2,
                                   std::string value2)
{
    std::map<std::string, std::string> params;
    params.emplace(std::move(key1), std::move(value1));
    params.insert_or_assign(std::move(key2), std::move(value2));
    recordEvent(std::move(name), std::move(params));
}

void AnalyticsSession::requestFlush()
{
    if (analyticsLogging())
        Log(LogLevel::Debug) << "Analytics flush requested";
    if (!sessionImpl_)
        return;
    std::future<void> done;
    {
        auto data = sessionImpl_->analyticsData.lock();
        data->flushRequests.emplace_back();
        done = data->flushRequests.back().get_future();
    }
    sessionImpl_->wakeUp.notify_one();
    // A request the worker drops unanswered (its last write at shutdown) also ends the wait.
    if (done.wait_until(SteadyClock::now() + kFlushWait) != std::future_status::ready)
        Log(LogLevel::Warning) << "Flush did not complete quickly";
}

Log& operator<<(Log& log, const std::map<std::string, std::string>& params)
{
    log << "[";
    const char* separator = "";
    for (const auto& [key, value] : params) {
        log << separator << "(" << key << ", " << value << ")";
        separator = ", ";
    }
    log << "]";
    return log;
}

} // namespace Veyr
