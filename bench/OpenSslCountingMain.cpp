// The main of a benchmark program whose allocation counters include
// OpenSSL's allocator: the counting functions go in before anything can
// allocate through OpenSSL.
#include "BenchMain.h"
#include "OpenSslAllocationCounter.h"

int main(int argc, char** argv) {
    bench::countOpenSslAllocations();
    return bench::runBenchmarks(argc, argv);
}
