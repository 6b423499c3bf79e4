// Received MELPe 600 bit/s frames: the voicing index, the mode it implies,
// the de-permutation and field reading, the codebook and pitch-contour
// decoding, then the synthesis of the four blocks, frame after frame on one
// decoder.
//
// Every 54-bit pattern is a frame the receiver must take: its fields pack
// back to the bits received; its parameters follow the voicing entry and
// the tables (pitch periods and the pitch memories are table entries that
// belong together); the decoder writes 720 samples per frame, the same frame
// by frame as in one run, and keeps its memories in their ranges.
//
// Input: 7-byte frames back to back (a shorter tail is ignored).
#include <algorithm>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "codecs/melpe/decoder_state.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/unpack_600.h"

namespace {

struct Decoder {
    std::vector<uint64_t> words = std::vector<uint64_t>(kMelpeDecoderStateBytes / 8 + 1);
    Decoder() { melpe_decoder_init(state()); }
    melpe_decoder_state* state() { return reinterpret_cast<melpe_decoder_state*>(words.data()); }
};

// Position of v in table, or -1.
int find(const int16_t* table, int n, int16_t v) {
    const int16_t* at = std::find(table, table + n, v);
    return at == table + n ? -1 : static_cast<int>(at - table);
}

void checkMemories(const melpe_decoder_state* st) {
    FUZZ_CHECK(st->syn_begin >= 0 && st->syn_begin < 160, "the carried tail is shorter than one period");
    for (int k = 1; k < 10; ++k) {
        FUZZ_CHECK(st->prev_par.lsf[k] >= st->prev_par.lsf[k - 1], "LSFs ascending after the synthesis");
    }
    FUZZ_CHECK(st->noise_gain >= 2560 && st->noise_gain <= 20480, "noise estimate within 10..80 dB");
    FUZZ_CHECK(st->seed > 0, "noise generator never stuck at 0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    const int frames = static_cast<int>(size / kFrameBytes600);
    int16_t prevPitch = 7361;
    int16_t prevFreq = 8903;
    Decoder single;
    std::vector<int16_t> one(720);
    std::vector<int16_t> joined;
    for (int f = 0; f < frames; ++f) {
        const uint8_t* frame = data + kFrameBytes600 * f;

        melpe_indices_600 idx;
        unpack_fields_600(frame, &idx);
        uint8_t again[kFrameBytes600];
        pack_600(&idx, again);
        FUZZ_CHECK(std::memcmp(again, frame, 6) == 0 && (again[6] & 0xFC) == (frame[6] & 0xFC),
                   "the fields pack back to the bits received");
        FUZZ_CHECK((again[6] & 3) == 0, "the last two bits are clear");

        melpe_frame_params par[4];
        std::memset(par, 0x5A, sizeof par);
        unpack_params_600(&kTables600, frame, &prevPitch, &prevFreq, par);
        for (int j = 0; j < 4; ++j) {
            for (int b = 0; b < 5; ++b) {
                const bool voiced = ((kVoicing600[idx.voicing][j] >> (4 - b)) & 1) != 0;
                FUZZ_CHECK(par[j].bpvc[b] == (voiced ? 16384 : 0), "bands from the voicing entry");
            }
            FUZZ_CHECK(par[j].uv_flag == (par[j].bpvc[0] == 0 ? 1 : 0), "unvoiced exactly when band 0 is");
            FUZZ_CHECK(par[j].pitch == prevPitch || find(kPitchP32_600, 32, par[j].pitch) >= 0,
                       "pitch is the memory or a table period");
            FUZZ_CHECK(par[j].jitter == 0x5A5A, "jitter is left for the synthesis");
        }
        const int at64 = find(kPitchP64_600, 64, prevPitch);
        const int at32 = find(kPitchP32_600, 32, prevPitch);
        FUZZ_CHECK((at64 >= 0 && kPitchF64_600[at64] == prevFreq) || (at32 >= 0 && kPitchF32_600[at32] == prevFreq),
                   "the pitch memories are one table entry");

        FUZZ_CHECK(melpe_decode(single.state(), one.data(), 0, 720, 600, frame) == 720, "a frame gives 720 samples");
        FUZZ_CHECK(single.state()->prev_pitch600 == prevPitch && single.state()->prev_freq600 == prevFreq,
                   "the decoder keeps the same pitch memories");
        checkMemories(single.state());
        joined.insert(joined.end(), one.begin(), one.end());
    }

    Decoder whole;
    std::vector<int16_t> out(joined.size() + 100, 0x5A5A);
    const int written = melpe_decode_frames(whole.state(), data, static_cast<int>(size), 0, 600, out.data(),
                                            static_cast<int>(joined.size()));
    FUZZ_CHECK(written == static_cast<int>(joined.size()), "every whole frame is decoded");
    FUZZ_CHECK(std::equal(joined.begin(), joined.end(), out.begin()), "frame by frame as in one run");
    FUZZ_CHECK(std::all_of(out.begin() + written, out.end(), [](int16_t s) { return s == 0x5A5A; }),
               "nothing written beyond them");
    return 0;
}
