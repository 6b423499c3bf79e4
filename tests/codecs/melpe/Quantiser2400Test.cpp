// The 2400 bit/s scalar quantisers against their level rules over the whole
// input range, the worked values of the gain and pitch quantisers, and one
// frame after another of real speech through quantisation, packing and
// back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "MelpeTestSupport.h"
#include "codecs/melpe/fixed_point.h"
#include "codecs/melpe/frame_2400.h"
#include "codecs/melpe/front_end.h"
#include "codecs/melpe/lpc.h"
#include "codecs/melpe/quantiser_2400.h"
#include "codecs/melpe/uniform_quantiser.h"
#include "codecs/melpe/voicing_quantiser.h"

namespace {

struct UniformCase {
    int16_t lo, hi, n, nq, s;
    int precise;
};

// Level i sits at lo + i step (in the finer scale when precise); the value
// takes the nearest level, the upper one at a midpoint, clamped to 0..n.
TEST(MelpeQuantiser2400Test, UniformQuantiserPicksTheNearestLevelEverywhere) {
    const UniformCase cases[] = {
        {5329, 9028, 98, 25088, 7, 1},   // log pitch
        {2560, 19712, 31, 31744, 5, 0},  // second gain
        {2560, 9000, 6, 24576, 3, 0},    // first gain between two others
        {0, 1000, 3, 24576, 13, 1},
    };
    for (const UniformCase& c : cases) {
        const int64_t step = (int64_t{c.hi - c.lo} * 32768) / c.nq;  // floor, as the Q15 division
        for (int32_t v = -32768; v <= 32767; v += 7) {
            int64_t lo = c.lo, x = v, unit = step;
            if (c.precise) {
                lo <<= c.s;
                x <<= c.s;
            } else {
                unit = step >> c.s;
            }
            const int64_t expected = std::clamp<int64_t>((x - lo - unit / 2) >= 0 ? (x - lo - unit / 2) / unit + 1 : 0, 0, c.n);
            int16_t value = static_cast<int16_t>(v), index = -1;
            quant_uniform(&value, &index, c.lo, c.hi, c.n, c.nq, c.precise, c.s);
            ASSERT_EQ(index, expected) << v << " lo " << c.lo;
            EXPECT_EQ(value, static_cast<int16_t>((lo + expected * unit) >> (c.precise ? c.s : 0))) << v;
            int16_t back = 0;
            dequant_uniform(index, &back, c.lo, c.hi, c.nq, c.s);
            EXPECT_EQ(back, static_cast<int16_t>((expected * step + (int64_t{c.lo} << c.s)) >> c.s));
        }
    }
}

TEST(MelpeQuantiser2400Test, PitchEndsAndGainExample) {
    int16_t pitch = 2560;  // 20.0 samples
    EXPECT_EQ(quant_pitch_2400(&pitch), 0);
    pitch = 20480;  // 160.0
    EXPECT_EQ(quant_pitch_2400(&pitch), 98);
    EXPECT_NEAR(pitch, 20480, 20480 / 100);

    // Second gains of 40 dB and then 42 dB; a first gain of 41.5 dB between
    // them is sent as "interpolated".
    melpetest::EncoderBlock block;
    int16_t gain[2] = {10240, 10240}, index[2];
    quant_gains_2400(block.state(), gain, index);
    EXPECT_EQ(gain[1], 10302);
    EXPECT_EQ(index[1], 14);
    gain[0] = 10624;
    gain[1] = 10752;
    quant_gains_2400(block.state(), gain, index);
    EXPECT_EQ(gain[1], 10855);
    EXPECT_EQ(index[1], 15);
    EXPECT_EQ(index[0], 0);
    EXPECT_EQ(gain[0], 10578);

    // A first gain far from both is quantised between 6 dB below the smaller
    // and 6 dB above the larger second gain: 7 levels, index 1..7.
    gain[0] = 4000;
    gain[1] = 10752;
    quant_gains_2400(block.state(), gain, index);
    EXPECT_EQ(index[0], 1);
    EXPECT_EQ(gain[0], 10855 - 1536);
    gain[0] = 19000;
    gain[1] = 10752;
    quant_gains_2400(block.state(), gain, index);
    EXPECT_EQ(index[0], 7);
    EXPECT_LE(gain[0], 10855 + 1536);
    EXPECT_GT(gain[0], 10855 + 1536 - 300);
}

TEST(MelpeQuantiser2400Test, VoicingAndJitterLevels) {
    int16_t bpvc[5] = {9666, 16384, 16384, 16384, 16384}, index = -1;  // band 0 at 0.59
    EXPECT_EQ(quant_bpvc(bpvc, &index, 5), 1);
    EXPECT_EQ(index, 0);
    int16_t onlyTop[5] = {16384, 0, 0, 0, 12000};
    EXPECT_EQ(quant_bpvc(onlyTop, &index, 5), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(onlyTop[4], 0);
    int16_t jitter = 4095;
    EXPECT_EQ(quant_jitter(&jitter), 0);
    EXPECT_EQ(jitter, 0);
    jitter = 4096;
    EXPECT_EQ(quant_jitter(&jitter), 1);
    EXPECT_EQ(jitter, 8192);
}

// Speech through the front end, the quantisers, the parity and the packer,
// then back through the unpacker: what the receiver reads is what the
// encoder meant, frame by frame.
TEST(MelpeQuantiser2400Test, SpeechFramesSurvivePackingAndUnpacking) {
    if (!melpetest::haveTool("espeak-ng") || !melpetest::haveTool("sox")) {
        GTEST_SKIP() << "espeak-ng or sox is missing";
    }
    libaudiotest::TempFolder folder;
    std::vector<int16_t> speech = libaudiotest::speech(folder, 8000);
    const std::vector<int16_t> recorded = melpetest::recordedSpeech(folder, "sense_and_sensibility_01_austen_64kb-0880.wav");
    speech.insert(speech.end(), recorded.begin(), recorded.end());
    ASSERT_GT(speech.size(), 180u * 50);

    melpetest::EncoderBlock block;
    melpe_encoder_state* state = block.state();
    gain_memory_2400 memory = {};
    melpe_frame_params previous = {};
    int voiced = 0, unvoiced = 0;
    for (size_t at = 0; at + 180 <= speech.size(); at += 180) {
        std::vector<int16_t> frame(speech.begin() + static_cast<long>(at), speech.begin() + static_cast<long>(at) + 180);
        int16_t lpc[4][10];
        encode_front_end(state, frame.data(), 0, 2400, lpc);
        quantise_frame_2400(state, lpc[0], &kTables2400, nullptr);
        const melpe_frame_params sent = state->par[0];
        fec_2400(&state->indices);
        uint8_t bytes[7];
        pack_2400(state, &state->indices, bytes);
        encode_shift_history(state, 2400);

        melpe_frame_params got;
        ASSERT_EQ(unpack_2400(bytes, &memory, &previous, &got), 0);
        previous = got;
        EXPECT_EQ(got.uv_flag, sent.uv_flag);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(got.bpvc[k], sent.bpvc[k]);
        // The receiver's levels use the exact step where the encoder's use
        // a truncated one: 0.28 units apart per second-gain level.
        EXPECT_NEAR(got.gain[1], sent.gain[1], 9);
        EXPECT_NEAR(got.gain[0], sent.gain[0], 18);
        int16_t lsf[10];
        std::copy(got.lsf, got.lsf + 10, lsf);
        lsf_order_and_space(lsf, 409);
        for (int k = 0; k < 10; ++k) EXPECT_NEAR(lsf[k], sent.lsf[k], 4) << k;
        if (sent.uv_flag) {
            ++unvoiced;
            EXPECT_EQ(got.pitch, 6400);
            EXPECT_EQ(got.jitter, 8192);
        } else {
            ++voiced;
            EXPECT_EQ(got.pitch, sent.pitch);
            EXPECT_EQ(got.jitter, sent.jitter);
            for (int k = 0; k < 10; ++k) EXPECT_EQ(got.fs_mag[k], sent.fs_mag[k]);
        }
    }
    EXPECT_GT(voiced, 10);
    EXPECT_GT(unvoiced, 3);
}

}  // namespace
