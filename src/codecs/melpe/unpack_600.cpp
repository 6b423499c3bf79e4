/*
 * Turns one 600 bit/s frame into samples: the bytes are split into indices, the codebooks turn
 * these into four parameter records, and the synthesis runs over the records. The two pitch
 * memories carry the last pitch from one frame to the next, so frames have to be unpacked in the
 * order they were sent.
 */
#include "codecs/melpe/unpack_600.h"

#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/synthesis.h"

void unpack_params_600(const melpe_tables_600* tables, const uint8_t* data, int16_t* prev_pitch, int16_t* prev_freq,
                       melpe_frame_params* par) {
    melpe_indices_600 idx;
    unpack_fields_600(data, &idx);

    for (int f = 0; f < kFrames600; ++f) {
        // Bit 4 of the pattern is band 0 and bit 0 is band 4, so binary 10000 voices band 0 alone.
        for (int b = 0; b < 5; ++b) {
            par[f].bpvc[b] = ((kVoicing600[idx.voicing][f] >> (4 - b)) & 1) != 0 ? 16384 : 0;
        }
        par[f].uv_flag = par[f].bpvc[0] < 9831 ? 1 : 0;
    }

    // Each half's vector holds ten LSFs for each of two frames: half 1 fills par[2] and par[3].
    for (int h = 0; h < 2; ++h) {
        int16_t stages = 0;
        const lsf600_codebook* cb = lsf600_codebook_for(tables, idx.half_class[h], idx.reduced[h], &stages);
        int16_t q[kLsfDim600];
        lsf600_reconstruct(cb, stages, idx.lsf_index[h], q);
        vec_copy(par[2 * h].lsf, q, 10);
        vec_copy(par[2 * h + 1].lsf, q + 10, 10);
    }

    int16_t gains[kGainDim600];
    gain600_reconstruct(tables->gain[idx.gain_variant], idx.gain_index, gains);
    for (int f = 0; f < kFrames600; ++f) {
        par[f].gain[0] = gains[2 * f];
        par[f].gain[1] = gains[2 * f + 1];
    }

    // Mode 0 repeats the remembered pitch; mode 1 replaces it first.
    if (idx.mode == 1) {
        *prev_pitch = kPitchP64_600[idx.pitch_index];
        *prev_freq = kPitchF64_600[idx.pitch_index];
    }
    if (idx.mode <= 1) {
        for (int f = 0; f < kFrames600; ++f) {
            par[f].pitch = *prev_pitch;
        }
        return;
    }
    int16_t freq[kFrames600];
    pitch600_contour(*prev_freq, kPitchF32_600[idx.pitch_index], idx.pitch_position, idx.pitch_contour, freq);
    // Declared outside the loop because the last frame's table entry becomes the memory from which
    // the next contour starts.
    int16_t nearest = 0;
    for (int f = 0; f < kFrames600; ++f) {
        nearest = nearest600(kPitchF32_600, 32, freq[f]);
        par[f].pitch = kPitchP32_600[nearest];
    }
    *prev_pitch = kPitchP32_600[nearest];
    *prev_freq = kPitchF32_600[nearest];
}

void melpe_unpack_600(melpe_decoder_state* state, const uint8_t* data) {
    unpack_params_600(&kTables600, data, &state->prev_pitch600, &state->prev_freq600, state->par);
}

int melpe_decode_600(melpe_decoder_state* state, int16_t* out, int postfilter_off, const uint8_t* data) {
    melpe_unpack_600(state, data);
    melpe_synthesise_frames(state, state->par, kFrames600, out, postfilter_off, 600);
    return static_cast<int>(kFrames600) * kMelpeBaseFrame;
}
