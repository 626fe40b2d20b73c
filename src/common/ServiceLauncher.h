// Starts, stops, restarts and queries one of the runtime's service executables, looked for by
// file name next to the running program's executable.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <memory>
#include <string>

namespace Veyr {

namespace Details {
struct NativeService;
} // namespace Details

// Used by one thread at a time. The member operations throw with the texts "Unable to start
// service <name>: <reason>" and the like; the static ones log every failure and never throw.
// A started service keeps running after its launcher is gone. Exported: inside the library only
// launchService is used, the other operations serve the runtime's other programs.
class VEYR_EXPORT ServiceLauncher {
public:
    ServiceLauncher();
    // The name must be a plain file name (no "/", no ".."): it may come from configuration,
    // which an application can write. Throws "Unable to get service <name>: <reason>".
    ServiceLauncher(const std::string& name, bool readOnly);
    ~ServiceLauncher();
    ServiceLauncher(ServiceLauncher&&) noexcept;
    ServiceLauncher& operator=(ServiceLauncher&&) noexcept;

    bool isValid() const { return service_ != nullptr; }
    std::string name() const;
    bool exists() const;
    // The full path when the file exists, otherwise empty.
    std::string path() const;
    bool isRunning() const;
    void start();
    void stop();

    // Starts the service unless an instance runs.
    static void launchService(const std::string& name);
    // Sends SIGTERM to a running instance and waits up to 10 s for it to go.
    static void stopService(const std::string& name);
    // Restarts a running service; a service that does not run stays stopped.
    static void bounceService(const std::string& name);

private:
    std::unique_ptr<Details::NativeService> service_;
};

} // namespace Veyr
