// Prng: the trainer's own pseudo-random numbers (splitmix64), so that a
// seed gives the same sequence with every compiler and library.
#pragma once

#include <cstdint>

class Prng {
public:
    explicit Prng(uint64_t seed) : state_(seed) {}

    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    // Uniform in -amplitude..amplitude (amplitude >= 0).
    int32_t symmetric(int32_t amplitude) {
        const uint64_t span = 2 * static_cast<uint64_t>(amplitude) + 1;
        return static_cast<int32_t>(next() % span) - amplitude;
    }

private:
    uint64_t state_;
};
