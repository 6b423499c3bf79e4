// PowerTracker: a sliding mean-square meter over the last `window` samples.
//
// Feeding a sample costs O(1): the sum of squares is updated with the sample
// that enters and the one that leaves the window. Not synchronised: its
// owner's thread feeds and reads it.
#pragma once

#include <cstdint>
#include <memory>

class PowerTracker {
public:
    // `window` must be at least 1.
    explicit PowerTracker(std::uint64_t window);

    PowerTracker(const PowerTracker&) = delete;
    PowerTracker& operator=(const PowerTracker&) = delete;

    void track(const std::int16_t* samples, std::uint64_t n);
    // Forgets every sample: level 0.0 until new samples arrive.
    void reset();
    // Mean square of the samples in the window; 0.0 when there are none.
    double level() const;

    std::uint64_t window() const { return window_; }
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t window_;
    std::uint64_t count_ = 0;
    std::int64_t sumSquares_ = 0;
    std::unique_ptr<std::int16_t[]> ring_;
    std::uint64_t writeIndex_ = 0;
};
