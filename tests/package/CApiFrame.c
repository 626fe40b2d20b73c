/* The call frame seen from a C11 application that links the shared library: null pointers,
 * invalid handles, invalid enumeration values, an unexpected failure, configuration names of
 * the wrong kind, and a destroyed handle. Exits with the number of failed checks. Run by
 * CTest with a private HOME and no runtime service (autostart off). */
#include <VeyrClient.h>

#include <stdio.h>

/* Passes wrong arguments to the C interface first, then creates a headset and a compositor, uses
   them and destroys them, with the code of each call compared through expect. Several calls carry
   two faults at once, so the wanted code also fixes which fault is reported first. Mismatches add
   to this counter and the run goes on; the checks on live handles depend on the create calls
   before them. */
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
    /* Left uninitialised because it only serves as an output address; its contents are not read. */
    Veyr_Vec3 gaze;
    bool flag = false;
    float value = 0.f;
    int local = 0;
    /* The address of a local int: not null, yet no handle the library gave out, so a null test
       alone would not refuse it. */
    Veyr_Headset forged = (Veyr_Headset)(void*)&local;
    Veyr_Headset headset = NULL;

    /* Output and handle are both null, and the output is the one to be reported. The call two
       checks below repeats this with a valid output, and then the null handle is the error. */
    expect("null output before the handle", veyr_Headset_getGazeVector(NULL, Veyr_Eye_Left, NULL),
           Veyr_ErrorCode_API_NullInPointer);
    expect("null config key", veyr_Config_getValue_float(NULL, &value), Veyr_ErrorCode_API_NullInPointer);
    expect("null handle", veyr_Headset_getGazeVector(NULL, Veyr_Eye_Left, &gaze), Veyr_ErrorCode_API_InvalidArgument);
    expect("forged handle", veyr_Headset_isHardwareConnected(forged, &flag), Veyr_ErrorCode_API_InvalidArgument);
    expect("destroy of a forged handle", veyr_Headset_destroy(forged), Veyr_ErrorCode_API_InvalidArgument);
    expect("log level 3", veyr_logText((Veyr_LogLevel)3, "text"), Veyr_ErrorCode_API_InvalidEnumValue);
    expect("log level -1", veyr_logText((Veyr_LogLevel)-1, "text"), Veyr_ErrorCode_API_InvalidEnumValue);
    /* The level is invalid as well, but the null text decides the result: InvalidArgument, not
       InvalidEnumValue. */
    expect("log null text", veyr_logText((Veyr_LogLevel)-1, NULL), Veyr_ErrorCode_API_InvalidArgument);
    expect("log text", veyr_logText(Veyr_LogLevel_Debug, "hello from C"), Veyr_ErrorCode_None);
    /* Wants UnknownError rather than the null pointer code that a null key gets above. */
    expect("null string value", veyr_Config_setValue_string("RUNTIME_SERVICE_NAME", NULL),
           Veyr_ErrorCode_UnknownError);
    expect("unknown key", veyr_Config_getValue_bool("NO_SUCH_KEY", &flag), Veyr_ErrorCode_Config_DoesntExist);
    /* IOD exists but holds a float, so reading it as bool must give a type mismatch, not the code
       of a missing key; the float read that follows succeeds. */
    expect("key of another type", veyr_Config_getValue_bool("IOD", &flag), Veyr_ErrorCode_Config_TypeMismatch);
    expect("float key", veyr_Config_getValue_float("IOD", &value), Veyr_ErrorCode_None);
    /* Exact comparison works because both sides are float; a plain 0.063 is a double and would
       differ from the stored value. If the getter returned None without writing, value would still
       be 0 and be counted here. */
    if (value != 0.063f) {
        printf("FAIL IOD default: %f\n", (double)value);
        ++failures;
    }

    expect("create", veyr_createHeadset(Veyr_ClientCapabilities_EyeTracking, &headset), Veyr_ErrorCode_None);
    {
        /* No compositor runs either: the compositor is made, is not ready, and ends. */
        Veyr_Compositor compositor = NULL;
        /* Reuses the address behind the forged headset, so one non-null pointer is tried as both
           kinds of handle. */
        Veyr_Compositor forgedCompositor = (Veyr_Compositor)(void*)&local;
        Veyr_CompositorLayerCreateInfo info = {Veyr_CompositorLayerType_Base, false, Veyr_AlphaMode_Auto, false, false};
        Veyr_CompositorLayer layer = {0, 0, 0};
        Veyr_Pose pose;
        Veyr_AdapterId adapter = {0};
        expect("compositor without a result pointer", veyr_Headset_createCompositor(headset, NULL),
               Veyr_ErrorCode_API_NullInPointer);
        expect("compositor from a forged headset", veyr_Headset_createCompositor(forged, &compositor),
               Veyr_ErrorCode_API_InvalidArgument);
        /* Forged compositor and missing info together: the null pointer is reported first. With
           info given, the next call gets the handle error. */
        expect("layer without create info", veyr_Compositor_createLayer(forgedCompositor, NULL, &layer),
               Veyr_ErrorCode_API_NullInPointer);
        expect("layer on a forged compositor", veyr_Compositor_createLayer(forgedCompositor, &info, &layer),
               Veyr_ErrorCode_API_InvalidArgument);
        expect("deleteLayer on a forged compositor", veyr_Compositor_deleteLayer(forgedCompositor, 1),
               Veyr_ErrorCode_API_InvalidArgument);
        expect("submit on a null compositor", veyr_Compositor_submit(NULL, NULL, 0), Veyr_ErrorCode_API_InvalidArgument);
        /* Here the order is the other way round: the pose is null too, but the null compositor is
           what must be reported. The next check wants the missing output reported ahead of a
           forged handle. */
        expect("render pose on a null compositor", veyr_Compositor_waitForRenderPose(NULL, NULL),
               Veyr_ErrorCode_API_InvalidArgument);
        expect("last render pose without output", veyr_Compositor_getLastRenderPose(forgedCompositor, NULL),
               Veyr_ErrorCode_API_NullInPointer);
        expect("adapter id on a forged compositor", veyr_Compositor_getAdapterId(forgedCompositor, &adapter),
               Veyr_ErrorCode_API_InvalidArgument);
        expect("destroy of a forged compositor", veyr_Compositor_destroy(forgedCompositor),
               Veyr_ErrorCode_API_InvalidArgument);

        expect("compositor", veyr_Headset_createCompositor(headset, &compositor), Veyr_ErrorCode_None);
        /* Set to true so that isReady has to clear it; otherwise a call that wrote nothing could
           pass the test below. */
        flag = true;
        expect("isReady", veyr_Compositor_isReady(compositor, &flag), Veyr_ErrorCode_None);
        if (flag) {
            printf("FAIL ready without a compositor\n");
            ++failures;
        }
        expect("last render pose", veyr_Compositor_getLastRenderPose(compositor, &pose), Veyr_ErrorCode_None);
        expect("render pose while disconnected", veyr_Compositor_waitForRenderPose(compositor, &pose),
               Veyr_ErrorCode_Compositor_DisconnectedFromRuntime);
        /* No createLayer call is made on this compositor, so 1 names no layer in it. */
        expect("deleteLayer of no layer", veyr_Compositor_deleteLayer(compositor, 1), Veyr_ErrorCode_API_NotRegistered);
        expect("compositor destroy", veyr_Compositor_destroy(compositor), Veyr_ErrorCode_None);
        /* Destroy takes the handle by value, so the variable still holds the old pointer and the
           second call must recognise it as no longer live. */
        expect("second compositor destroy", veyr_Compositor_destroy(compositor), Veyr_ErrorCode_API_InvalidArgument);
    }
    {
        /* No service runs: the data is missing, but the handle is live. */
        Veyr_ErrorCode live = veyr_Headset_getGazeVector(headset, Veyr_Eye_Left, &gaze);
        printf("%s read on a live handle: %d\n", live == Veyr_ErrorCode_API_InvalidArgument ? "FAIL" : "ok  ", (int)live);
        /* The || gives 0 or 1, so at most one failure is added. Codes other than these two are
           accepted, since the check is about the handle being recognised, not about which error
           the absent data gives. */
        failures += live == Veyr_ErrorCode_API_InvalidArgument || live == Veyr_ErrorCode_UnknownError;
    }
    /* The headset ends after its compositor here; CApiCompositor.cpp covers the opposite order. */
    expect("destroy", veyr_Headset_destroy(headset), Veyr_ErrorCode_None);
    expect("call on a destroyed handle", veyr_Headset_getGazeVector(headset, Veyr_Eye_Left, &gaze),
           Veyr_ErrorCode_API_InvalidArgument);
    expect("second destroy", veyr_Headset_destroy(headset), Veyr_ErrorCode_API_InvalidArgument);

    printf("%d failed\n", failures);
    /* POSIX keeps only the low 8 bits of an exit status; the checks here number far fewer than
       256, so a failing run can't wrap round to 0. */
    return failures;
}
