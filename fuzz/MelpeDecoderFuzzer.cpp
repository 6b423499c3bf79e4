// Received MELPe payloads through the decoder: unpacking, correction and
// concealment, then the synthesis and postfilter, run after run on one
// decoder whatever arrives.
//
// Every payload must decode without fault: the decoder writes exactly the
// whole frames that fit the capacity (none at a rate it does not decode) and
// nothing beyond them, the same samples frame by frame as in one run, and
// leaves its memories in their ranges (a carried tail shorter than one
// period, parameters within their formats).
//
// Input: one byte of capacity (its value times 45 samples), one byte of
// mode (bit 0: postfilter off; bits 1-2: rate 2400, 2400, 1200 or 600), then
// the payload.
#include <algorithm>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "codecs/melpe/decoder_state.h"
#include "codecs/melpe/melpe.h"

namespace {

constexpr int16_t kUnwritten = 0x5A5A;

struct Decoder {
    std::vector<uint64_t> words = std::vector<uint64_t>(kMelpeDecoderStateBytes / 8 + 1);
    Decoder() { melpe_decoder_init(state()); }
    melpe_decoder_state* state() { return reinterpret_cast<melpe_decoder_state*>(words.data()); }
};

void checkMemories(melpe_decoder_state* st) {
    FUZZ_CHECK(st->syn_begin >= 0 && st->syn_begin < 160, "the carried tail is shorter than one period");
    const melpe_frame_params& p = st->prev_par;
    FUZZ_CHECK(p.pitch >= 2500 && p.pitch <= 20600, "pitch within 20..160 samples");
    for (int k = 1; k < 10; ++k) {
        FUZZ_CHECK(p.lsf[k] >= p.lsf[k - 1], "LSFs ascending");
    }
    FUZZ_CHECK(st->noise_gain >= 2560 && st->noise_gain <= 20480, "noise estimate within 10..80 dB");
    FUZZ_CHECK(st->seed > 0, "noise generator never stuck at 0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    if (size < 2) {
        return 0;
    }
    const int capacity = data[0] * 45;
    const int postfilter_off = data[1] & 1;
    static const int kRates[4] = {2400, 2400, 1200, 600};
    const int rate = kRates[(data[1] >> 1) & 3];
    const uint8_t* payload = data + 2;
    const int bytes = static_cast<int>(size - 2);

    Decoder whole;
    std::vector<int16_t> out(static_cast<size_t>(capacity) + 200, kUnwritten);
    const int written = melpe_decode_frames(whole.state(), payload, bytes, postfilter_off, rate, out.data(), capacity);
    const int frameBytes = melpe_frame_bytes(rate);
    const int frameSamples = melpe_frame_samples(rate);
    const int frames = frameBytes > 0 ? std::min(bytes / frameBytes, capacity / frameSamples) : 0;
    FUZZ_CHECK(written == frames * frameSamples, "exactly the whole frames that fit");
    FUZZ_CHECK(std::all_of(out.begin() + written, out.end(), [](int16_t s) { return s == kUnwritten; }),
               "nothing written beyond them");

    Decoder single;
    std::vector<int16_t> one(static_cast<size_t>(frameSamples));
    for (int f = 0; f < frames; ++f) {
        FUZZ_CHECK(melpe_decode(single.state(), one.data(), postfilter_off, frameSamples, rate,
                                payload + frameBytes * f) == frameSamples,
                   "a frame gives its samples");
        FUZZ_CHECK(std::equal(one.begin(), one.end(), out.begin() + frameSamples * f), "frame by frame as in one run");
        checkMemories(single.state());
    }
    return 0;
}
