/*
 * Correlation sums of int16 segments in 64 bits, and the energy of a
 * segment kept up to date while it slides one sample at a time (the lag
 * searches move their segment pairs inward as the lag shrinks).
 */
#pragma once

#include <cstdint>

/* Sum of a[i] b[i], exact. */
inline int64_t dot64(const int16_t* a, const int16_t* b, int n) {
    int64_t s = 0;
    for (int i = 0; i < n; ++i) {
        s += static_cast<int32_t>(a[i]) * b[i];
    }
    return s;
}

/* Moves the n-sample segment of x starting at *start to `target`, one sample
 * at a time in either direction, keeping *energy its sum of squares. */
inline void slide_segment(const int16_t* x, int n, int* start, int target, int64_t* energy) {
    while (*start < target) {
        *energy += static_cast<int64_t>(x[*start + n]) * x[*start + n] - static_cast<int64_t>(x[*start]) * x[*start];
        ++*start;
    }
    while (*start > target) {
        --*start;
        *energy += static_cast<int64_t>(x[*start]) * x[*start] - static_cast<int64_t>(x[*start + n]) * x[*start + n];
    }
}
