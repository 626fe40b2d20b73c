// The owner of process-wide objects and of the threads that must end before the process (or
// the manager) goes away, and the carrier of the process's exit-requested state.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/ThrowStream.h"

#include <memory>
#include <thread>
#include <typeinfo>

namespace Veyr {

class AppLifecycleManager;

// Base of every object a manager owns. The chain runs from the newest object to the oldest;
// destroying an object destroys every older one after it (newest first).
class VEYR_EXPORT AppLifecycleObject {
public:
    AppLifecycleObject() = default;
    AppLifecycleObject(const AppLifecycleObject&) = delete;
    AppLifecycleObject& operator=(const AppLifecycleObject&) = delete;
    virtual ~AppLifecycleObject() = default;

    std::unique_ptr<AppLifecycleObject> next;
};

namespace Details {
struct ALMData;
} // namespace Details

// Held by reference by the components built on it (or by shared pointer for the partial
// manager); never copied or moved. Any thread may call its members, but the destructor must
// not run on a thread registered with the same manager. The destructor never throws.
class VEYR_EXPORT AppLifecycleManager {
public:
    // Null finder result: no match. Empty creator result: nothing was made.
    using Finder = AppLifecycleObject* (*)(AppLifecycleObject&);
    using Creator = std::unique_ptr<AppLifecycleObject> (*)(AppLifecycleManager&);

    // With killHandler, SIGINT and SIGTERM no longer end the process but request an exit.
    explicit AppLifecycleManager(bool killHandler);
    ~AppLifecycleManager();
    AppLifecycleManager(const AppLifecycleManager&) = delete;
    AppLifecycleManager& operator=(const AppLifecycleManager&) = delete;
    AppLifecycleManager(AppLifecycleManager&&) = delete;
    AppLifecycleManager& operator=(AppLifecycleManager&&) = delete;

    // Logs failures, never throws.
    void registerKillHandler();
    void sendKillSignal();
    bool shouldExit() const;
    // Blocks, polling every 50 ms, until an exit is requested.
    void waitForExitSignal() const;
    // Joined at shutdown in registration order; a thread that is not joinable is dropped.
    void ensureThreadExit(std::thread thread);
    // Ends the process abnormally 5 s from now, whatever happens meanwhile.
    static void forceTerminateAfterDelay();
    void exitWhenUserChanges();

    // Get-or-create under the objects lock: both callbacks run with it held and must not call
    // back into this manager's object chain. Creation is refused (null) during shutdown.
    AppLifecycleObject* iterateALOs(Finder finder, Creator creator);

    // The one T of this manager, created on first use. Throws when none can be made (during
    // shutdown).
    template <class T>
    T& getOrCreate()
    {
        AppLifecycleObject* found = iterateALOs(
            [](AppLifecycleObject& object) -> AppLifecycleObject* { return dynamic_cast<T*>(&object); },
            [](AppLifecycleManager& manager) -> std::unique_ptr<AppLifecycleObject> {
                return std::make_unique<T>(manager);
            });
        T* typed = found ? dynamic_cast<T*>(found) : nullptr;
        if (!typed)
            Details::ThrowStream("Unable to get or create lifecycle object ") << typeid(T).name();
        return *typed;
    }

    // The process-wide manager without a kill handler; lives while anyone holds it.
    static std::shared_ptr<AppLifecycleManager> getOrMakePartialALM();

private:
    std::unique_ptr<Details::ALMData> data_;
};

} // namespace Veyr
