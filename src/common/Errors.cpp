// Turning exceptions into text, and the process's last resort.
#include "common/Errors.h"

#include "common/Log.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace Veyr {

// Turns error codes and exceptions into text, then throws, logs or ends the process with it.
// CurrentExceptionMessage is the shared piece: LogFatalException relies on it, so it has to be
// called from inside a catch block to name the real cause. CheckError and WarnErrorImpl both take
// 0 as success; the first throws, the second only logs.
void veyrThrow(std::string text) { throw std::runtime_error(text); }

void veyrError(const std::string& /*text*/) {}

std::string CurrentExceptionMessage()
{
    std::exception_ptr current = std::current_exception();
    if (!current)
        return "no current exception";
    try {
        // Rethrowing lets the handlers sort the exception by type, and their order matters.
        // VeyrPublic::Exception derives from std::exception, so placed later it would yield its
        // fixed what() text instead of the code.
        std::rethrow_exception(current);
    } catch (const VeyrPublic::Exception& e) {
        return stringForEnumImpl(e.code());
    } catch (const std::exception& e) {
        return e.what();
    } catch (Veyr_ErrorCode code) {
        return stringForEnumImpl(code);
    } catch (int value) {
        return "int exception: " + std::to_string(value);
    } catch (const char* s) {
        // A null pointer can be thrown as well, and must not be appended to a string.
        return std::string("char* exception: ") + (s ? s : "");
    } catch (const std::string& s) {
        return "string exception: " + s;
    } catch (const void*) {
        return "unknown pointer exception";
    } catch (...) {
        return "uknown exception";
    }
}

void LogFatalException(const std::string& place)
{
    std::string message = CurrentExceptionMessage();
    if (!place.empty())
        Log(LogLevel::Error) << "Fatal error in " << place << ": " << message;
    else
        Log(LogLevel::Error) << "Fatal error: " << message;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::exit(123);
}

void CheckError(Veyr_ErrorCode code, const char* name)
{
    if (code == 0)
        return;
    Details::ThrowStream() << (name ? name : "CheckError") << ": " << code;
}

void WarnErrorImpl(Veyr_ErrorCode code, const char* name, const Veyr_ErrorCode* ignored, size_t ignoredCount)
{
    if (code == 0)
        return;
    if (ignored && ignoredCount != 0) {
        for (size_t i = 0; i < ignoredCount; ++i)
            if (ignored[i] == code)
                return;
    }
    Log(LogLevel::Warning) << (name ? name : "WarnError") << ": " << code;
}

namespace Details {

// With size 5, index 5 passes only in the inclusive form, which suits an end position. With size
// 0, the exclusive form rejects every index.
void checkBounds(uint64_t index, uint64_t size, bool inclusive)
{
    if (index < size || (inclusive && index == size))
        return;
    ThrowStream("Out of bounds index: ") << static_cast<unsigned long>(index) << " of " << static_cast<unsigned long>(size);
}

} // namespace Details
} // namespace Veyr
