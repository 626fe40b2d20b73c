// The shader library the stand-in GPU understands in place of a compiled one: the magic of a
// library, then the names of the twelve functions the backend looks up, each ending in a zero.
// A macOS build embeds the compiled library under the same symbols instead.
#include "render/metal/MetalShaderLibrary.h"

extern "C" {
const unsigned char veyrMetalShaderLibrary[] = "MTLB"
                                               "chromaticAberrationVert\0chromaticAberrationFrag\0"
                                               "skyboxVert\0skyboxFrag\0"
                                               "pureTextureVert\0pureTextureFrag\0"
                                               "pureColorVert\0pureColorFrag\0"
                                               "colorTextureVert\0colorTextureFrag\0"
                                               "textVert\0textFrag";
// The last name's zero included.
const unsigned int veyrMetalShaderLibraryLength = sizeof veyrMetalShaderLibrary;
}
