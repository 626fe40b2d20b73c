// The exported functions that the public header does not declare, for the library's own tests
// and the runtime's own programs. Their names are in hidden-exported-functions.txt.
#pragma once

#include <VeyrClient.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A handle on the process's analytics session. Every open handle reaches the same session; the
 * session lives until the last handle is closed and nothing else in the process holds it. */
typedef struct Veyr_AnalyticsSession_* Veyr_AnalyticsSession;

/* The compositor's output image as a texture of the client's backend: fills outTexture (whose
 * graphicsAPI must be 0 on entry) with the record of the current mirror texture, and the sizes
 * (twice the layer width, the layer height) where the pointers are not null. The first call
 * makes the mirror layer; the textures can be made only once the compositor has a backend (a
 * submit or setBackend), before that the call gives Compositor_NotSwapped. The texture belongs
 * to the compositor and is valid until it is destroyed. */
VEYR_API Veyr_ErrorCode veyr_c_0(Veyr_Compositor compositor, Veyr_CompositorTexture* outTexture, int32_t* outWidth,
                                 int32_t* outHeight);

/* The analytics calls return no error code: a failure is logged at level Error and the call
 * changes nothing. A handle that is null, closed or was never handed out is refused. */

/* Opens a handle on the analytics session, making the session on first use; null on failure. */
VEYR_API Veyr_AnalyticsSession veyr_a_0(void);
/* Closes the handle. */
VEYR_API void veyr_a_1(Veyr_AnalyticsSession session);
/* Adds or replaces a parameter that every event recorded afterwards carries, unless the event
 * has its own value under that key. */
VEYR_API void veyr_a_2(Veyr_AnalyticsSession session, const char* key, const char* value);
/* Records one event. params is null or holds key, value, key, value, ... ended by a null key; a
 * later pair with the same key replaces the value of an earlier one. */
VEYR_API void veyr_a_3(Veyr_AnalyticsSession session, const char* name, const char* const* params);
/* Asks for what is queued to be written now; waits for it at most 500 ms. */
VEYR_API void veyr_a_4(Veyr_AnalyticsSession session);

#ifdef __cplusplus
} /* extern "C" */

#include "client/capi/AnalyticsDir.h"
#endif
