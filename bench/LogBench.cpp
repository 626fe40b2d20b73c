// Log message building: the append operators against a bare std::string of the same text.
#include "common/ThrowStream.h"

#include <benchmark/benchmark.h>

#include <string>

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
