// Real speech through the 1200 bit/s encoder and straight back through the
// superframe unpacker: what the encoder quantised is what the decoder reads,
// field by field, wherever the decoder rebuilds a parameter exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "MelpeTestSupport.h"
#include "codecs/melpe/decoder_state.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/melpe_state.h"
#include "codecs/melpe/unpack_1200.h"
#include "support/TestPaths.h"

namespace {

std::vector<int> values(const int16_t* v, int n) {
    return std::vector<int>(v, v + n);
}

// The decoder smooths the gains of a superframe whose six gains jump far from
// half the twelve before them (its own, as it kept them); those alone it does
// not rebuild exactly.
bool gainsJump(const int16_t* history, const melpe_frame_params* par) {
    int32_t past = 0, now = 0;
    for (int i = 0; i < 12; ++i) past += history[i];
    for (int f = 0; f < 3; ++f) now += par[f].gain[0] + par[f].gain[1];
    return now > (past >> 1) + 92160 || now < (past >> 1) - 92160;
}

}  // namespace

TEST(RoundTrip1200Test, SpeechUnpacksToTheEncodersParameters) {
    const std::vector<int16_t> speech =
        libaudiotest::readSamples(std::string(testpaths::kMelpeGoldenDir) + "/speech.raw");
    ASSERT_GE(speech.size(), 540u * 20);
    melpetest::EncoderBlock encoder;
    melpetest::DecoderBlock decoder;
    bool sawVoiced = false, sawUnvoiced = false, sawSmoothGains = false;
    for (size_t at = 0; at + 540 <= speech.size(); at += 540) {
        SCOPED_TRACE("superframe " + std::to_string(at / 540));
        std::vector<int16_t> input(speech.begin() + static_cast<long>(at), speech.begin() + static_cast<long>(at) + 540);
        uint8_t bits[11];
        ASSERT_EQ(melpe_encode(encoder.state(), input.data(), 0, 1200, bits), 11);
        const melpe_frame_params* q = encoder.state()->par;
        const bool jump = gainsJump(decoder.state()->gain_history1200, q);
        ASSERT_EQ(melpe_unpack_1200(decoder.state(), bits), 0);
        const melpe_frame_params* d = decoder.state()->par;

        const bool allUnvoiced = q[0].uv_flag && q[1].uv_flag && q[2].uv_flag;
        int lastVoiced = -1;
        for (int f = 0; f < 3; ++f) {
            SCOPED_TRACE("frame " + std::to_string(f));
            ASSERT_EQ(d[f].uv_flag, q[f].uv_flag);
            (q[f].uv_flag ? sawUnvoiced : sawVoiced) = true;
            lastVoiced = q[f].uv_flag ? lastVoiced : f;
            EXPECT_EQ(values(d[f].lsf, 10), values(q[f].lsf, 10));
            // All-unvoiced superframes leave their pitch in the log domain
            // for the decode step; every other pitch is the coded one.
            if (!allUnvoiced) {
                EXPECT_EQ(d[f].pitch, q[f].pitch);
            }
            EXPECT_EQ(values(d[f].bpvc, 5), values(q[f].bpvc, 5));
            EXPECT_EQ(d[f].jitter, q[f].jitter);
            if (!jump) {
                EXPECT_EQ(values(d[f].gain, 2), values(q[f].gain, 2));
            }
            sawSmoothGains = sawSmoothGains || !jump;
        }
        // Unvoiced frames are flat and the last voiced frame carries the coded
        // entry; earlier voiced frames the decoder interpolates.
        for (int f = 0; f < 3; ++f) {
            if (q[f].uv_flag || f == lastVoiced) {
                EXPECT_EQ(values(d[f].fs_mag, 10), values(q[f].fs_mag, 10)) << "frame " << f;
            }
        }
        if (HasFailure()) {
            break;
        }
    }
    EXPECT_TRUE(sawVoiced && sawUnvoiced && sawSmoothGains) << "the speech holds voiced and silent stretches";
}
