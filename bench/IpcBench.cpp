// Local IPC hot paths next to their bare baselines: a framed round trip over a socket pair
// against plain send/recv of the same bytes, and a requester-to-responder round trip against
// a raw ping-pong over a Unix-domain socket.
#include "ServerClientCommon/MessageFraming.h"
#include "ServerClientCommon/RemoteRequester.h"
#include "ServerClientCommon/RemoteResponder.h"
#include "common/AppLifecycleManager.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace Veyr;

namespace {

// A stream socket may accept only part of a buffer, so the loop moves on by what each send took
// until nothing is left. Zero size succeeds without a call.
bool bareWriteAll(int fd, const void* data, size_t size)
{
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the whole benchmark process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool bareReadAll(int fd, void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        // Zero means the peer has shut down its side. That false result is what ends the echo
        // loops below.
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One framed message with the library's routines; false when the peer has gone.
bool framedReceive(int fd, std::string& payload, uint8_t& tag)
{
    unsigned char header[4];
    // socketReadAll converts to true on failure, the reverse of the bare helpers, hence the
    // negations here and in framedSend.
    if (socketReadAll(fd, MemBuf<void>(header, 4)))
        return false;
    auto info = parseHeader(MemBuf<unsigned char const>(header, 4));
    tag = info->tag;
    // The string keeps its capacity between calls, so repeated messages of one size allocate only
    // the first time.
    payload.resize(info->length);
    return !socketReadAll(fd, MemBuf<void>(&payload[0], payload.size()));
}

bool framedSend(int fd, const std::string& payload, uint8_t tag)
{
    return !sendFramed(fd, {RemoteRequestType::Plain, tag, payload.size()},
                       MemBuf<void const>(payload.data(), payload.size()));
}

void BM_FramingRoundTrip(benchmark::State& state)
{
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    // The echo thread uses only fds[1] and the timed loop only fds[0], with one message in flight
    // at a time.
    std::thread echo([fd = fds[1]] {
        std::string payload;
        uint8_t tag;
        while (framedReceive(fd, payload, tag) && framedSend(fd, payload, tag)) {
        }
    });
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    std::string back;
    uint8_t tag = 0;
    for (auto _ : state) {
        // The tag wraps from 255 to 0. The receive below writes the echoed tag back into the same
        // variable, so the count carries on from it.
        framedSend(fds[0], payload, ++tag);
        framedReceive(fds[0], back, tag);
        benchmark::DoNotOptimize(back.data());
    }
    ::shutdown(fds[0], SHUT_RDWR);
    // The shutdown above makes the echo thread's blocked read fail and its loop end. The
    // descriptors are closed only after the join, so the thread never uses a closed one.
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    // The payload counts once per direction and the header not at all: an argument of 16 gives 32
    // bytes per iteration, though 40 cross the socket.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
// Half of the work runs on the echo thread, which the main thread's CPU time would miss, so wall
// time is used.
BENCHMARK(BM_FramingRoundTrip)->Arg(16)->Arg(4096)->Arg(65535)->UseRealTime();

// The same bytes (header included) with plain send and recv.
void BM_FramingRoundTripBaseline_SendRecv(benchmark::State& state)
{
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    // Four bytes stand in for the frame header: an argument of 16 sends 20 bytes each way.
    const size_t size = static_cast<size_t>(state.range(0)) + 4;
    std::thread echo([fd = fds[1], size] {
        std::string buffer(size, '\0');
        while (bareReadAll(fd, &buffer[0], size) && bareWriteAll(fd, buffer.data(), size)) {
        }
    });
    const std::string payload(size, 'p');
    std::string back(size, '\0');
    for (auto _ : state) {
        bareWriteAll(fds[0], payload.data(), size);
        bareReadAll(fds[0], &back[0], size);
        benchmark::DoNotOptimize(back.data());
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
    // Counted without the header, as in the framed benchmark, so that the two rates compare
    // directly.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_FramingRoundTripBaseline_SendRecv)->Arg(16)->Arg(4096)->Arg(65535)->UseRealTime();

// The process id keeps simultaneous runs apart. Benchmarks within one run share the path, so each
// unlinks it before binding.
std::string benchSocketPath()
{
    return "/tmp/veyr-bench-" + std::to_string(::getpid()) + ".sock";
}

// Static storage lets the captureless path callback below read the path, which must be set before
// the responder is made.
std::string& responderPath()
{
    static std::string path;
    return path;
}

// sendRequest to the future's reply, against a RemoteResponder that echoes.
void BM_RequesterRoundTrip(benchmark::State& state)
{
    responderPath() = benchSocketPath();
    ::unlink(responderPath().c_str());
    // Declared first, so it outlives the responder and the requester that are given it.
    AppLifecycleManager alm(false);
    auto responder = RemoteResponder::make(alm, {[] { return responderPath(); }, [](const std::string&) {}});
    responder->setCallback([](MemBuf<unsigned char const> payload, FileDescriptor) {
        RemoteResponse response;
        response.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
        return response;
    });
    {
        // The inner scope destroys the requester before the responder is reset.
        RemoteRequester requester(alm, "Bench", responder->port());
        const std::string payload(static_cast<size_t>(state.range(0)), 'p');
        // Connected before timing starts.
        requester.sendRequest(RemoteRequestType::Plain, payload, std::chrono::milliseconds(5000)).get();
        for (auto _ : state) {
            // Waiting on the future here keeps a single request in flight, so each iteration is
            // one full round trip.
            auto reply = requester.sendRequest(RemoteRequestType::Plain, payload, std::chrono::milliseconds(5000)).get();
            benchmark::DoNotOptimize(reply->payload.data());
        }
    }
    responder.reset();
}
BENCHMARK(BM_RequesterRoundTrip)->Arg(16)->Arg(4096)->UseRealTime();

// A raw client and a raw echo server over a Unix-domain socket path, same bytes.
void BM_RequesterRoundTripBaseline_UnixPingPong(benchmark::State& state)
{
    const std::string path = benchSocketPath();
    ::unlink(path.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 5);
    const size_t size = static_cast<size_t>(state.range(0)) + 4;
    // The socket already listens, so the client's connect can queue before this thread reaches
    // accept. The thread serves one client, then ends.
    std::thread server([listener, size] {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::string buffer(size, '\0');
        while (bareReadAll(client, &buffer[0], size) && bareWriteAll(client, buffer.data(), size)) {
        }
        ::close(client);
    });
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const std::string payload(size, 'p');
    std::string back(size, '\0');
    for (auto _ : state) {
        bareWriteAll(client, payload.data(), size);
        bareReadAll(client, &back[0], size);
        benchmark::DoNotOptimize(back.data());
    }
    ::shutdown(client, SHUT_RDWR);
    server.join();
    ::close(client);
    ::close(listener);
    ::unlink(path.c_str());
}
BENCHMARK(BM_RequesterRoundTripBaseline_UnixPingPong)->Arg(16)->Arg(4096)->UseRealTime();

} // namespace
