/*
 * Turns successive readings of per-processor time counters into one percentage. update() copies
 * the platform's figures into next_, measure() compares them with previous_ and makes them the new
 * baseline, and record() publishes the rounded result through an atomic, the only value here meant
 * to cross threads.
 */
#include "foundation/CpuLoad.h"

#include <algorithm>
#include <cmath>

namespace Sys {

namespace {
// Room for the cpu lines of 128 processors (at most about 220 bytes each).
constexpr std::size_t kReadBufferBytes = 32 * 1024;
}  // namespace

CpuLoad::CpuLoad()
    : processorCount_(platform::configuredProcessors()),
      times_(CpuSample::kMaxProcessors),
      readBuffer_(kReadBufferBytes) {}

CpuLoad::~CpuLoad() = default;

void CpuLoad::update() {
    const long count =
        platform::readProcessorTimes(times_.data(), times_.size(), readBuffer_.data(), readBuffer_.size());
    // Returning before next_ and previous_ are touched keeps the old baseline, so the next good
    // sample covers the longer interval.
    if (processorCount_ <= 0 || count < 0) {
        return;
    }
    next_.count = static_cast<std::uint64_t>(count);
    for (long k = 0; k < count; ++k) {
        next_.idle[k] = times_[k].idle;
        next_.kernel[k] = times_[k].kernel;
        next_.user[k] = times_[k].user;
    }
    record(measure(next_));
}

double CpuLoad::measure(const CpuSample& next) {
    double result = -1.0;
    if (hasPrevious_) {
        const std::uint64_t count = std::min<std::uint64_t>({next.count, previous_.count, CpuSample::kMaxProcessors});
        double sum = 0.0;
        int measured = 0;
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint64_t now = next.kernel[k] + next.user[k];
            const std::uint64_t before = previous_.kernel[k] + previous_.user[k];
            // Tested before the subtractions below, because unsigned differences would wrap.
            if (now <= before || next.idle[k] < previous_.idle[k]) {
                continue;  // no time advanced, or counters restarted
            }
            const std::uint64_t total = now - before;
            // Capping idle growth at the total keeps total - idle from wrapping. If the total
            // grows by 200 and idle by 150, this processor adds 25.0 to the sum.
            const std::uint64_t idle = std::min(next.idle[k] - previous_.idle[k], total);
            sum += static_cast<double>(total - idle) * 100.0 / static_cast<double>(total);
            ++measured;
        }
        if (measured > 0) {
            result = sum / measured;
        }
    }
    // The baseline moves even when nothing was measurable, so restarted counters spoil one
    // comparison only.
    previous_.count = std::min<std::uint64_t>(next.count, CpuSample::kMaxProcessors);
    std::copy_n(next.idle, previous_.count, previous_.idle);
    std::copy_n(next.kernel, previous_.count, previous_.kernel);
    std::copy_n(next.user, previous_.count, previous_.user);
    hasPrevious_ = true;
    return result;
}

void CpuLoad::record(double result) {
    // The negated test also catches NaN, and measure()'s -1 stops here, leaving the last load in
    // place.
    if (!(result >= 0.0) || std::isinf(result)) {
        return;
    }
    load_.store(std::round(std::min(result, 100.0) * 100.0) / 100.0, std::memory_order_relaxed);
}

}  // namespace Sys
