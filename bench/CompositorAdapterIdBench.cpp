// veyr_Compositor_getAdapterId, one exchange with the simulated compositor in this process,
// against a raw Unix-domain socket sending the same framed request to the same compositor and
// reading its reply. Both wait for the same server; the ratio shows what the client's channel,
// parsing and adapter bookkeeping add to the round trip.
#include "BenchCompositor.h"
#include "ServerClientCommon/VeyrRPCCompositor.pb.h"
#include "SimFraming.h"

#include <benchmark/benchmark.h>

#include <string>
#include <sys/socket.h>

namespace {

bool sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool receiveAll(int fd, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void BM_CompositorGetAdapterId(benchmark::State& state)
{
    const VeyrBench::BenchCompositorHandles handles(Veyr_ClientCapabilities_EyeTracking, false);
    Veyr_AdapterId adapter{};
    for (auto _ : state) {
        if (veyr_Compositor_getAdapterId(handles.compositor(), &adapter) != Veyr_ErrorCode_None) {
            state.SkipWithError("veyr_Compositor_getAdapterId failed");
            break;
        }
        benchmark::DoNotOptimize(adapter);
    }
}
BENCHMARK(BM_CompositorGetAdapterId)->UseRealTime();

// The request the client sends, framed as the channel frames it (kind 'F', tag, big-endian
// length), written in one send; the reply's header, then its payload, read back.
void BM_CompositorGetAdapterIdBaseline_RawSocket(benchmark::State& state)
{
    VeyrBench::BenchCompositor& bench = VeyrBench::BenchCompositor::instance();
    Veyr::CompositorClientRequest request;
    request.set_messagetype(Veyr::GET_ADAPTER_ID);
    const std::string payload = request.SerializeAsString();
    std::string framed(4, '\0');
    framed[0] = 'F';
    framed[2] = static_cast<char>((payload.size() >> 8) & 0xFF);
    framed[3] = static_cast<char>(payload.size() & 0xFF);
    framed += payload;

    const Veyr::FileDescriptor socket = VeyrSim::connectUnix(bench.socketPath());
    if (!socket.valid()) {
        state.SkipWithError("cannot connect to the simulated compositor");
        return;
    }
    const int fd = socket.get();
    char reply[1 << 16];
    uint8_t tag = 0;
    for (auto _ : state) {
        framed[1] = static_cast<char>(++tag);
        if (!sendAll(fd, framed.data(), framed.size()) || !receiveAll(fd, reply, 4) ||
            !receiveAll(fd, reply + 4, (size_t(uint8_t(reply[2])) << 8) | uint8_t(reply[3])) ||
            uint8_t(reply[1]) != tag) {
            state.SkipWithError("the raw exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_CompositorGetAdapterIdBaseline_RawSocket)->UseRealTime();

} // namespace
