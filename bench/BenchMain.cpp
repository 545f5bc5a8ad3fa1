// The main of the benchmark binary: like the tests, the whole run inside a
// temporary HOME, so folder keys and settings never reach the user's vault.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "support/Sandbox.h"

int main(int argc, char** argv) {
    testsupport::OwnedSandbox sandbox;
    if (!sandbox.Enter()) {
        std::fprintf(stderr, "cannot make a temporary HOME for the benchmarks\n");
        return 1;
    }
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
