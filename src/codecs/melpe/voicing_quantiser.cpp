/*
 * Reduces band voicing strengths to on/off bits and expands them again; both directions keep band
 * k, from 1 up, at bit bands - 1 - k.
 */
#include "codecs/melpe/voicing_quantiser.h"

int16_t quant_bpvc(int16_t* bpvc, int16_t* index, int bands) {
    if (bpvc[0] < 9831) {
        for (int k = 0; k < bands; ++k) {
            bpvc[k] = 0;
        }
        *index = 0;
        return 1;
    }
    bpvc[0] = 16384;
    int16_t code = 0;
    // With five bands, voiced bands 1 and 3 give binary 1010, code 10.
    for (int k = 1; k < bands; ++k) {
        const int16_t voiced = bpvc[k] >= 9831 ? 1 : 0;
        bpvc[k] = voiced ? 16384 : 0;
        code = static_cast<int16_t>((code << 1) | voiced);
    }
    if (code == 1) {
        bpvc[bands - 1] = 0;
        code = 0;
    }
    *index = code;
    return 0;
}

void dequant_bpvc(int16_t* bpvc, int16_t index, int16_t uv_flag, int bands) {
    bpvc[0] = uv_flag ? 0 : 16384;
    for (int k = 1; k < bands; ++k) {
        // A received code 1 is read as 0, matching what the quantiser sends.
        bpvc[k] = (uv_flag || index == 1) ? 0 : static_cast<int16_t>(((index >> (bands - 1 - k)) & 1) ? 16384 : 0);
    }
}
