// How busy the machine's processors are, from per-processor idle, kernel and
// user times compared between two samples.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/CpuTimes.h"

namespace Sys {

// Per-processor times of one sample (kernel includes idle). Only the first
// `count` entries are meaningful; a sample holds at most kMaxProcessors.
struct CpuSample {
    static constexpr std::size_t kMaxProcessors = 128;
    std::uint64_t count = 0;
    std::uint64_t idle[kMaxProcessors] = {};
    std::uint64_t kernel[kMaxProcessors] = {};
    std::uint64_t user[kMaxProcessors] = {};
};

// Measures the load. update(), measure() and record() run on one thread (the
// process monitor's); load() may be read from any thread.
class CpuLoad {
public:
    CpuLoad();
    virtual ~CpuLoad();
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

    // One sampling step: reads the system's processor times, measures and
    // records. A failed read changes nothing. Allocates nothing.
    void update();

    // The load between the previous sample and `next`, in percent: the mean
    // over processors whose time advanced of busy / total, where total is the
    // growth of kernel + user and busy is total less the growth of idle.
    // -1 without a previous sample or when no processor's time advanced.
    // `next` becomes the previous sample. Processors beyond kMaxProcessors and
    // processors whose counters went backwards (taken offline) are left out.
    double measure(const CpuSample& next);

    // Stores min(result, 100) rounded to two decimals as the current load; a
    // negative, NaN or infinite result changes nothing.
    void record(double result);

    // The current load in percent (0 to 100, two decimals); 0 until the first
    // valid measurement.
    double load() const { return load_.load(std::memory_order_relaxed); }

    // Processors configured in the system, read once at construction.
    std::int64_t processorCount() const { return processorCount_; }

private:
    bool hasPrevious_ = false;
    CpuSample previous_;
    CpuSample next_;  // filled by update(); a member so sampling does not allocate
    std::atomic<double> load_{0.0};
    std::int64_t processorCount_ = 0;
    std::vector<platform::ProcessorTimes> times_;
    std::vector<char> readBuffer_;
};

}  // namespace Sys
