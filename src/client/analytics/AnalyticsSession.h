// The process's analytics session: validates and queues usage events with the session's
// standard parameters, and batches them on its worker thread "AnalyticsThread" into event
// files; "AnalyticsGenEvents" records a "SessionUpdate" event per configured period. One per
// process, owned by the partial lifecycle manager, which joins both threads after destroying it.
#pragma once

#include "common/AppLifecycleManager.h"

#include <map>
#include <memory>
#include <string>

namespace Veyr {

class Log;
struct AnalyticsSessionImpl;
template <class T>
struct SelfRef;

class AnalyticsSession : public AppLifecycleObject {
public:
    // Starts the threads when ANALYTICS_ENABLED; throws when the standard parameters cannot be
    // made (the install identifier), with no thread left running.
    explicit AnalyticsSession(AppLifecycleManager& alm);
    // Does not wait: the worker writes what is queued as one last file and ends.
    ~AnalyticsSession() override;

    // Both throw "Invalid ..." for a name, key or value the file format cannot hold; nothing
    // changes then. Any thread. Nothing at all when analytics is disabled.
    void addStandardParam(std::string key, std::string value);
    void recordEvent(std::string name, std::map<std::string, std::string> params);
    void recordEvent(std::string name);
    void recordEvent(std::string name, std::string key, std::string value);
    void recordEvent(std::string name, std::string key1, std::string value1, std::string key2, std::string value2);
    // Asks the worker to write what is queued; waits for it at most 500 ms.
    void requestFlush();

private:
    std::shared_ptr<AnalyticsSessionImpl> sessionImpl_; // empty when disabled
    std::shared_ptr<SelfRef<AnalyticsSession>> selfRef_;
};

// "[(k, v), (k2, v2)]"
Log& operator<<(Log& log, const std::map<std::string, std::string>& params);

} // namespace Veyr
