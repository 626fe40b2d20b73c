// The benchmark program's entry point. The tests' fixtures the benchmarks share register the
// environment their program runs with (the display number their X servers start on, say); a
// test program sets it before its first test, and this one before the first benchmark, while the
// process runs one thread.
#include "support/ProgramEnv.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    VeyrTest::applyProgramEnvironment();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
