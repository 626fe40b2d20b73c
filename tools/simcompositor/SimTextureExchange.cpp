// Reading a client's render-texture record and asking its socket for the texture's memory.
#include "SimTextureExchange.h"

#include "SimFraming.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

namespace VeyrSim::Compositor {

namespace {

// The path field fills the rest of the record, 16 + 112 = 128 bytes, so a path of full length has
// no terminating zero.
constexpr size_t pathOffset = 16;
constexpr size_t pathRoom = 112;
// One code byte, 8 bytes that are not read here, a 64-bit memory size and two 32-bit sides: 1 + 8
// + 8 + 4 + 4 = 25.
constexpr size_t replySize = 25;
constexpr uint8_t requestCode = 'A';
// A client's responder answers at once; one that does not must not hold up the frame reader.
constexpr int timeoutMs = 500;

template <class T>
T readLittleEndian(const std::string& bytes, size_t at)
{
    T value;
    // Copied rather than cast, because offsets such as 9, 17 and 21 are not aligned for T. The
    // caller must already know that sizeof(T) bytes exist from `at` on.
    std::memcpy(&value, bytes.data() + at, sizeof value); // this host is little-endian
    return value;
}

void setTimeouts(int socket)
{
    // Split because tv_usec must stay below one million: 500 ms gives 0 s and 500000 us. The limit
    // holds for each blocking call on the socket, not for the exchange as a whole.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

[[noreturn]] void fail(const std::string& what, const std::string& path)
{
    throw std::runtime_error(what + " (" + path + ")");
}

} // namespace

// Use `name` only after Named: a record refused for its missing path has already set the index.
// `why` is written only for Bad.
RecordState parseRecord(const TextureRecord& record, TextureName& name, std::string& why)
{
    // Tested before the magic, or a record nobody has written yet would be reported as a bad one.
    if (std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0; }))
        return RecordState::Empty;
    if (record[0] != 'R' || record[1] != 'T' || record[2] != 0) {
        why = "bad magic " + std::to_string(record[0]) + " " + std::to_string(record[1]) + " "
              + std::to_string(record[2]);
        return RecordState::Bad;
    }
    if (record[3] == 0) {
        why = "index 0";
        return RecordState::Bad;
    }
    const auto* path = reinterpret_cast<const char*>(record.data() + pathOffset);
    name.index = record[3];
    // The search for the end stops after 112 bytes, so a path without a terminator cannot read
    // past the record.
    name.path.assign(path, ::strnlen(path, pathRoom));
    if (name.path.empty()) {
        why = "no socket path";
        return RecordState::Bad;
    }
    return RecordState::Named;
}

ExchangedTexture exchangeTexture(const std::string& path, int32_t maxSide)
{
    Veyr::FileDescriptor socket = connectUnix(path);
    if (!socket)
        fail(std::string("cannot connect: ") + std::strerror(errno), path);
    setTimeouts(socket.get());
    const uint8_t tag = 1;
    const std::string request = makeHeader(kindPlain, tag, 1) + static_cast<char>(requestCode);
    if (!writeAll(socket.get(), request.data(), request.size()))
        fail(std::string("cannot send the request: ") + std::strerror(errno), path);

    unsigned char header[4];
    if (!readExactly(socket.get(), header, sizeof header))
        fail("no reply", path);
    if (header[0] != kindWithFd)
        fail("a reply without a descriptor (kind " + std::to_string(header[0]) + ")", path);
    // The length is big-endian, unlike the payload's numbers: bytes 0 and 25 give 25, bytes 1 and
    // 0 give 256. Two bytes also cap the payload at 65535.
    const size_t length = (size_t(header[2]) << 8) | header[3];
    std::string payload(length, '\0');
    if (length > 0 && !readExactly(socket.get(), payload.data(), length))
        fail("a reply cut short", path);
    // Owned before the reply is judged, so that a refused one leaks nothing.
    std::vector<Veyr::FileDescriptor> passed;
    if (!receiveDescriptors(socket.get(), passed))
        fail("no descriptor after the reply", path);
    if (passed.size() != 1)
        fail(std::to_string(passed.size()) + " descriptors with the reply", path);
    // From here on the fixed offsets up to 21 + 4 = 25 lie inside the payload; longer replies are
    // accepted and the rest ignored.
    if (length < replySize)
        fail("a reply of " + std::to_string(length) + " bytes", path);
    if (static_cast<uint8_t>(payload[0]) != requestCode)
        fail("reply code " + std::to_string(static_cast<uint8_t>(payload[0])), path);

    ExchangedTexture out;
    out.memorySize = readLittleEndian<uint64_t>(payload, 9);
    out.width = readLittleEndian<int32_t>(payload, 17);
    out.height = readLittleEndian<int32_t>(payload, 21);
    // Both sides must be known positive before the multiplication below, since a negative one
    // would turn into a huge unsigned number.
    if (out.width <= 0 || out.height <= 0 || out.width > maxSide || out.height > maxSide)
        fail("a texture of " + std::to_string(out.width) + "x" + std::to_string(out.height), path);
    // Widened to 64 bits before multiplying: 8192 x 8192 x 4 needs 268435456 bytes.
    if (out.memorySize < uint64_t(out.width) * uint64_t(out.height) * 4)
        fail("memory of " + std::to_string(out.memorySize) + " bytes for " + std::to_string(out.width) + "x"
                 + std::to_string(out.height) + " texels",
             path);
    out.memory = std::move(passed.front());
    return out;
}

} // namespace VeyrSim::Compositor
