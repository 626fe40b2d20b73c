// The configuration file store: the options in memory under their locks, lazy reloads,
// whole-file rewrites, and the grouped log message each load or write produces.
#include "common/linux/ConfigFile.h"

#include "common/Errors.h"
#include "common/ForkHandlers.h"
#include "common/Log.h"
#include "common/MadeOnce.h"
#include "common/OpenFile.h"
#include "common/Paths.h"
#include "common/ThrowStream.h"

#include <ctime>
#include <map>
#include <pthread.h>
#include <thread>

namespace Veyr {

namespace Details {

// Collects the lines of one load or write into one log message, sent when the group ends.
// Adding a line never logs, so a group may be filled under the options lock.
class GroupLog {
public:
    GroupLog() = default;
    GroupLog(const GroupLog&) = delete;
    GroupLog& operator=(const GroupLog&) = delete;
    ~GroupLog()
    {
        if (level_ == LogLevel::Debug && quiet_)
            return;
        if (!text_.empty())
            sendToLog(level_, std::move(text_));
    }

    void line(LogLevel level, const std::string& text)
    {
        part(level, text);
        text_ += '\n';
    }
    // A line without its line feed.
    void part(LogLevel level, const std::string& text)
    {
        if (static_cast<int>(level) < static_cast<int>(level_))
            level_ = level;
        text_.append(static_cast<size_t>(indent_), '\t');
        text_ += text;
    }
    void setLevel(LogLevel level) { level_ = level; }
    // The collected lines, which then are not logged.
    std::string take()
    {
        std::string out;
        out.swap(text_);
        return out;
    }
    void setQuiet() { quiet_ = true; }
    void indent(int delta) { indent_ += delta; }

private:
    std::string text_;
    LogLevel level_ = LogLevel::Debug;
    int indent_ = 0;
    bool quiet_ = false;
};

} // namespace Details

namespace {

using Details::GroupLog;
using Option = ConfigFile::Option;

constexpr auto kReadReloadInterval = std::chrono::seconds(3);
constexpr auto kWriteReloadInterval = std::chrono::milliseconds(500);

// A log message sent while this thread holds the last-load lock (a warning that creates the
// logger on the way) may read configuration again; such a read answers from memory instead of
// waiting for the lock this thread already holds. The groups of loads and writes are sent once
// the lock is released.
thread_local bool holdsLastLoadLock = false;
// Set while this thread creates the store: a read from inside the creation (the logger being
// created by a warning of the load) fails over to the default instead of re-entering it.
thread_local bool creatingStore = false;

// The store once made; made under the creation lock, once per process. A fork does not take
// the lock, which is held across the first load's file work: a child gets the store whole (it
// is published once made) or not at all, and then makes its own under a lock it makes anew.
std::atomic<ConfigFile*> madeStore{nullptr};
pthread_mutex_t storeCreation = PTHREAD_MUTEX_INITIALIZER;
// Held across the store's publication alone, and by a fork from its look at the store to its
// end: a store the fork found not made is not made in the child either (which makes its own),
// and one it found made has its options lock taken. Otherwise a thread could publish the store
// and take its options lock between the two, and the child would inherit that lock held.
pthread_mutex_t storePublication = PTHREAD_MUTEX_INITIALIZER;

struct FlagScope {
    explicit FlagScope(bool& flag) : flag_(flag), previous_(flag) { flag = true; }
    ~FlagScope() { flag_ = previous_; }
    bool& flag_;
    bool previous_;
};

struct IndentScope {
    explicit IndentScope(GroupLog& group) : group_(group) { group_.indent(1); }
    ~IndentScope() { group_.indent(-1); }
    GroupLog& group_;
};

Option* findOption(std::vector<Option>& options, const char* key)
{
    for (auto& option : options)
        if (option.key == key)
            return &option;
    return nullptr;
}

std::map<std::string, std::string> valuesByKey(const std::vector<Option>& options)
{
    std::map<std::string, std::string> out;
    for (const auto& option : options)
        if (option.value)
            out.emplace(option.key, *option.value);
    return out;
}

} // namespace

constexpr char kConfigFileName[] = "VeyrVR.config";

std::string configFilePath(bool create) { return CommonAppDataPath(create) + kConfigFileName; }

void configFileOpenInEditor()
{
    try {
        std::string path = configFilePath(true);
        if (!fileExists(path)) {
            static const char kTemplate[] = "# Veyr Config File. Add config options here.\n";
            WriteFile(path, kTemplate, sizeof kTemplate - 1);
        }
        OpenFile(path);
    } catch (...) {
        Log(LogLevel::Warning) << "Unable to open config file: " << CurrentExceptionMessage();
    }
}

ConfigFile* ConfigFile::create()
{
    FlagScope creating(creatingStore);
    auto* store = new ConfigFile; // never freed: reads stay valid while the process exits
    auto group = std::make_unique<GroupLog>();
    {
        auto lastLoad = store->lastLoad_.lock();
        FlagScope holding(holdsLastLoadLock);
        store->loadConfigFile(lastLoad, *group, true);
    }
    // Emitting reads the log's own keys, so it must not happen on the thread that is still
    // creating the store.
    try {
        std::thread([g = std::move(group)]() mutable { g.reset(); }).detach();
    } catch (...) {
        // No thread: the load's report is dropped rather than re-entering the store.
    }
    return store;
}

ConfigFile::ForkLocks& ConfigFile::forkLocks()
{
    static MadeOnce<ForkLocks> locks; // never freed, like the store
    return locks.get([] { return ForkLocks(); });
}

// A fork takes the options lock alone, which is held across memory work only. The last-load
// lock is held across a load's or a write's file work (a large file, a slow disk), and the
// creation lock across the first load: a fork waits for neither. A child whose forking thread
// did not hold them makes them anew: the thread that held one is not in the child, and the
// options it was changing are whole, since they change under the options lock.
void ConfigFile::lockForFork()
{
    ForkLocks& locks = forkLocks();
    ::pthread_mutex_lock(&storePublication);
    if (ConfigFile* store = madeStore.load(std::memory_order_acquire))
        locks.options.emplace(store->options_.lock());
}

void ConfigFile::unlockInParent()
{
    forkLocks().options.reset();
    ::pthread_mutex_unlock(&storePublication);
}

void ConfigFile::renewInChild()
{
    forkLocks().options.reset();
    ::pthread_mutex_unlock(&storePublication);
    if (!creatingStore)
        ::pthread_mutex_init(&storeCreation, nullptr);
    ConfigFile* store = madeStore.load(std::memory_order_acquire);
    if (store && !holdsLastLoadLock)
        store->lastLoad_.renewMutexInChild();
}

void ConfigFile::addStoreForkHandlers()
{
    try {
        forkLocks();
        addForkHandlers(ForkRank::Config, {lockForFork, unlockInParent, renewInChild});
    } catch (...) {
        // Out of memory: a fork then takes its chance with the store's locks.
    }
}

// Added when the library is loaded, and in any case before the first store is begun, so that no
// fork copies a creation without them (handlers added while a fork runs count from the next).
void ConfigFile::ensureStoreForkHandlers()
{
    static pthread_once_t added = PTHREAD_ONCE_INIT;
    ::pthread_once(&added, addStoreForkHandlers);
}

namespace {
[[maybe_unused]] const bool storeForkHandlersAtLoad = (ConfigFile::ensureStoreForkHandlers(), true);
} // namespace

ConfigFile& ConfigFile::instance()
{
    // Once made, the store is found without the thread-local check below.
    if (ConfigFile* store = madeStore.load(std::memory_order_acquire))
        return *store;
    if (creatingStore)
        Details::ThrowStream("configuration store read while it is being created");
    ensureStoreForkHandlers();
    ::pthread_mutex_lock(&storeCreation);
    struct Unlock {
        ~Unlock() { ::pthread_mutex_unlock(&storeCreation); }
    } unlock;
    ConfigFile* store = madeStore.load(std::memory_order_acquire);
    if (!store) {
        store = create();
        ::pthread_mutex_lock(&storePublication);
        madeStore.store(store, std::memory_order_release);
        ::pthread_mutex_unlock(&storePublication);
    }
    return *store;
}

bool ConfigFile::get(const char* key, std::string& out, bool mayReload, std::atomic<uint64_t>* absentAt)
{
    // A memo equal to the current version was written by a read below that found the key
    // missing (and marked it read), and no value has changed since: the answer under the lock
    // would be the same.
    if (absentAt && mayReload &&
        absentAt->load(std::memory_order_relaxed) == version_.load(std::memory_order_acquire) && !readReloadDue())
        return false;
    {
        auto options = options_.lock();
        const uint64_t version = version_.load(std::memory_order_relaxed);
        Option* option = findOption(*options, key);
        if (!option) {
            options->push_back(Option{key, Optional<std::string>(), true});
            if (absentAt)
                absentAt->store(version, std::memory_order_relaxed);
            return false;
        }
        if (!option->accessed || !mayReload || holdsLastLoadLock || !readReloadDue()) {
            option->accessed = true;
            if (!option->value) {
                if (absentAt)
                    absentAt->store(version, std::memory_order_relaxed);
                return false;
            }
            out = *option->value;
            return true;
        }
    }
    bool found = false;
    {
        // Declared before the lock, so sent after it is released (as in set()).
        GroupLog group;
        auto lastLoad = lastLoad_.lock();
        FlagScope holding(holdsLastLoadLock);
        if (std::chrono::steady_clock::now() - *lastLoad > kReadReloadInterval)
            loadConfigFile(lastLoad, group, false);
        found = get(key, out, false, absentAt);
    }
    return found;
}

void ConfigFile::set(const char* key, const std::string& text, bool isDefault)
{
    Details::checkConfigStorable(key, text);
    // The group is sent once the last-load lock is released: a log line that takes its time to
    // go out (a full pipe behind standard output) holds up this write alone, never the reads of
    // other threads that wait for the lock to reload.
    GroupLog group;
    auto lastLoad = lastLoad_.lock();
    FlagScope holding(holdsLastLoadLock);
    group.line(LogLevel::Debug, std::string("Setting ") + key + " to " + text);
    IndentScope indent(group);
    if (std::chrono::steady_clock::now() - *lastLoad > kWriteReloadInterval)
        loadConfigFileThrowing(lastLoad, group, false);

    std::string newText;
    {
        auto options = options_.lock();
        Option* option = findOption(*options, key);
        if (!option) {
            if (isDefault) {
                group.line(LogLevel::Debug, "Value is default (not writing file)");
                return;
            }
            options->push_back(Option{key, Optional<std::string>(text), false});
            valuesChanged();
        } else if (option->value && *option->value == text) {
            group.line(LogLevel::Debug, "Value unchanged (not writing file)");
            return;
        } else {
            option->value = text;
            valuesChanged();
        }
        newText = Details::configFileText(*options);
    }
    // The directory's line joins the group: no line is sent under the last-load lock.
    std::string directoryLine;
    std::string path = CommonAppDataPath(directoryLine) + kConfigFileName;
    if (!directoryLine.empty())
        group.line(LogLevel::Debug, directoryLine);
    group.part(LogLevel::Debug, "Writing " + std::to_string(newText.size()) + " bytes to " + path);
    Details::replaceConfigFile(path, newText);
}

void ConfigFile::loadConfigFile(LastLoadLock& lastLoad, GroupLog& group, bool first)
{
    try {
        loadConfigFileThrowing(lastLoad, group, first);
    } catch (...) {
        markLoaded(lastLoad);
        group.setLevel(LogLevel::Error);
        group.line(LogLevel::Error, "Config file error: " + CurrentExceptionMessage());
    }
}

void ConfigFile::loadConfigFileThrowing(LastLoadLock& lastLoad, GroupLog& group, bool first)
{
    std::string path = configFilePath(false);
    group.line(LogLevel::Debug, std::string(first ? "Loading" : "Reloading") + " config at " + path);
    IndentScope indent(group);

    std::vector<Option> fresh;
    auto text = Details::readConfigFile(path);
    if (!text) {
        group.line(LogLevel::Debug, "No config file");
    } else {
        std::vector<std::string> warnings;
        fresh = Details::parseConfigText(MemBuf<const char>(text->data(), text->size()), warnings);
        for (const auto& warning : warnings)
            group.line(LogLevel::Warning, warning);
    }

    std::map<std::string, std::string> freshValues = valuesByKey(fresh);
    bool changed = first;
    {
        auto options = options_.lock();
        if (!changed)
            changed = valuesByKey(*options) != freshValues;
        *options = std::move(fresh);
        valuesChanged();
    }
    if (changed) {
        for (const auto& entry : freshValues)
            group.line(LogLevel::Debug, entry.first + " = " + entry.second);
    } else {
        group.line(LogLevel::Debug, "No changes");
        group.setQuiet();
    }
    markLoaded(lastLoad);
}

void ConfigFile::markLoaded(LastLoadLock& lastLoad)
{
    *lastLoad = std::chrono::steady_clock::now();
    lastLoadTicks_.store(lastLoad->time_since_epoch().count(), std::memory_order_relaxed);
}

bool ConfigFile::readReloadDue() const
{
    // The coarse clock is the steady clock read at the last timer tick (at most a few
    // milliseconds behind) and costs a fraction of it. Within the margin the read takes the
    // last-load lock, which decides with the precise clock.
    constexpr auto kCoarseMargin = std::chrono::milliseconds(50);
    struct timespec coarse {};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse) != 0)
        return true;
    auto now = std::chrono::seconds(coarse.tv_sec) + std::chrono::nanoseconds(coarse.tv_nsec);
    auto last = TimePoint::duration(lastLoadTicks_.load(std::memory_order_relaxed));
    return now - last > kReadReloadInterval - kCoarseMargin;
}

} // namespace Veyr
