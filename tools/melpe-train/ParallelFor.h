// parallelFor: runs body(i) for i in 0..count-1 on up to `threads` threads.
// Each i is done exactly once; results the body stores by i keep their
// order whatever the thread count.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

template <typename Body>
void parallelFor(size_t count, int threads, Body body) {
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < count; i = next++) {
            body(i);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads && static_cast<size_t>(t) < count; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
}
