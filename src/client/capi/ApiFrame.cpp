// The frame's log lines and its configuration switch.
#include "client/capi/ApiFrame.h"

#include "client/capi/HandleRegistry.h"

#include "common/Config.h"
#include "common/Errors.h"
#include "common/Log.h"

namespace Veyr::Api {

bool entryLoggingOn() { return Config<ConfigKeys::logApiEntryPoints>::value(); }

void logEntry(const char* name, const void* handle) { Log(LogLevel::Debug) << "ApiEntry: " << name << ' ' << handle; }

Veyr_ErrorCode invalidObject(const void* handle) noexcept
{
    try {
        if (madeByParentProcess(handle)) {
            Log(LogLevel::Error) << "Handle made by the parent process: " << handle;
            return Veyr_ErrorCode_API_NotRegistered;
        }
        Log(LogLevel::Error) << "Invalid object: " << handle;
    } catch (...) {
        // Only a failed allocation gets here; the code still tells the caller.
    }
    return Veyr_ErrorCode_API_InvalidArgument;
}

Veyr_ErrorCode unknownError() noexcept
{
    try {
        Log(LogLevel::Error) << "Unknown error: " << CurrentExceptionMessage();
    } catch (...) {
    }
    return Veyr_ErrorCode_UnknownError;
}

} // namespace Veyr::Api
