// The compiled shader library of the Metal backend, linked into the library file as data so that
// no file is read at run time. The symbols keep the names the build step that embeds it gives.
#pragma once

#include <cstddef>

extern "C" {
// The bytes, and their count.
extern const unsigned char veyrMetalShaderLibrary[] __asm__("_MetalShaders_metallib");
extern const unsigned int veyrMetalShaderLibraryLength __asm__("_MetalShaders_metallib_len");
}
