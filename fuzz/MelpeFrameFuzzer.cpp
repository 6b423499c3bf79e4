// Received MELPe 2400 bit/s frames: the channel-order unpacker, the parity
// correction of unvoiced frames and the dequantisers, frame after frame with
// the receiver's gain memory carried along.
//
// Every 7-byte pattern is a frame the receiver must take: each one decodes
// to parameters within their ranges or to a concealed copy of the previous
// frame; a voiced frame packs back to the bytes received, and an unvoiced
// one, once corrected, decodes the same again.
//
// Input: 7-byte frames back to back (a shorter tail is ignored).
#include <algorithm>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "codecs/melpe/frame_2400.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/melpe_state.h"
#include "codecs/melpe/tables_2400.h"

namespace {

melpe_encoder_state* packer() {
    static std::vector<uint64_t> block(kMelpeEncoderStateBytes / 8 + 1);
    static melpe_encoder_state* state = [] {
        melpe_encoder_state* s = reinterpret_cast<melpe_encoder_state*>(block.data());
        melpe_encoder_init(s);
        return s;
    }();
    return state;
}

bool sameParams(const melpe_frame_params& a, const melpe_frame_params& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Packs `fields` with the sync bit it was received with.
void repack(melpe_frame_indices fields, uint8_t* out) {
    melpe_encoder_state* state = packer();
    state->sync = static_cast<int16_t>(fields.sync ^ 1);
    pack_2400(state, &fields, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    gain_memory_2400 memory = {0, 0};
    melpe_frame_params previous = {};
    previous.pitch = 6400;
    for (std::size_t at = 0; at + kFrameBytes2400 <= size; at += kFrameBytes2400) {
        const uint8_t* frame = data + at;
        const gain_memory_2400 before = memory;
        melpe_frame_params par;
        std::memset(&par, 0x5A, sizeof par);
        const int16_t erased = unpack_2400(frame, &memory, &previous, &par);
        FUZZ_CHECK(erased == 0 || erased == 1, "erasure flag");

        melpe_frame_indices fields = {};
        unpack_fields_2400(frame, &fields);
        const int16_t meaning = pitch_code_meaning(fields.pitch_code);
        if (erased) {
            melpe_frame_params expected = previous;
            expected.gain[0] = expected.gain[1];
            FUZZ_CHECK(sameParams(par, expected), "an erased frame repeats the previous one");
            FUZZ_CHECK(memory.prev_gain == before.prev_gain && memory.prev_gain_err == before.prev_gain_err,
                       "an erased frame leaves the gain memory");
            FUZZ_CHECK(meaning != kPitchCodeUnvoiced || fec_decode_2400(&fields) == 1,
                       "an unvoiced frame is erased only for an uncorrectable first word");
            previous = par;
            continue;
        }
        FUZZ_CHECK(meaning != kPitchCodeErased, "a weight-2 pitch code erases");
        FUZZ_CHECK(par.uv_flag == (meaning == kPitchCodeUnvoiced ? 1 : 0), "unvoiced flag from the pitch code");
        // A jump of more than 5 dB sent with an interpolated first gain holds
        // the previous second gain instead (0 before any frame).
        FUZZ_CHECK((par.gain[1] >= 2560 && par.gain[1] <= 19712) || par.gain[1] == before.prev_gain,
                   "second gain within 10..77 dB, or held");
        FUZZ_CHECK(par.gain[0] >= 0 && par.gain[0] <= 19712, "first gain at most 77 dB");
        FUZZ_CHECK(par.jitter == 0 || par.jitter == 8192, "jitter 0 or 0.25");
        for (int k = 0; k < 5; ++k) {
            FUZZ_CHECK(par.bpvc[k] == 0 || par.bpvc[k] == 16384, "voicing strengths 0 or 1");
        }
        FUZZ_CHECK((par.bpvc[0] == 0) == (par.uv_flag == 1), "band 0 voiced exactly when the frame is");
        if (par.uv_flag) {
            FUZZ_CHECK(par.pitch == 6400 && par.jitter == 8192, "unvoiced pitch 50 and jitter 0.25");
            for (int k = 0; k < 10; ++k) FUZZ_CHECK(par.fs_mag[k] == 8192, "flat magnitudes when unvoiced");

            // Corrected and protected again, the frame decodes the same.
            FUZZ_CHECK(fec_decode_2400(&fields) == 0, "correctable");
            fields.uv_flag = 1;
            fec_2400(&fields);
            uint8_t again[kFrameBytes2400];
            repack(fields, again);
            gain_memory_2400 replay = before;
            melpe_frame_params second;
            FUZZ_CHECK(unpack_2400(again, &replay, &previous, &second) == 0, "a corrected frame is not erased");
            FUZZ_CHECK(sameParams(second, par), "a corrected frame decodes the same");
        } else {
            FUZZ_CHECK(par.pitch >= 2500 && par.pitch <= 20600, "pitch within 20..160 samples");
            FUZZ_CHECK(std::equal(par.fs_mag, par.fs_mag + 10, kFourierBook2400 + fields.fs_index * 10),
                       "magnitudes are the codebook entry");
            uint8_t again[kFrameBytes2400];
            repack(fields, again);
            FUZZ_CHECK(std::memcmp(again, frame, 6) == 0 && (again[6] & 0x3F) == (frame[6] & 0x3F),
                       "a voiced frame packs back to the bytes received");
            FUZZ_CHECK((again[6] & 0xC0) == 0, "the last two bits are clear");
        }
        previous = par;
    }
    return 0;
}
