// The exported functions that the public header does not declare, for the library's own tests
// and the runtime's own programs. Their names are in hidden-exported-functions.txt.
#pragma once

#include <VeyrClient.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The compositor's output image as a texture of the client's backend: fills outTexture (whose
 * graphicsAPI must be 0 on entry) with the record of the current mirror texture, and the sizes
 * (twice the layer width, the layer height) where the pointers are not null. The first call
 * makes the mirror layer; the textures can be made only once the compositor has a backend (a
 * submit or setBackend), before that the call gives Compositor_NotSwapped. The texture belongs
 * to the compositor and is valid until it is destroyed. */
VEYR_API Veyr_ErrorCode veyr_c_0(Veyr_Compositor compositor, Veyr_CompositorTexture* outTexture, int32_t* outWidth,
                                 int32_t* outHeight);

#ifdef __cplusplus
} /* extern "C" */
#endif
