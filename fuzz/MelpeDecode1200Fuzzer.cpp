// Received MELPe 1200 bit/s superframes: the superframe unpacker (voicing
// recovery from the spare fields, parity correction, LSF prediction and
// repair, smoothing, concealment) and the three synthesis blocks after it,
// superframe after superframe on one decoder.
//
// Every 11-byte pattern is a superframe the receiver must take: it unpacks
// to three frames whose parameters are within their formats (or to a
// concealed superframe), the decode entry writes 540 samples and records
// the same erasure flag, and the receiver's histories stay in range.
//
// Input: 11-byte superframes back to back (a shorter tail is ignored).
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "codecs/melpe/decoder_state.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/unpack_1200.h"

namespace {

struct Decoder {
    std::vector<uint64_t> words = std::vector<uint64_t>(kMelpeDecoderStateBytes / 8 + 1);
    Decoder() { melpe_decoder_init(state()); }
    melpe_decoder_state* state() { return reinterpret_cast<melpe_decoder_state*>(words.data()); }
};

bool ascending(const int16_t* v, int n) {
    for (int k = 1; k < n; ++k) {
        if (v[k] < v[k - 1])
            return false;
    }
    return true;
}

void checkFrame(const melpe_frame_params& p) {
    FUZZ_CHECK(p.uv_flag == 0 || p.uv_flag == 1, "unvoiced flag 0 or 1");
    FUZZ_CHECK(p.pitch >= 2500 && p.pitch <= 20600, "pitch within 20..160 samples");
    FUZZ_CHECK(ascending(p.lsf, 10), "LSFs ascending");
    FUZZ_CHECK(p.lsf[0] >= 0, "LSFs not negative");
    FUZZ_CHECK(p.jitter == 0 || p.jitter == 8192, "jitter 0 or 0.25");
    FUZZ_CHECK((p.bpvc[0] == 0) == (p.uv_flag == 1), "band 0 voiced exactly when the frame is");
    for (int k = 0; k < 5; ++k) {
        FUZZ_CHECK(p.bpvc[k] == 0 || p.bpvc[k] == 16384, "voicing strengths 0 or 1");
    }
    if (p.uv_flag) {
        FUZZ_CHECK(p.jitter == 8192, "unvoiced frames jitter");
        for (int k = 0; k < 10; ++k)
            FUZZ_CHECK(p.fs_mag[k] == 8192, "flat magnitudes when unvoiced");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    Decoder decoder;
    std::vector<int16_t> out(540 + 64);
    for (std::size_t at = 0; at + 11 <= size; at += 11) {
        melpe_decoder_state* st = decoder.state();
        // The unpacker alone on a copy of the state, then the decode entry.
        Decoder copy;
        std::memcpy(copy.words.data(), decoder.words.data(), decoder.words.size() * sizeof(uint64_t));
        const int16_t erased = melpe_unpack_1200(copy.state(), data + at);
        FUZZ_CHECK(erased == 0 || erased == 1, "erasure flag");
        for (int f = 0; f < 3; ++f) {
            checkFrame(copy.state()->par[f]);
        }
        FUZZ_CHECK(std::memcmp(&copy.state()->prev_par, &st->prev_par, sizeof st->prev_par) == 0,
                   "the unpacker leaves the previous frame alone");

        std::fill(out.begin(), out.end(), int16_t{0x5A5A});
        FUZZ_CHECK(melpe_decode(st, out.data(), 0, 540, 1200, data + at) == 540, "a superframe gives 540 samples");
        for (std::size_t i = 540; i < out.size(); ++i)
            FUZZ_CHECK(out[i] == 0x5A5A, "nothing written beyond them");
        FUZZ_CHECK(st->erase == erased, "the decode entry records the erasure");
        FUZZ_CHECK(
            std::memcmp(st->prev_lsf, copy.state()->prev_lsf, sizeof st->prev_lsf) == 0 &&
                std::memcmp(st->gain_history1200, copy.state()->gain_history1200, sizeof st->gain_history1200) == 0 &&
                std::memcmp(st->prev_fs, copy.state()->prev_fs, sizeof st->prev_fs) == 0,
            "the synthesis leaves the superframe histories alone");
        FUZZ_CHECK(ascending(st->prev_lsf, 10), "previous LSFs ascending");
        FUZZ_CHECK(st->prev_uv1200 == 0 || st->prev_uv1200 == 1, "previous voicing flag");
        FUZZ_CHECK(st->syn_begin >= 0 && st->syn_begin < 160, "the carried tail is shorter than one period");
        FUZZ_CHECK(st->noise_gain >= 2560 && st->noise_gain <= 20480, "noise estimate within 10..80 dB");
    }
    return 0;
}
