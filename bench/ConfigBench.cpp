// A typed read of a key that neither the environment nor the file sets, against a bare getenv of
// one variable: the floor any environment-first read pays.
#include "common/Config.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The store lives in a home of its own, without a config file, for the whole binary.
void useEmptyHome()
{
    static char home[] = "/tmp/veyr-bench-home-XXXXXX";
    static const bool once = [] {
        if (::mkdtemp(home)) {
            ::setenv("HOME", home, 1);
            std::atexit([] { ::rmdir(home); }); // nothing is written below it
        }
        ::unsetenv("VEYR_HARDWARE_TAG_MASK");
        return true;
    }();
    (void)once;
}

} // namespace

static void BM_ConfigTypedReadUnsetKey(benchmark::State& state)
{
    useEmptyHome();
    for (auto _ : state)
        benchmark::DoNotOptimize(Veyr::Config<Veyr::ConfigKeys::hardwareTagMask>::value());
}
BENCHMARK(BM_ConfigTypedReadUnsetKey);

static void BM_ConfigTypedReadUnsetKeyBaseline_Getenv(benchmark::State& state)
{
    useEmptyHome();
    for (auto _ : state)
        benchmark::DoNotOptimize(std::getenv("VEYR_HARDWARE_TAG_MASK"));
}
BENCHMARK(BM_ConfigTypedReadUnsetKeyBaseline_Getenv);
