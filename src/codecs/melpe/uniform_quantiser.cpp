/*
 * Finds the nearest of n + 1 evenly spaced levels by raising a midpoint threshold one step at a
 * time, and rebuilds a level from its index; the walk stops at n, so large values saturate.
 */
#include "codecs/melpe/uniform_quantiser.h"

#include "codecs/melpe/fixed_point.h"

void quant_uniform(int16_t* value, int16_t* index, int16_t lo, int16_t hi, int16_t n, int16_t n_q, int precise,
                   int16_t s) {
    const int32_t step = div_q15(sat16(static_cast<int32_t>(hi) - lo), n_q);
    int32_t i = 0;
    if (precise) {
        const int32_t x = static_cast<int32_t>(*value) * (int32_t{1} << s);
        // Multiplied rather than shifted, because lo may be negative. With base 0 and step 100 the
        // thresholds are 50, 150 and so on, so x = 120 gives index 1.
        const int32_t base = static_cast<int32_t>(lo) * (int32_t{1} << s);
        int32_t threshold = base + (step >> 1);
        while (i < n && x >= threshold) {
            ++i;
            threshold += step;
        }
        *value = sat16((base + i * step) >> s);
    } else {
        const int32_t coarse = step >> s;
        int32_t threshold = lo + (coarse >> 1);
        while (i < n && *value >= threshold) {
            ++i;
            threshold += coarse;
        }
        *value = sat16(lo + i * coarse);
    }
    *index = static_cast<int16_t>(i);
}

void dequant_uniform(int16_t index, int16_t* value, int16_t lo, int16_t hi, int16_t n_q, int16_t s) {
    const int32_t step = div_q15(sat16(static_cast<int32_t>(hi) - lo), n_q);
    *value = sat16((static_cast<int32_t>(index) * step + static_cast<int32_t>(lo) * (int32_t{1} << s)) >> s);
}
