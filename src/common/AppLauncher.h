// Starts an executable by its full path as a detached child, finds a running instance of it in
// the process table, and stops it with SIGTERM.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"

#include <chrono>
#include <memory>
#include <string>

namespace Veyr {

// One process of the launched or found program. Destroying the record neither stops nor waits
// for the process.
class VEYR_EXPORT AppLauncherProcess {
public:
    // launch true starts the executable (throws when it cannot fork); false searches /proc for
    // a running instance (pid 0 when there is none; throws "Unable to open /proc").
    AppLauncherProcess(const std::string& path, bool launch);

    int32_t pid() const { return pid_; }
    // Throws "unknown kill status <error>" when the probe fails for another reason than
    // ESRCH (for instance a process of another user).
    bool IsRunning() const;
    // SIGTERM once; the record forgets the pid first. A process whose id now names another
    // program is left alone. Never throws.
    void Kill();

private:
    void launch(const std::string& path);
    void search();

    int32_t pid_ = 0;
    // Comparable form of the program's path, to recognise a reused process id.
    std::string comparablePath_;
};

// Used by one thread at a time.
class VEYR_EXPORT AppLauncher {
public:
    AppLauncher() = default;
    explicit AppLauncher(const std::string& path) : path_(path) {}
    AppLauncher(AppLauncher&&) = default;
    AppLauncher& operator=(AppLauncher&&) = default;
    ~AppLauncher();

    const std::string& path() const { return path_; }
    // Forgets the recorded process (without stopping it) and takes the new path.
    void setApplication(std::string path);
    // Launches the program unless an instance already runs. A failure is raised as
    // "AppLauncher::Start failed: <reason>" with throwOnFailure, otherwise logged.
    void start(bool throwOnFailure);
    bool isRunning();
    // Makes the record describe a running instance of the path, if any; failures are logged
    // and read as not running.
    void captureExistingProcess();
    void stop();
    // Has no effect on Linux.
    void bringToFront() {}

    // True when an instance already ran; false when this call launched one that now runs.
    // Throws "EnsureLaunched(<path>) failed: <reason>" (reason "timeout" when none is seen).
    VEYR_EXPORT static bool ensureLaunched(std::string path, std::chrono::microseconds timeout);
    // Throws "IsLaunched(<path>) failed: <reason>".
    VEYR_EXPORT static bool isLaunched(std::string path);

private:
    std::string path_;
    std::unique_ptr<AppLauncherProcess> process_;
};

} // namespace Veyr
