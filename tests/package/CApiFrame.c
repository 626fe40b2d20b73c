/* The call frame seen from a C11 application that links the shared library: null pointers,
 * invalid handles, invalid enumeration values, an unexpected failure, configuration names of
 * the wrong kind, and a destroyed handle. Exits with the number of failed checks. Run by
 * CTest with a private HOME and no runtime service (autostart off). */
#include <VeyrClient.h>

#include <stdio.h>

static int failures = 0;

static void expect(const char* what, Veyr_ErrorCode got, Veyr_ErrorCode wanted)
{
    if (got != wanted) {
        printf("FAIL %s: got %d, wanted %d\n", what, (int)got, (int)wanted);
        ++failures;
    } else {
        printf("ok   %s: %d\n", what, (int)got);
    }
}

int main(void)
{
    Veyr_Vec3 gaze;
    bool flag = false;
    float value = 0.f;
    int local = 0;
    Veyr_Headset forged = (Veyr_Headset)(void*)&local;
    Veyr_Headset headset = NULL;

    expect("null output before the handle", veyr_Headset_getGazeVector(NULL, Veyr_Eye_Left, NULL),
           Veyr_ErrorCode_API_NullInPointer);
    expect("null config key", veyr_Config_getValue_float(NULL, &value), Veyr_ErrorCode_API_NullInPointer);
    expect("null handle", veyr_Headset_getGazeVector(NULL, Veyr_Eye_Left, &gaze), Veyr_ErrorCode_API_InvalidArgument);
    expect("forged handle", veyr_Headset_isHardwareConnected(forged, &flag), Veyr_ErrorCode_API_InvalidArgument);
    expect("destroy of a forged handle", veyr_Headset_destroy(forged), Veyr_ErrorCode_API_InvalidArgument);
    expect("log level 3", veyr_logText((Veyr_LogLevel)3, "text"), Veyr_ErrorCode_API_InvalidEnumValue);
    expect("log level -1", veyr_logText((Veyr_LogLevel)-1, "text"), Veyr_ErrorCode_API_InvalidEnumValue);
    expect("log null text", veyr_logText((Veyr_LogLevel)-1, NULL), Veyr_ErrorCode_API_InvalidArgument);
    expect("log text", veyr_logText(Veyr_LogLevel_Debug, "hello from C"), Veyr_ErrorCode_None);
    expect("null string value", veyr_Config_setValue_string("RUNTIME_SERVICE_NAME", NULL),
           Veyr_ErrorCode_UnknownError);
    expect("unknown key", veyr_Config_getValue_bool("NO_SUCH_KEY", &flag), Veyr_ErrorCode_Config_DoesntExist);
    expect("key of another type", veyr_Config_getValue_bool("IOD", &flag), Veyr_ErrorCode_Config_TypeMismatch);
    expect("float key", veyr_Config_getValue_float("IOD", &value), Veyr_ErrorCode_None);
    if (value != 0.063f) {
        printf("FAIL IOD default: %f\n", (double)value);
        ++failures;
    }

    expect("create", veyr_createHeadset(Veyr_ClientCapabilities_EyeTracking, &headset), Veyr_ErrorCode_None);
    {
        /* No service runs: the data is missing, but the handle is live. */
        Veyr_ErrorCode live = veyr_Headset_getGazeVector(headset, Veyr_Eye_Left, &gaze);
        printf("%s read on a live handle: %d\n", live == Veyr_ErrorCode_API_InvalidArgument ? "FAIL" : "ok  ", (int)live);
        failures += live == Veyr_ErrorCode_API_InvalidArgument || live == Veyr_ErrorCode_UnknownError;
    }
    expect("destroy", veyr_Headset_destroy(headset), Veyr_ErrorCode_None);
    expect("call on a destroyed handle", veyr_Headset_getGazeVector(headset, Veyr_Eye_Left, &gaze),
           Veyr_ErrorCode_API_InvalidArgument);
    expect("second destroy", veyr_Headset_destroy(headset), Veyr_ErrorCode_API_InvalidArgument);

    printf("%d failed\n", failures);
    return failures;
}
