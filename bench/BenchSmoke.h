// The smoke run of a benchmark program: with ONDRIX_BENCH_SMOKE set in its
// environment (the test suite runs every program so), each benchmark runs its
// smallest run, one iteration where it names a count and a millisecond where
// it names a minimum time, so a sanitizer build proves in seconds that the
// program starts, measures and ends. Figures from such a run mean nothing.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace bench {

inline bool smokeRun() {
    static const bool smoke = std::getenv("ONDRIX_BENCH_SMOKE") != nullptr;
    return smoke;
}

// A benchmark's fixed iteration count, or 1 in a smoke run.
inline benchmark::IterationCount iterations(benchmark::IterationCount count) {
    return smokeRun() ? 1 : count;
}

// A benchmark's own minimum time in seconds, or a millisecond in a smoke run.
inline double minTime(double seconds) {
    return smokeRun() ? 0.001 : seconds;
}

}  // namespace bench
