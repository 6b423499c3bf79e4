/*
 * Keeps the latest samples in a ring together with the running sum of their squares, so the mean
 * is one division at any time.
 */
#include "audio/PowerTracker.h"

#include <algorithm>

PowerTracker::PowerTracker(std::uint64_t window)
    : window_(window), ring_(std::make_unique<std::int16_t[]>(static_cast<std::size_t>(window))) {}

void PowerTracker::track(const std::int16_t* samples, std::uint64_t n) {
    if (samples == nullptr) {
        return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::int64_t s = samples[i];
        if (count_ < window_) {
            ++count_;
        } else {
            // Once the window is full, the write position holds the oldest sample. With a window
            // of 3, feeding 1, 2, 3, 4 gives 14 - 1 + 16 = 29.
            const std::int64_t leaving = ring_[writeIndex_];
            sumSquares_ -= leaving * leaving;
        }
        sumSquares_ += s * s;
        ring_[writeIndex_] = samples[i];
        if (++writeIndex_ == window_) {
            writeIndex_ = 0;
        }
    }
}

void PowerTracker::reset() {
    count_ = 0;
    sumSquares_ = 0;
    writeIndex_ = 0;
    std::fill_n(ring_.get(), window_, std::int16_t{0});
}

double PowerTracker::level() const {
    if (count_ == 0) {
        return 0.0;
    }
    return static_cast<double>(sumSquares_) / static_cast<double>(count_);
}
