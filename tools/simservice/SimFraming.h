// The raw end of the service channel: Unix-domain stream sockets, the message framing (a 4-byte
// header: kind byte 'F' or 'A', tag, big-endian 16-bit payload length; the payload; for kind
// 'A' one descriptor passed as ancillary data) and descriptor passing, in bare system calls.
// Written apart from the library's framing so that each can be tested against the other: the
// simulated service, the tests' raw peers and the fuzzers' fake service all use this one.
#pragma once

#include "common/FileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VeyrSim {

inline constexpr uint8_t kindPlain = 'F';
inline constexpr uint8_t kindWithFd = 'A';

struct Frame {
    uint8_t kind = kindPlain;
    uint8_t tag = 0;
    std::string payload;
};

enum class ReadResult { Ok, Closed, Failed, BadKind };

// Reads exactly `size` bytes; false on end of stream (errno EPIPE) or error.
bool readExactly(int fd, void* data, size_t size);
// Writes every byte, retrying interrupted and partial writes; never raises SIGPIPE.
bool writeAll(int fd, const void* data, size_t size);

// Reads one request. A descriptor that comes with kind 'A' is received and closed at once:
// the service has no use for it.
ReadResult readFrame(int fd, Frame& frame);

// The 4 header bytes for a payload of `length` bytes (only the low 16 bits travel).
std::string makeHeader(uint8_t kind, uint8_t tag, size_t length);

// Sends one data byte carrying the descriptors as SCM_RIGHTS (none: the byte alone); true when
// the byte went out. Never raises SIGPIPE.
bool sendDescriptors(int socket, const std::vector<int>& fds, char byte = 'F');
// Receives one data byte and the descriptors that came with it, close-on-exec and owned by the
// caller; false when no byte arrived.
bool receiveDescriptors(int socket, std::vector<Veyr::FileDescriptor>& fds);

// A close-on-exec stream socket bound and listening at the path (which must not exist);
// invalid on failure, with errno set (ENAMETOOLONG: the path does not fit an address).
Veyr::FileDescriptor listenUnix(const std::string& path, int backlog = 16);
// A close-on-exec stream socket connected to the path; invalid when nothing listens there or
// the path does not fit an address.
Veyr::FileDescriptor connectUnix(const std::string& path);
// A service's listening socket at `path`. A socket file nobody listens on is a leftover of an
// earlier run and is replaced; a live service or any other kind of file is left alone. Throws
// std::runtime_error when it cannot listen there.
Veyr::FileDescriptor listenReplacingStale(const std::string& path);

} // namespace VeyrSim
