// One log line with no collector listening against a bare zmq_send of the same bytes on a PUSH
// socket that nothing receives from: the cost the log adds to the send it cannot avoid.
#include "common/Log.h"
#include "common/ZmqSocket.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <zmq.h>

namespace {

// A loopback port where nothing listens, so that both sides fill their queue and then drop,
// as a process does while the collector is not running.
constexpr const char* kDeadPort = "1";

void pointLogAtNothing()
{
    ::setenv("VEYR_LOG_SEND_HOST", "127.0.0.1", 1);
    ::setenv("VEYR_LOG_SEND_PORT", kDeadPort, 1);
    ::setenv("VEYR_LOG_WRITE_TO_STDOUT", "false", 1);
}

} // namespace

// The message is appended whole, so that the comparison below is of the log's own work (time
// stamp, sink check, line, lock) with the send; building a message costs what the append
// benchmarks further down show.
static void BM_LogLineNoCollector(benchmark::State& state)
{
    pointLogAtNothing();
    const std::string message = "Heartbeat reply for client 42: 3.500000 ms";
    for (auto _ : state)
        Veyr::Log(Veyr::LogLevel::Debug) << message;
}
BENCHMARK(BM_LogLineNoCollector);

static void BM_BareZmqSendNoCollector(benchmark::State& state)
{
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_PUSH);
    int zero = 0;
    zmq_setsockopt(socket, ZMQ_SNDTIMEO, &zero, sizeof zero);
    zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof zero);
    zmq_connect(socket, (std::string("tcp://127.0.0.1:") + kDeadPort).c_str());
    // The line the log would send for the message above.
    const std::string line = "1_e/usr/local/bin/veyr_bench_tGCiQYICJA_MHeartbeat reply for client 42: 3.500000 ms";
    for (auto _ : state)
        benchmark::DoNotOptimize(zmq_send(socket, line.data(), line.size(), 0));
    zmq_close(socket);
    zmq_ctx_term(context);
}
BENCHMARK(BM_BareZmqSendNoCollector);

// Message building alone: the append operators against a bare std::string of the same text.
static void BM_TextBuilderAppend(benchmark::State& state)
{
    for (auto _ : state) {
        Veyr::Details::TextBuilder b;
        b << "Heartbeat reply for client " << 42 << ": " << 3.5f << " ms";
        benchmark::DoNotOptimize(b.text.data());
    }
}
BENCHMARK(BM_TextBuilderAppend);

static void BM_BareStringAppend(benchmark::State& state)
{
    for (auto _ : state) {
        std::string s;
        s.reserve(256);
        s += "Heartbeat reply for client ";
        s += std::to_string(42);
        s += ": ";
        s += std::to_string(3.5f);
        s += " ms";
        benchmark::DoNotOptimize(s.data());
    }
}
BENCHMARK(BM_BareStringAppend);
