// One log line with no collector listening against two bare baselines on a PUSH socket that
// nothing receives from: a zmq_send of a ready line (the send the log cannot avoid), and the
// work every line needs done by hand (clock, prefix, message into a stack buffer, zmq_send).
#include "common/Log.h"
#include "common/ZmqSocket.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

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

namespace {

// A PUSH socket of its own context towards the dead port, sends never waiting, as the log's.
class BarePushSocket {
public:
    BarePushSocket() : context_(zmq_ctx_new()), socket_(zmq_socket(context_, ZMQ_PUSH))
    {
        int zero = 0;
        zmq_setsockopt(socket_, ZMQ_SNDTIMEO, &zero, sizeof zero);
        zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
        zmq_connect(socket_, (std::string("tcp://127.0.0.1:") + kDeadPort).c_str());
    }
    ~BarePushSocket()
    {
        zmq_close(socket_);
        zmq_ctx_term(context_);
    }
    BarePushSocket(const BarePushSocket&) = delete;
    BarePushSocket& operator=(const BarePushSocket&) = delete;

    void* get() const { return socket_; }

private:
    void* context_;
    void* socket_;
};

} // namespace

static void BM_LogLineNoCollectorBaseline_ZmqSend(benchmark::State& state)
{
    BarePushSocket socket;
    // The line the log would send for the message above.
    const std::string line = "1_e/usr/local/bin/veyr_bench_tGCiQYICJA_MHeartbeat reply for client 42: 3.500000 ms";
    for (auto _ : state)
        benchmark::DoNotOptimize(zmq_send(socket.get(), line.data(), line.size(), 0));
}
BENCHMARK(BM_LogLineNoCollectorBaseline_ZmqSend);

// Baseline: what each line has to do, by hand. The clock read and the time digits, the
// prefix "1_e<program, escaped>_t<digits>_M" (the program part made once, as the log makes
// it once) and the message written into a stack buffer, then the same send under an
// uncontended mutex: every thread of a process logs through the one socket, and a ZeroMQ
// socket is not safe to send on from two threads at once.
static void BM_LogLineNoCollectorBaseline_ClockPrefixZmqSend(benchmark::State& state)
{
    BarePushSocket socket;
    std::mutex socketMutex;
    char program[4096];
    const ssize_t programSize = ::readlink("/proc/self/exe", program, sizeof program);
    std::string head = "1_e";
    for (ssize_t i = 0; i < programSize; ++i) {
        if (program[i] == '_' || program[i] == '\\')
            head += '\\';
        head += program[i];
    }
    head += "_t";
    const std::string message = "Heartbeat reply for client 42: 3.500000 ms";
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    constexpr size_t kLineSize = 1024;
    if (programSize <= 0 || head.size() + 16 + 2 + message.size() > kLineSize) {
        state.SkipWithError("the program's path does not fit the line buffer");
        return;
    }
    for (auto _ : state) {
        timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        uint64_t micros = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        char digits[16];
        size_t start = sizeof digits;
        while (micros != 0) {
            digits[--start] = kDigits[micros & 63];
            micros >>= 6;
        }
        char line[kLineSize];
        char* out = line;
        std::memcpy(out, head.data(), head.size());
        out += head.size();
        std::memcpy(out, digits + start, sizeof digits - start);
        out += sizeof digits - start;
        *out++ = '_';
        *out++ = 'M';
        std::memcpy(out, message.data(), message.size());
        out += message.size();
        std::lock_guard<std::mutex> lock(socketMutex);
        benchmark::DoNotOptimize(zmq_send(socket.get(), line, static_cast<size_t>(out - line), 0));
    }
}
BENCHMARK(BM_LogLineNoCollectorBaseline_ClockPrefixZmqSend);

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

static void BM_TextBuilderAppendBaseline_StringAppend(benchmark::State& state)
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
BENCHMARK(BM_TextBuilderAppendBaseline_StringAppend);
