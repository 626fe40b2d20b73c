// Fuzzes the exported C functions as an application may call them: any handle (live,
// destroyed, null or any address), any argument values, null or real outputs, any texts and
// configuration keys, and headsets made and destroyed in between. Every call must return an
// error code and leave the process whole. The hidden analytics calls join them with their own
// handles (open, closed, any address), texts and parameter arrays.
#include "AnalyticsCalls.h"
#include "HeadsetHarness.h"

#include <cmath>
#include <vector>

using namespace VeyrFuzz;

namespace {

GrowthCheck growth;

// The harness's headset, alive for the whole run.
Veyr_Headset live() { return headsetHarness().handle(); }

Veyr_Headset destroyed = nullptr;

// Real keys of every type, and names that are not keys. Keys that steer the fuzzer's own
// set-up (the service path, autostart, the log) are set in the environment, which wins.
const char* const knownKeys[] = {"IOD", "FOV_IN_DEGREES", "POSITION_TRACKING_CAMERA_HEIGHT",
                                 "EYE_TRACKING_ENABLE_CUDA", "RUNTIME_IPC_PORT", "AUTOSTART_SERVICE",
                                 "LOG_SEND_PORT", "iod", "", "IOD "};

Veyr_Headset pickHandle(Args& a)
{
    switch (a.input().byte() % 6) {
    case 0: return nullptr;
    case 1: return destroyed;
    case 2: return reinterpret_cast<Veyr_Headset>(a.value<uintptr_t>());
    case 3: return reinterpret_cast<Veyr_Headset>(reinterpret_cast<uintptr_t>(live()) + 1 + a.input().byte() % 16);
    default: return live();
    }
}

const char* pickKey(Args& a)
{
    uint8_t b = a.input().byte();
    if (b < 0xC0)
        return knownKeys[b % (sizeof knownKeys / sizeof knownKeys[0])];
    return a.text();
}

void callOther(unsigned which, Args& a)
{
    bool b;
    int i;
    float f;
    size_t length = 0;
    switch (which) {
    case 0: (void)veyr_Config_getValue_bool(pickKey(a), a.out(b)); break;
    case 1: (void)veyr_Config_getValue_int(pickKey(a), a.out(i)); break;
    case 2: (void)veyr_Config_getValue_float(pickKey(a), a.out(f)); break;
    case 3: {
        const char* key = pickKey(a);
        (void)veyr_Config_getValue_string(key, a.flag() ? countText : nullptr, &length);
        break;
    }
    case 4: {
        const char* key = pickKey(a);
        (void)veyr_Config_setValue_bool(key, a.flag());
        break;
    }
    case 5: {
        const char* key = pickKey(a);
        (void)veyr_Config_setValue_int(key, a.value<int>());
        break;
    }
    case 6: {
        const char* key = pickKey(a);
        (void)veyr_Config_setValue_float(key, a.value<float>());
        break;
    }
    case 7: {
        const char* key = pickKey(a);
        (void)veyr_Config_setValue_string(key, a.text());
        break;
    }
    case 8: (void)veyr_Config_clearValue(pickKey(a)); break;
    case 9: {
        auto level = a.enumeration<Veyr_LogLevel>();
        (void)veyr_logText(level, a.text());
        break;
    }
    case 10: {
        // A short-lived second headset: made, used once, destroyed, then used again.
        Veyr_Headset h = nullptr;
        auto caps = a.value<Veyr_ClientCapabilities>();
        if (veyr_createHeadset(caps, a.flag() ? &h : nullptr) == Veyr_ErrorCode_None) {
            check(h != nullptr, "a created headset has a handle");
            (void)callApi(a.input().byte() % apiCallCount, h, a);
            check(veyr_Headset_destroy(h) == Veyr_ErrorCode_None, "a live handle is destroyed");
            check(veyr_Headset_destroy(h) != Veyr_ErrorCode_None, "a destroyed handle is refused");
            (void)callApi(a.input().byte() % apiCallCount, h, a);
        }
        break;
    }
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16: callAnalytics(which - 11, a); break;
    default: (void)veyr_Headset_destroy(pickHandle(a) == live() ? destroyed : nullptr); break;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    (void)headsetHarness();
    check(veyr_createHeadset(Veyr_ClientCapabilities_EyeTracking, &destroyed) == Veyr_ErrorCode_None,
          "second headset");
    check(veyr_Headset_destroy(destroyed) == Veyr_ErrorCode_None, "second headset destroyed");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    Args a(in);
    std::vector<int> registered;
    std::vector<int> cameras;
    for (int n = 0; n < 16 && !in.empty(); ++n) {
        const uint8_t which = in.byte();
        if (which < 0xE0) {
            Veyr_Headset h = pickHandle(a);
            const Veyr_ErrorCode r = callApi(which % apiCallCount, h, a);
            // What the application registered, it removes again.
            if (h == live() && r == Veyr_ErrorCode_None && which % apiCallCount == 38)
                registered.push_back(lastObjectId);
            if (h == live() && r == Veyr_ErrorCode_None && which % apiCallCount == 41)
                cameras.push_back(lastCameraId);
            if (h != live())
                check(r != Veyr_ErrorCode_None || (which % apiCallCount) >= apiCallCount,
                      "a handle that is not live is refused");
        } else {
            callOther(which - 0xE0, a);
        }
    }
    for (int id : registered)
        (void)veyr_Headset_removeGazableObject(live(), id);
    for (int id : cameras)
        (void)veyr_Headset_removeCameraObject(live(), id);
    endAnalyticsInput();
    growth.afterInput();
    return 0;
}
