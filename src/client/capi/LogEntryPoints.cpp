// The exported call through which the application writes its own text into the library's log.
#include "client/capi/ApiFrame.h"
#include "common/Log.h"

#include <VeyrClient.h>

using namespace Veyr;

extern "C" Veyr_ErrorCode veyr_logText(Veyr_LogLevel level, const char* text)
{
    return Api::runFrame("veyr_logText", [&] {
        if (!text)
            return Veyr_ErrorCode_API_InvalidArgument;
        // One step below the name, Debug the floor: an application's own errors are warnings of
        // the runtime, and its warnings debug lines.
        LogLevel mapped;
        switch (level) {
        case Veyr_LogLevel_Debug:
        case Veyr_LogLevel_Warning:
            mapped = LogLevel::Debug;
            break;
        case Veyr_LogLevel_Error:
            mapped = LogLevel::Warning;
            break;
        default:
            return Veyr_ErrorCode_API_InvalidEnumValue;
        }
        Log(mapped) << text;
        return Veyr_ErrorCode_None;
    });
}
