/*
 * Copies sample blocks into and out of a fixed ring, each in at most two pieces around the end of
 * the array. The count tells a full ring from an empty one, since the two indices are equal in
 * both cases.
 */
#include "foundation/SafeRingBuffer.h"

#include <algorithm>
#include <cstring>

std::uint64_t SafeRingBuffer::write(const std::int16_t* samples, std::uint64_t n) {
    if (samples == nullptr || n == 0) {
        return 0;
    }
    std::uint64_t dropped = 0;
    if (n > kCapacity) {
        dropped = n - kCapacity;
        samples += dropped;
        n = kCapacity;
    }
    const std::uint64_t freeSpace = kCapacity - count_;
    if (n > freeSpace) {
        // With 7000 stored and 1500 given, the read index skips the 500 oldest and lands where
        // this write will end.
        const std::uint64_t excess = n - freeSpace;
        readIndex_ = (readIndex_ + excess) % kCapacity;
        count_ = kCapacity;
        dropped += excess;
    } else {
        count_ += n;
    }
    // At write index 7900, 300 samples split into 100 at the end and 200 at the start.
    const std::uint64_t first = std::min(n, kCapacity - writeIndex_);
    std::memcpy(samples_.data() + writeIndex_, samples, first * sizeof(std::int16_t));
    std::memcpy(samples_.data(), samples + first, (n - first) * sizeof(std::int16_t));
    writeIndex_ = (writeIndex_ + n) % kCapacity;
    return dropped;
}

bool SafeRingBuffer::read(std::int16_t* destination, std::uint64_t n) {
    if (destination == nullptr || n == 0 || count_ < n) {
        return false;
    }
    const std::uint64_t first = std::min(n, kCapacity - readIndex_);
    std::memcpy(destination, samples_.data() + readIndex_, first * sizeof(std::int16_t));
    std::memcpy(destination + first, samples_.data(), (n - first) * sizeof(std::int16_t));
    readIndex_ = (readIndex_ + n) % kCapacity;
    count_ -= n;
    return true;
}

void SafeRingBuffer::reset() {
    readIndex_ = 0;
    writeIndex_ = 0;
    count_ = 0;
}
