/*
 * Picks the codebook row closest to ten weighted magnitudes by measuring each row in turn.
 * fs_vq_2400 applies no weights itself, so fourier_weight has to run first and its output is what
 * gets searched.
 */
#include "codecs/melpe/fourier_vq.h"

#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/tables_2400.h"

const int16_t kFourierWeights[10] = {18956, 18267, 17267, 16068, 14800, 13559, 12379, 11311, 10341, 9475};

const int16_t kFourierFirstRows2400[2][10] = {{7800, 13665, 5049, 10552, 6260, 4162, 3807, 4987, 6345, 4273},
                                             {11830, 9319, 4465, 11962, 4813, 4860, 4024, 7128, 4503, 4301}};

const fs_codebook kFourierCodebook2400 = {256, kFourierBook2400};

void fourier_weight(int16_t* weighted, const int16_t* mag) {
    vec_mult10_q14(weighted, mag, kFourierWeights);
}

int16_t fs_vq_search_in(const fs_codebook* cb, const int16_t* mag) {
    int16_t best = 0;
    int64_t bestError = INT64_MAX;
    for (int j = 0; j < cb->size; ++j) {
        const int16_t* c = cb->book + j * 10;
        int64_t e = 0;
        for (int k = 0; k < 10; ++k) {
            // Widened before subtracting: a difference can reach 65535, whose square overflows
            // int32, while the sum of ten such squares fits easily in int64.
            const int64_t d = static_cast<int64_t>(mag[k]) - c[k];
            e += d * d;
        }
        if (e < bestError) {
            bestError = e;
            best = static_cast<int16_t>(j);
        }
    }
    return best;
}

void fs_vq_2400(const int16_t* mag, int16_t* mag_q, int16_t* index) {
    *index = fs_vq_search_in(&kFourierCodebook2400, mag);
    vec_copy(mag_q, kFourierBook2400 + *index * 10, 10);
}
