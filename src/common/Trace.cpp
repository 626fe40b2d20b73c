// Empty trace hooks and the frame counter.
#include "common/Trace.h"

#include "common/Log.h"
#include "common/ThrowStream.h"

#include <cstdio>

namespace Veyr {
namespace Trace {

// Gives the trace points empty bodies, apart from the end of a pose wait, which checks its result,
// and turns frame ticks into a periodic rate line. The frame counter keeps its count and the start
// of its period between calls and resets both after each report.
void logWaitForRenderPose_Start() {}
void logWaitForRenderPose_End(WaitResult result, uint64_t /*elapsedNanoseconds*/)
{
    auto value = static_cast<int32_t>(result);
    if (value >= 5)
        Details::ThrowStream("Invalid wait result: ") << value;
}
void logClientSubmit() {}
void logInternalSubmit() {}
void logClientFrameIncrement() {}
void logCompositorReleaseClients() {}
void logCompositorReleaseWait_Start() {}
void logCompositorWait_Start() {}
void logDirectModeWillVsync() {}
void logDirectModeVsyncComplete() {}
void logEyeCameraReadFrame() {}
void logPosCameraReadFrame() {}
void logEtProcessFrame_Start() {}
void logPtProcessFrame_Start() {}
void logCompositorReleaseWait_End(uint64_t) {}
void logCompositorWait_End(uint64_t) {}
void logEtProcessFrame_End(uint64_t) {}
void logPtProcessFrame_End(uint64_t) {}
void logDirectModeGetRenderTarget(int) {}
void logDirectModeWillPresent(int) {}

namespace Headset {
#define VEYR_TRACE_DEFINE(name) void name() {}
// Expands to one empty function per name in the header's list, which also produces the
// declarations, so a new hook is added only there.
VEYR_TRACE_HEADSET_HOOKS(VEYR_TRACE_DEFINE)
#undef VEYR_TRACE_DEFINE
} // namespace Headset

} // namespace Trace

void FramesPerNSeconds::update(std::chrono::system_clock::time_point now)
{
    // The starting call only sets the reference time and is not counted, so count is the number of
    // intervals since then.
    if (count < 0) {
        count = 0;
        lastReport = now;
        return;
    }
    count += 1;
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastReport).count();
    if (periodMilliseconds * 1000000 >= elapsed)
        return;
    float seconds = static_cast<float>(elapsed) / 1e9f;
    char text[160];
    // Adding 0.5 before the cast rounds to the nearest whole rate: 90 frames in 1.004 seconds is
    // about 89.64, printed as 90. A long name is cut to fit the buffer.
    std::snprintf(text, sizeof text, "%s: %d frames in %f seconds: %d fps", name.c_str(), static_cast<int>(count),
                  static_cast<double>(seconds), static_cast<int>(count / seconds + 0.5f));
    Log(LogLevel::Debug) << text;
    count = 0;
    lastReport = now;
}

} // namespace Veyr
