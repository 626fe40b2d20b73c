// The 128-byte record by which another process finds a shared render texture: magic, index and
// the path of the socket that serves the texture's memory (on macOS instead the number of the
// system surface that holds the pixels; each platform leaves the other's field zero, so both
// read the bytes they always did). A compositor layer's shared memory holds one at the start of
// every eye-and-buffer slot.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/TextBuilder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace Veyr {

// A plain value, copied freely; made all zeros (no texture). RenderTextureId::toSharedMem is
// its only writer. Read from memory another process writes: nothing in it is trusted.
struct VEYR_EXPORT RenderTextureIdSharedMem {
    static constexpr uint8_t magic0 = 'R';
    static constexpr uint8_t magic1 = 'T';
    static constexpr size_t maxPathLength = 112;

    uint8_t magic[2] = {};
    uint8_t reserved = 0;
    uint8_t index = 0;  // 1..255 names a texture; 0 none

    uint8_t zeros[4] = {};
    // macOS: the system surface's number, in this machine's byte order; zero on Linux.
    uint32_t surfaceId = 0;
    uint8_t zeros2[4] = {};
    // Linux: the socket's path, NUL-terminated unless it fills the field; zeros on macOS.
    char path[maxPathLength] = {};

    // Magic and a non-zero index; byte 2 and the rest are not looked at.
    bool isSet() const { return magic[0] == magic0 && magic[1] == magic1 && index != 0; }
    bool hasMagic() const { return magic[0] == magic0 && magic[1] == magic1; }
    // Linux. Up to the first NUL, or all 112 bytes when there is none.
    std::string getPath() const;
};

static_assert(sizeof(RenderTextureIdSharedMem) == 128, "the record is 128 bytes in every process");
static_assert(offsetof(RenderTextureIdSharedMem, magic) == 0);
static_assert(offsetof(RenderTextureIdSharedMem, index) == 3);
static_assert(offsetof(RenderTextureIdSharedMem, zeros) == 4);
static_assert(offsetof(RenderTextureIdSharedMem, surfaceId) == 8);
static_assert(offsetof(RenderTextureIdSharedMem, path) == 16);
static_assert(std::is_trivially_copyable_v<RenderTextureIdSharedMem>);
static_assert(std::is_standard_layout_v<RenderTextureIdSharedMem>);

namespace Details {
// "RenderTextureIdSharedMem(<index>, <path>)" (on macOS "(<index>, <surface number>)"), or
// "RenderTextureIdSharedMem(unset)".
VEYR_EXPORT void append(TextBuilder& b, const RenderTextureIdSharedMem& record);
} // namespace Details

} // namespace Veyr
