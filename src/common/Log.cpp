// The process logger: console echo, the registered sink, the line format and its transmission
// to the runtime's log collector.
#include "common/Log.h"

#include "common/Config.h"
#include "common/Errors.h"
#include "common/Exclusive.h"
#include "common/ForkHandlers.h"
#include "common/OpenFile.h"
#include "common/Paths.h"
#include "common/RetryOnEintr.h"
#include "common/SoftwareVersion.h"
#include "common/ThrowStream.h"
#include "common/ZmqSocket.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <unistd.h>

extern "C" {
__attribute__((visibility("default"))) bool logWriteToStdoutDefault = false;
}

namespace Veyr {

namespace {

// The log's three settings through the typed configuration (environment, file, default). The
// logger reads each once per process, so reporting a bad value never reads it again.
std::string logSendHost() { return Config<ConfigKeys::logSendHost>::value(); }

int logSendPort() { return Config<ConfigKeys::logSendPort>::value(); }

bool logWriteToStdout() { return Config<ConfigKeys::logWriteToStdout>::value(); }

constexpr char kLevelLetters[] = "EWD";
constexpr char kTimeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A line is built on the stack when it fits: room for a message of the size a Log reserves first
// and the attributes in front of it with an executable path of up to about 240 characters.
constexpr size_t kLineOnStack = Details::TextBuilder::kFirstReserve + 256;
// ZeroMQ keeps queued lines this long when the socket is closed; ours never is.
constexpr int kLogSocketLingerMs = 500;

std::atomic<bool> globalLoggerDestroyed{false};
// Read without the lock first, so that a process without a sink pays no lock per message.
std::atomic<LogSink*> globalSink{nullptr};

// The sink's lock: a plain mutex, set up before any code runs and never destroyed, since sinks
// may log during static destruction. A forked child makes it anew, unless the forking thread is
// the one holding it (a sink that forks in receive()), which lets it go in the child too.
pthread_mutex_t globalSinkMutex = PTHREAD_MUTEX_INITIALIZER;
thread_local bool holdsSinkMutex = false;

// One of the log's plain mutexes, taken with a mark of this thread's, so that a forked child
// knows whether its forking thread held it (and lets it go) or another thread did (and makes it
// anew). The mark does not keep a thread from waiting for a lock it holds: a line from inside a
// sink's receive() would wait for the sink lock for good, which is why receive() must not log.
// Only the connection's creation reads its mark before taking it.
class MarkedLock {
public:
    MarkedLock(pthread_mutex_t& mutex, bool& held) : mutex_(mutex), held_(held)
    {
        ::pthread_mutex_lock(&mutex_);
        held_ = true;
    }
    ~MarkedLock()
    {
        held_ = false;
        ::pthread_mutex_unlock(&mutex_);
    }
    MarkedLock(const MarkedLock&) = delete;
    MarkedLock& operator=(const MarkedLock&) = delete;

private:
    pthread_mutex_t& mutex_;
    bool& held_;
};

class SinkLock : public MarkedLock {
public:
    SinkLock() : MarkedLock(globalSinkMutex, holdsSinkMutex) {}
};

// The text buffer of the thread's last sent message, which its next Log starts in. A buffer
// larger than kSpareTextLimit (a rare long message) is freed instead of kept. The thread-local
// itself is plain bytes, so that reaching it costs one thread-local address and no
// initialisation check; the string in it is made at the thread's first Log and destroyed at
// the thread's exit by an owner made at the same time.
constexpr size_t kSpareTextLimit = 4096;
struct SpareText {
    enum State : unsigned char { NotYetMade, Made, Destroyed };
    State state;
    alignas(std::string) unsigned char storage[sizeof(std::string)];

    std::string& text() { return *std::launder(reinterpret_cast<std::string*>(storage)); }
};
thread_local SpareText spareText;

struct SpareTextOwner {
    ~SpareTextOwner()
    {
        spareText.text().~basic_string();
        spareText.state = SpareText::Destroyed;
    }
};

// The thread's spare text, or null once the thread's exit has destroyed it: a destructor of the
// thread's own that logs after that builds its message in a buffer of its own.
std::string* spareTextOfThisThread()
{
    SpareText& spare = spareText;
    if (spare.state == SpareText::Made)
        return &spare.text();
    if (spare.state == SpareText::Destroyed)
        return nullptr;
    new (spare.storage) std::string;
    spare.state = SpareText::Made;
    thread_local SpareTextOwner owner;
    (void)owner;
    return &spare.text();
}

// Set on the thread that is creating the logger: a message logged from inside the creation
// (a bad log setting being reported, say) must neither wait for it nor recurse into it.
thread_local bool creatingLoggerOnThisThread = false;

// The time's base-64 digits, filled from the end of the buffer; returns how many.
size_t timeDigits(char (&digits)[16], std::chrono::system_clock::time_point time)
{
    auto micros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 1000);
    size_t start = sizeof digits;
    while (micros != 0) {
        digits[--start] = kTimeAlphabet[micros & 63];
        micros >>= 6;
    }
    return sizeof digits - start;
}

void writeLine(std::FILE* stream, const char* text, size_t size)
{
    std::fwrite(text, 1, size, stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// What a sender touches after passing the destroyed check. It is never freed, so a send that
// races with the logger's end at exit reads live memory.
struct LoggerState {
    LoggerState(std::string&& endpointValue, std::string&& prefixValue)
        : endpoint(std::move(endpointValue)), prefix(std::move(prefixValue))
    {
    }
    const std::string endpoint;
    const std::string prefix;
    // Made anew in a forked child: the thread that held it across a write stayed in the parent.
    std::mutex consoleMutex;
};

// Keeps the state reachable for leak checkers after the logger is gone.
std::atomic<LoggerState*> globalLoggerState{nullptr};

// The process's connection to the collector, never freed. A forked child neither writes nor
// closes its parent's, whose context's threads stayed in the parent: it forgets it at the fork
// (kept reachable for leak checkers), and its next line makes a connection of its own.
using LogConnection = Exclusive<ZmqPushSocket>;
std::atomic<LogConnection*> globalConnection{nullptr};
std::atomic<LogConnection*> parentsConnection{nullptr};

// Made once, under its own lock: threads whose first lines come at once make one socket between
// them (ZeroMQ's handing over of a new socket to its I/O thread, which ThreadSanitizer does not
// see, would otherwise read as a race). A child makes the lock anew: no thread of its parent
// held it but inside ZeroMQ's calls.
pthread_mutex_t connectionCreation = PTHREAD_MUTEX_INITIALIZER;
// A line logged while this thread makes the connection (a socket that fails to close) does not
// wait for it, nor make another: it goes to no collector.
thread_local bool holdsConnectionCreation = false;

LogConnection* logConnection(const std::string& endpoint)
{
    if (LogConnection* connection = globalConnection.load(std::memory_order_acquire))
        return connection;
    if (holdsConnectionCreation)
        return nullptr;
    MarkedLock lock(connectionCreation, holdsConnectionCreation);
    if (LogConnection* connection = globalConnection.load(std::memory_order_acquire))
        return connection;
    auto* made = new LogConnection(endpoint, kLogSocketLingerMs);
    globalConnection.store(made, std::memory_order_release);
    return made;
}

// Marks the logger gone at exit: registered as the logger's creation begins, so that what was
// made before it, and is destroyed after it, logs to standard error.
void endLogger()
{
    globalLoggerDestroyed = true;
    // Lets a send that already passed the check finish.
    struct timespec left{0, 20 * 1000 * 1000};
    retryOnEintr([&] { return ::nanosleep(&left, &left); });
}

// What the logger is made from. Read before the creation lock is taken: reading a setting may
// make the configuration store, whose making (and whose writes) may log, so a lock held across a
// read would wait for a thread that waits for it.
struct LoggerSettings {
    std::string endpoint;
    std::string exe;
};

LoggerSettings readLoggerSettings()
{
    LoggerSettings settings;
    settings.endpoint = "tcp://" + logSendHost() + ":" + std::to_string(logSendPort());
    settings.exe = ExePath(true);
    logsGoToStdout(); // each line's check then reads its cached value
    return settings;
}

class Logger {
public:
    // Touches nothing but memory: the creation lock it is made under is taken last of all.
    explicit Logger(const LoggerSettings& settings)
    {
        std::string prefix = "_e";
        Details::appendEscaped(prefix, settings.exe);
        auto state = std::make_unique<LoggerState>(std::string(settings.endpoint), std::move(prefix));
        state_ = state.get();
        globalLoggerState = state.release();
    }

    void send(LogLevel level, std::string&& text)
    {
        auto now = std::chrono::system_clock::now();
        if (text.empty())
            return;
        if (logsGoToStdout()) {
            std::lock_guard<std::mutex> lock(state_->consoleMutex);
            writeLine(level == LogLevel::Debug ? stdout : stderr, text.data(), text.size());
        }
        if (globalSink.load(std::memory_order_acquire)) {
            SinkLock lock;
            if (LogSink* sink = globalSink.load(std::memory_order_relaxed))
                sink->receive(level, now, text);
        }
        // The line is built once, in order: the attributes, then the text. A line that fits
        // kLineOnStack (nearly all of them) is built on the stack; a longer one on the heap.
        char digits[16];
        const size_t digitCount = timeDigits(digits, now);
        const std::string& prefix = state_->prefix;
        const size_t headSize = 1 + (level != LogLevel::Debug ? 3 : 0) + prefix.size() + 2 + digitCount + 2;
        const size_t lineSize = headSize + text.size();
        char small[kLineOnStack];
        std::unique_ptr<char[]> large;
        char* line = small;
        if (lineSize > sizeof small) {
            large = std::make_unique<char[]>(lineSize);
            line = large.get();
        }
        char* out = line;
        *out++ = '1';
        if (level != LogLevel::Debug) {
            *out++ = '_';
            *out++ = 'l';
            *out++ = charForLogLevel(level);
        }
        out = std::copy(prefix.begin(), prefix.end(), out);
        *out++ = '_';
        *out++ = 't';
        out = std::copy(digits + sizeof digits - digitCount, digits + sizeof digits, out);
        *out++ = '_';
        *out++ = 'M';
        std::memcpy(out, text.data(), text.size());
        // The socket's send time-out is 0: a full queue (no collector for a long while) loses
        // the line at once instead of holding up the caller, reported as false rather than an
        // exception, which keeps a lost line as cheap as a sent one.
        if (LogConnection* connection = logConnection(state_->endpoint))
            connection->lock()->trySend(MemBuf<const void>(line, lineSize));
    }

private:
    LoggerState* state_ = nullptr;
};

// The logger once its first line has gone out: every later message reaches it without the
// creation's checks. Made once per process under the creation lock, and never freed.
std::atomic<Logger*> readyLogger{nullptr};
pthread_mutex_t loggerCreation = PTHREAD_MUTEX_INITIALIZER;
thread_local bool holdsLoggerCreation = false;
// "New log client" is the first line of every process, to the sink and to the collector alike.
// The thread that made the logger sends it with no lock held (the sink is the application's
// code); meanwhile the logger is only here, under the creation lock, and other threads' first
// lines wait on firstLineSent, which lets the lock go while they wait.
Logger* loggerSendingFirstLine = nullptr;
pthread_cond_t firstLineSent = PTHREAD_COND_INITIALIZER;
thread_local bool sendsFirstLine = false;
// A logger whose first line a thread of its parent was sending when the process forked: the
// child makes a logger of its own and keeps this one reachable for leak checkers.
std::atomic<Logger*> parentsUnsentLogger{nullptr};

// A fork takes none of the log's locks, so that it never waits for a line held up by standard
// output, nor for a sink, nor deadlocks when a sink forks from receive(). What a child inherits
// held, by a thread it does not have, it makes anew instead: the console and sink locks, the
// connection with its lock, and the creation lock with the logger that another thread was
// making or whose first line it was sending (the child makes its own). The forking thread's own
// locks stay, and it lets them go in the child too.
// The logger's end is registered with the C library's exit list, whose lock a child inherits
// held when another thread was registering at the fork (the child's first registration of its
// own then waits for good): a fork waits for the registration, which waits for nothing.
pthread_mutex_t endRegistration = PTHREAD_MUTEX_INITIALIZER;
bool endRegistered = false; // under endRegistration

void lockLogForFork()
{
    // The child's first line needs the path; a thread reading it for the logger it is making
    // may be inside the statics of the file-system library the reading makes.
    Details::makeExePathBeforeFork();
    ::pthread_mutex_lock(&endRegistration);
}

void unlockLogInParent() { ::pthread_mutex_unlock(&endRegistration); }

void renewLogInChild()
{
    ::pthread_mutex_unlock(&endRegistration);
    if (!holdsSinkMutex)
        ::pthread_mutex_init(&globalSinkMutex, nullptr);
    if (!holdsLoggerCreation)
        ::pthread_mutex_init(&loggerCreation, nullptr);
    // No thread of the child waits on it.
    ::pthread_cond_init(&firstLineSent, nullptr);
    if (loggerSendingFirstLine && !sendsFirstLine) {
        parentsUnsentLogger.store(loggerSendingFirstLine, std::memory_order_relaxed);
        loggerSendingFirstLine = nullptr;
    }
    if (LoggerState* state = globalLoggerState.load(std::memory_order_acquire))
        new (&state->consoleMutex) std::mutex;
    ::pthread_mutex_init(&connectionCreation, nullptr);
    if (LogConnection* connection = globalConnection.exchange(nullptr, std::memory_order_acq_rel))
        parentsConnection.store(connection, std::memory_order_relaxed);
}

void addLogForkHandlers()
{
    try {
        addForkHandlers(ForkRank::Log, {lockLogForFork, unlockLogInParent, renewLogInChild});
    } catch (...) {
        // Out of memory: a child then takes its chance with the log's locks.
    }
}

// Before the first of the log's locks is taken, so that no fork can copy one held without them.
// Added when the library is loaded, before any thread of the application can log: handlers
// added while a fork runs take effect only from the next one, and a thread that added them
// during another's fork, then began the logger before the process forked, would leave its
// child the creation lock held.
void ensureLogForkHandlers()
{
    static pthread_once_t added = PTHREAD_ONCE_INIT;
    ::pthread_once(&added, addLogForkHandlers);
}
[[maybe_unused]] const bool logForkHandlersAtLoad = (ensureLogForkHandlers(), true);

Logger& globalLogger()
{
    creatingLoggerOnThisThread = true;
    struct Reset {
        ~Reset() { creatingLoggerOnThisThread = false; }
    } reset;
    ensureLogForkHandlers();
    const LoggerSettings settings = readLoggerSettings();
    // A connection that cannot be made (a host ZeroMQ refuses) leaves no logger: the next
    // message tries again, with the settings of its time.
    logConnection(settings.endpoint);
    Logger* logger = nullptr;
    {
        MarkedLock lock(loggerCreation, holdsLoggerCreation);
        while (loggerSendingFirstLine)
            ::pthread_cond_wait(&firstLineSent, &loggerCreation);
        if (Logger* made = readyLogger.load(std::memory_order_acquire))
            return *made;
        // Registered before the logger is made: what is made on the way (and destroyed at exit
        // before the logger ends) may log while it is destroyed. Once per process image: a child
        // that makes its own logger inherited its parent's end.
        ::pthread_mutex_lock(&endRegistration);
        if (!endRegistered)
            endRegistered = std::atexit(endLogger) == 0;
        ::pthread_mutex_unlock(&endRegistration);
        logger = new Logger(settings); // never freed; a throw leaves none, and the next message tries again
        loggerSendingFirstLine = logger;
    }
    // Published however the send ends, since other threads wait for it.
    struct Publish {
        explicit Publish(Logger* made) : logger(made) { sendsFirstLine = true; }
        ~Publish()
        {
            sendsFirstLine = false;
            MarkedLock lock(loggerCreation, holdsLoggerCreation);
            readyLogger.store(logger, std::memory_order_release);
            loggerSendingFirstLine = nullptr;
            ::pthread_cond_broadcast(&firstLineSent);
        }
        Logger* logger;
    } publish(logger);
    Details::TextBuilder first;
    first << "New log client " << Ver::Software::version << " " << settings.exe;
    logger->send(LogLevel::Debug, std::move(first.text));
    return *logger;
}

} // namespace

Log::Log(LogLevel level) : level_(level)
{
    if (std::string* spare = spareTextOfThisThread())
        text = std::move(*spare);
}

Log::~Log()
{
    if (!text.empty())
        sendToLog(level_, std::move(text));
    // The send reads the text and leaves its buffer here. A message built while another of this
    // thread's was still open found no spare and made its own; the later of the two is kept.
    if (text.capacity() >= kFirstReserve && text.capacity() <= kSpareTextLimit) {
        if (std::string* spare = spareTextOfThisThread()) {
            text.clear();
            *spare = std::move(text);
        }
    }
}

void sendToLog(LogLevel level, std::string&& text)
{
    if (text.empty())
        return;
    try {
        Logger* logger = readyLogger.load(std::memory_order_acquire);
        if (globalLoggerDestroyed || (!logger && creatingLoggerOnThisThread)) {
            std::string out = "Not sending log: " + std::to_string(static_cast<int>(level)) + " " + text;
            writeLine(stderr, out.data(), out.size());
            return;
        }
        if (!logger)
            logger = &globalLogger();
        logger->send(level, std::move(text));
    } catch (...) {
        // Logging never fails its caller.
    }
}

bool logsGoToStdout()
{
    // Cached without a lock: reading the setting may itself log, and a lock held here would
    // then wait on the logger that is being created and is asking for this very value.
    static std::atomic<int> cached{-1};
    int value = cached.load(std::memory_order_acquire);
    if (value < 0) {
        int computed = logWriteToStdout() ? 1 : 0;
        int expected = -1;
        cached.compare_exchange_strong(expected, computed, std::memory_order_acq_rel);
        value = cached.load(std::memory_order_acquire);
    }
    return value == 1;
}

std::string GetLogFilePath(bool create)
{
    std::string directory = CommonAppDataPath(false) + "Logs";
    if (create)
        MakeDir(directory, true);
    return directory + "/VeyrLog.log";
}

bool OpenLogFileInEditor()
{
    try {
        std::string path = GetLogFilePath(false);
        if (!fileExists(path))
            return false;
        OpenFile(path);
        return true;
    } catch (...) {
        Log(LogLevel::Debug) << "Error opening log file: " << CurrentExceptionMessage();
        return false;
    }
}

unsigned indexForLogLevel(LogLevel level)
{
    auto value = static_cast<unsigned>(level);
    if (value > 2)
        Details::ThrowStream("Out of bounds log level ") << value;
    return value;
}

char charForLogLevel(LogLevel level) { return kLevelLetters[indexForLogLevel(level)]; }

void serializeLog(std::string& out, const LogReaderItem& item)
{
    out.clear();
    out.reserve(item.message.size() + item.executablePath.size() + 100);
    out += '1';
    if (item.level != LogLevel::Debug) {
        out += "_l";
        out += charForLogLevel(item.level);
    }
    out += "_e";
    Details::appendEscaped(out, item.executablePath);
    out += "_t";
    auto micros = std::chrono::duration_cast<std::chrono::nanoseconds>(item.time.time_since_epoch()).count() / 1000;
    Details::appendTimeDigits(out, static_cast<uint64_t>(micros));
    out += "_M";
    out += item.message;
}

std::string shorten(const std::string& name)
{
    if (name.size() <= 20)
        return name;
    return name.substr(name.size() - 20);
}

LogSink::LogSink()
{
    ensureLogForkHandlers();
    SinkLock lock;
    if (globalSink)
        Details::ThrowStream("Multiple log sinks created");
    globalSink = this;
}

void LogSink::stopReceiving()
{
    SinkLock lock;
    if (globalSink == this)
        globalSink = nullptr;
    stopped_ = true;
}

LogSink::~LogSink()
{
    if (stopped_)
        return;
    LogSink* registered = nullptr;
    {
        SinkLock lock;
        if (globalSink == this) {
            globalSink = nullptr;
            return;
        }
        registered = globalSink;
    }
    Log(LogLevel::Error) << "~LogSink failure: " << static_cast<const void*>(registered) << " "
                         << static_cast<const void*>(this);
}

namespace Details {

void appendTimeDigits(std::string& out, uint64_t micros)
{
    // Filled from the end, so the digits leave in one append.
    char digits[16];
    size_t start = sizeof digits;
    while (micros != 0) {
        digits[--start] = kTimeAlphabet[micros & 63];
        micros >>= 6;
    }
    out.append(digits + start, sizeof digits - start);
}

void appendEscaped(std::string& out, const std::string& value)
{
    for (char c : value) {
        if (c == '_' || c == '\\')
            out += '\\';
        out += c;
    }
}

} // namespace Details
} // namespace Veyr
