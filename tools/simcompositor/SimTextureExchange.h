// The importing end of a render texture's exchange, in raw framing: the 128-byte record a
// client writes into a layer block, and the one request and reply on the record's socket that
// bring the texture's memory descriptor and sizes.
#pragma once

#include "common/FileDescriptor.h"

#include <array>
#include <cstdint>
#include <string>

namespace VeyrSim::Compositor {

using TextureRecord = std::array<uint8_t, 128>;

// What a record names. Filled only for a record with the magic "RT", byte 2 zero and an
// index other than 0.
struct TextureName {
    uint8_t index = 0;
    std::string path;
};

enum class RecordState { Empty, Bad, Named };

// Empty: all zeros (nothing written yet). Bad: anything else that is not a named texture;
// `why` says what.
RecordState parseRecord(const TextureRecord& record, TextureName& name, std::string& why);

struct ExchangedTexture {
    Veyr::FileDescriptor memory;
    uint64_t memorySize = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Connects to the record's socket, sends the request and takes the 25-byte reply with its
// descriptor, each step bounded by a short timeout, and checks the sizes (positive, at most
// `maxSide` texels a side, memory enough for RGBA texels). Throws std::runtime_error saying
// what went wrong; owns and closes whatever arrived when it does.
// 8192 a side holds the two eyes of a mirror side by side, and bounds what a client can make the
// compositor allocate for one read.
ExchangedTexture exchangeTexture(const std::string& path, int32_t maxSide = 8192);

} // namespace VeyrSim::Compositor
