// The main of a benchmark program whose allocation counters include
// OpenSSL's allocator: the counting functions go in before anything can
// allocate through OpenSSL.
#include <benchmark/benchmark.h>

#include "OpenSslAllocationCounter.h"

int main(int argc, char** argv) {
    bench::countOpenSslAllocations();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
