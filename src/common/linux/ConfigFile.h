// The per-user configuration file as a process-wide store of key and value texts, reloaded from
// disk lazily and rewritten whole on every write that changes something.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exclusive.h"
#include "common/Exported.h"
#include "common/linux/ConfigFileText.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Veyr {

namespace Details {
class GroupLog;
} // namespace Details

// Created on first use and never destroyed, so reads stay valid while the process exits. Any
// thread may read or write. Lock order: the last-load lock before the options lock, never the
// reverse. Only the typed access (Config.h) calls it.
class VEYR_EXPORT ConfigFile {
public:
    using Option = ConfigFileOption;

    static ConfigFile& instance();

    // Adds the store's fork handlers, once; the library does so when it is loaded.
    static void ensureStoreForkHandlers();

    // True when the store holds a value for the key, which is then copied to out. With
    // mayReload, a repeated read more than 3 s after the last load reloads the file first.
    // absentAt, when given, is the caller's memo for this key alone: the store version in which
    // the key was last found missing (0: none). While the store has not changed since and no
    // reload is due, the read answers false without taking a lock.
    bool get(const char* key, std::string& out, bool mayReload, std::atomic<uint64_t>* absentAt = nullptr);

    // Stores the text and rewrites the file when something changed. isDefault: the text is the
    // key's compiled default, so a key the store lacks need not be written. Throws when the key
    // or text would break the file's line format (nothing changes), or when the reload or the
    // file write fails (the in-memory value stays changed after a failed write).
    void set(const char* key, const std::string& text, bool isDefault);

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    using LastLoadLock = Exclusive<TimePoint>::LockType;

    ConfigFile() = default;
    static ConfigFile* create();

    // Both require the held last-load lock. The first catches every failure into the group.
    void loadConfigFile(LastLoadLock& lastLoad, Details::GroupLog& group, bool first);
    void loadConfigFileThrowing(LastLoadLock& lastLoad, Details::GroupLog& group, bool first);

    // Marks a change of the options' values; the caller holds the options lock.
    void valuesChanged() { version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    // Around a fork: the options lock of a made store taken before it and let go after it in
    // each process; in the child, the creation and last-load locks made anew unless the forking
    // thread holds them, so that no child inherits one held by a thread it does not have.
    static void lockForFork();
    static void unlockInParent();
    static void renewInChild();
    static void addStoreForkHandlers();

    // Records a load attempt; the caller holds the last-load lock.
    void markLoaded(LastLoadLock& lastLoad);
    bool readReloadDue() const;

    // Touched by the forking thread alone.
    struct ForkLocks {
        std::optional<Exclusive<std::vector<Option>>::LockType> options;
    };
    static ForkLocks& forkLocks();

    Exclusive<std::vector<Option>> options_;
    Exclusive<TimePoint> lastLoad_;
    // A copy of the last-load time that a read checks without the last-load lock, so that a
    // read with no reload due takes the options lock alone.
    std::atomic<TimePoint::rep> lastLoadTicks_{0};
    // Counts the changes of the options' values, starting at 1; written under the options lock.
    std::atomic<uint64_t> version_{1};
};

// CommonAppDataPath(create) + "VeyrVR.config".
VEYR_EXPORT std::string configFilePath(bool create);

// For the runtime's other programs: makes the directory, writes the template file when none
// exists, and opens it with the desktop's default application. Never throws; failures are
// logged as a warning.
VEYR_EXPORT void configFileOpenInEditor();

} // namespace Veyr
