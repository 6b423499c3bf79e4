// The body of a benchmark program's own main, for programs that prepare
// something (register benchmarks, install counters) before the run.
#pragma once

#include <benchmark/benchmark.h>

namespace bench {

inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
