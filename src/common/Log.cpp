// The process logger: console echo, the registered sink, and the line format.
#include "common/Log.h"

#include "common/Exclusive.h"
#include "common/SoftwareVersion.h"
#include "common/ThrowStream.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

extern "C" {
__attribute__((visibility("default"))) bool logWriteToStdoutDefault = false;
}

namespace Veyr {

namespace {

constexpr char kLevelLetters[] = "EWD";
constexpr char kTimeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::atomic<bool> globalLoggerDestroyed{false};
LogSink* globalSink = nullptr;

std::mutex& globalSinkMutex()
{
    static std::mutex* m = new std::mutex; // never freed: sinks may log during static destruction
    return *m;
}

// Set on the thread that is creating the logger: a message logged from inside the creation
// (a bad log setting being reported, say) must neither wait for it nor recurse into it.
thread_local bool creatingLoggerOnThisThread = false;

std::string executablePath()
{
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

void writeLine(std::FILE* stream, const char* text, size_t size)
{
    std::fwrite(text, 1, size, stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

class Logger {
public:
    Logger()
    {
        prefix_ = "_e";
        Details::appendEscaped(prefix_, executablePath());
    }

    ~Logger()
    {
        globalLoggerDestroyed = true;
        // Lets a send that already passed the check above finish; the prefix is kept alive.
        struct timespec left{0, 20 * 1000 * 1000};
        while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
        }
    }

    void send(LogLevel level, std::string&& text)
    {
        auto now = std::chrono::system_clock::now();
        if (text.empty())
            return;
        if (logsGoToStdout()) {
            std::lock_guard<std::mutex> lock(consoleMutex_);
            writeLine(level == LogLevel::Debug ? stdout : stderr, text.data(), text.size());
        }
        {
            std::lock_guard<std::mutex> lock(globalSinkMutex());
            if (globalSink)
                globalSink->receive(level, now, text);
        }
        std::string line;
        line.reserve(text.size() + 100);
        line += '1';
        if (level != LogLevel::Debug) {
            line += "_l";
            line += charForLogLevel(level);
        }
        line += prefix_;
        line += "_t";
        auto micros = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 1000;
        Details::appendTimeDigits(line, static_cast<uint64_t>(micros));
        line += "_M";
        line += text;
        transmit(line);
    }

private:
    // The line leaves the process through the log collector's socket.
    void transmit(const std::string& /*line*/) {}

    std::string prefix_;
    std::mutex consoleMutex_;
};

Logger& globalLogger()
{
    creatingLoggerOnThisThread = true;
    struct Reset {
        ~Reset() { creatingLoggerOnThisThread = false; }
    } reset;
    static Logger logger;
    return logger;
}

} // namespace

Log::~Log()
{
    if (!text.empty())
        sendToLog(level_, std::move(text));
}

void sendToLog(LogLevel level, std::string&& text)
{
    if (text.empty())
        return;
    try {
        if (globalLoggerDestroyed || creatingLoggerOnThisThread) {
            std::string out = "Not sending log: " + std::to_string(static_cast<int>(level)) + " " + text;
            writeLine(stderr, out.data(), out.size());
            return;
        }
        static std::once_flag greeted;
        Logger& logger = globalLogger();
        std::call_once(greeted, [&] {
            std::string first = "New log client ";
            Details::TextBuilder b;
            b << Ver::Software::version;
            first += b.text + " " + executablePath();
            logger.send(LogLevel::Debug, std::move(first));
        });
        logger.send(level, std::move(text));
    } catch (...) {
        // Logging never fails its caller.
    }
}

bool logsGoToStdout()
{
    static const bool value = [] {
        const char* env = std::getenv("VEYR_LOG_WRITE_TO_STDOUT");
        if (!env)
            return logWriteToStdoutDefault;
        std::string v(env);
        for (auto& c : v)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v == "t" || v == "true")
            return true;
        if (v == "f" || v == "false")
            return false;
        return logWriteToStdoutDefault;
    }();
    return value;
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
    std::lock_guard<std::mutex> lock(globalSinkMutex());
    if (globalSink)
        Details::ThrowStream("Multiple log sinks created");
    globalSink = this;
}

LogSink::~LogSink()
{
    LogSink* registered = nullptr;
    {
        std::lock_guard<std::mutex> lock(globalSinkMutex());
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
    char digits[16];
    int n = 0;
    while (micros != 0) {
        digits[n++] = kTimeAlphabet[micros & 63];
        micros >>= 6;
    }
    while (n > 0)
        out += digits[--n];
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
