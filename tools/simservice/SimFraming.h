// The simulated service's own end of the message framing: a 4-byte header (kind byte 'F' or
// 'A', tag, big-endian 16-bit payload length), the payload, and for kind 'A' one descriptor
// passed as ancillary data. Written apart from the library's framing so that each can be
// tested against the other.
#pragma once

#include <cstdint>
#include <string>

namespace VeyrSim {

inline constexpr uint8_t kindPlain = 'F';
inline constexpr uint8_t kindWithFd = 'A';

struct Frame {
    uint8_t kind = kindPlain;
    uint8_t tag = 0;
    std::string payload;
};

enum class ReadResult { Ok, Closed, Failed, BadKind };

// Reads exactly `size` bytes; false on end of stream or error (errno tells which).
bool readExactly(int fd, void* data, size_t size);
// Writes every byte, retrying interrupted and partial writes; never raises SIGPIPE.
bool writeAll(int fd, const void* data, size_t size);

// Reads one request. A descriptor that comes with kind 'A' is received and closed at once:
// the service has no use for it.
ReadResult readFrame(int fd, Frame& frame);

// The 4 header bytes for a payload of `length` bytes (only the low 16 bits travel).
std::string makeHeader(uint8_t kind, uint8_t tag, size_t length);

} // namespace VeyrSim
