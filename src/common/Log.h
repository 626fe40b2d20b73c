// The process-wide log: a Log value collects one message and sends it when destroyed, to the
// console (optional), the registered LogSink and the runtime's log collector.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/LogLevel.h"
#include "common/TextBuilder.h"

#include <chrono>
#include <string>

extern "C" {
// Compiled default of LOG_WRITE_TO_STDOUT; a program embedding the library may set it before
// its first log message.
extern bool logWriteToStdoutDefault;
}

namespace Veyr {

// One message under construction. A local or a temporary, never shared between threads. Its
// text starts in the buffer the thread's previous message left behind (256 characters or more),
// and hands that buffer back when it is sent, so a steady stream of messages allocates nothing.
class VEYR_EXPORT Log : public Details::TextBuilder {
public:
    explicit Log(LogLevel level);
    ~Log();
    LogLevel level() const { return level_; }

private:
    LogLevel level_;
};

// Receives every logged message of the process. At most one exists at a time; it registers
// itself on construction (throwing "Multiple log sinks created" if another exists) and
// unregisters on destruction. receive() runs with the sink mutex held: it must not log.
// A sink whose receive() touches its own members calls stopReceiving() first in its
// destructor: another thread may be logging while the derived part is torn down. Likewise it
// is registered from this base constructor, before the derived part exists: make sinks while
// no other thread logs (at start-up), as the tests' captures do.
class VEYR_EXPORT LogSink {
public:
    LogSink();
    ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;
    virtual void receive(LogLevel level, std::chrono::system_clock::time_point time, const std::string& message) = 0;

protected:
    // Unregisters now; once it returns, receive() is not running and will not be called again.
    void stopReceiving();

private:
    bool stopped_ = false;
};

// One log record as a reader of the lines would see it.
struct VEYR_EXPORT LogReaderItem {
    LogLevel level;
    std::string message;
    std::string executablePath;
    std::chrono::system_clock::time_point time;
};

// The one entry to the log; never throws.
VEYR_EXPORT void sendToLog(LogLevel level, std::string&& text);

VEYR_EXPORT bool logsGoToStdout();
VEYR_EXPORT unsigned indexForLogLevel(LogLevel level);
VEYR_EXPORT char charForLogLevel(LogLevel level);

// Builds the wire line of a record exactly as a sent line.
VEYR_EXPORT void serializeLog(std::string& out, const LogReaderItem& item);

// The file the runtime's log collector keeps: <per-user data dir>Logs/VeyrLog.log. With create,
// makes the Logs directory (and its parents). Throws when there is no home directory.
VEYR_EXPORT std::string GetLogFilePath(bool create);

// Opens the collector's log file with the desktop's default application; false when it does not
// exist or cannot be opened (reported at Debug). Never throws.
VEYR_EXPORT bool OpenLogFileInEditor();

// The last 20 characters of a name (or the name itself when shorter).
VEYR_EXPORT std::string shorten(const std::string& name);

namespace Details {
// Microseconds since the epoch in the line's base-64 digits, most significant first.
VEYR_EXPORT void appendTimeDigits(std::string& out, uint64_t micros);
// Backslash before every underscore and backslash.
VEYR_EXPORT void appendEscaped(std::string& out, const std::string& value);
} // namespace Details

} // namespace Veyr
