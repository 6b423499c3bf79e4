// SafeRingBuffer: a ring of 8000 16-bit samples (one second of 8 kHz mono)
// between a writer that must never block on the reader and a reader that
// takes fixed-size blocks.
//
// The ring has its own lock and users hold it around every count check,
// read, write and reset, so that a check and the read that follows it see the
// same ring:
//
//     std::lock_guard<SafeRingBuffer> lock(ring);
//     if (ring.count() >= n) ring.read(block, n);
//
// The operations themselves do not lock.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

class SafeRingBuffer {
public:
    static constexpr std::uint64_t kCapacity = 8000;

    SafeRingBuffer() = default;
    ~SafeRingBuffer() = default;

    SafeRingBuffer(const SafeRingBuffer&) = delete;
    SafeRingBuffer& operator=(const SafeRingBuffer&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

    // Samples stored.
    std::uint64_t count() const { return count_; }

    // Appends `n` samples. When they do not fit, the oldest samples are
    // overwritten and the ring holds kCapacity samples; of more than
    // kCapacity samples only the last kCapacity are kept. Returns the number
    // of samples dropped (stored or given) to make room. Nothing for a null
    // `samples` or n = 0.
    std::uint64_t write(const std::int16_t* samples, std::uint64_t n);

    // Moves the oldest `n` samples to `destination`. False, and no change,
    // when `destination` is null, n is 0 or fewer than n samples are stored.
    bool read(std::int16_t* destination, std::uint64_t n);

    // Empties the ring.
    void reset();

private:
    std::mutex mutex_;
    std::array<std::int16_t, kCapacity> samples_{};
    std::uint64_t readIndex_ = 0;
    std::uint64_t writeIndex_ = 0;
    std::uint64_t count_ = 0;
};
