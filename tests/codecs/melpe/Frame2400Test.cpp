// The 2400 bit/s frame against its bit tables, restated here from the frame
// layout rather than taken from the codec: where each field's bits sit in
// the 54 channel bits, the sync bit, the parity of unvoiced frames and the
// correction of single bit errors on the way back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "MelpeTestSupport.h"
#include "codecs/melpe/frame_2400.h"
#include "codecs/melpe/melpe_state.h"

namespace {

// Parameter bit positions of each field, least significant bit first.
struct Field {
    const char* name;
    // Number of the field's lowest bit among the 54 parameter bits; bit b of the field is
    // parameter bit first + b.
    int first;
    int width;
};
// The fields cover parameter bits 0 to 53 without gaps, and their order must match the pointer
// array in fieldOf, which is addressed by the same index.
constexpr Field kFields[] = {{"gain1", 0, 5},  {"sync", 5, 1},   {"gain0", 6, 3},  {"pitch", 9, 7},
                             {"jitter", 16, 1}, {"bpvc", 17, 4},  {"lsf0", 21, 7},  {"lsf1", 28, 6},
                             {"lsf2", 34, 6},   {"lsf3", 40, 6},  {"fs", 46, 8}};

// Channel bit k carries parameter bit kOrder[k].
constexpr int kOrder[54] = {0,  17, 9,  28, 34, 3,  4,  39, 1,  2,  13, 38, 14, 10, 11, 40, 15, 21,
                            27, 45, 12, 26, 25, 33, 20, 24, 23, 32, 44, 46, 22, 31, 53, 52, 51, 7,
                            6,  19, 18, 29, 37, 30, 36, 35, 43, 42, 16, 41, 50, 49, 48, 47, 8,  5};

// Turns an index into kFields into the matching member. The pointer refers into idx and is valid
// as long as idx is; f must be 0 to 10 and is not checked.
int16_t* fieldOf(melpe_frame_indices& idx, int f) {
    int16_t* fields[] = {&idx.gain_index[1], &idx.sync,         &idx.gain_index[0], &idx.pitch_code,
                         &idx.jitter_index,  &idx.bpvc_index,   &idx.lsf_index[0],  &idx.lsf_index[1],
                         &idx.lsf_index[2],  &idx.lsf_index[3], &idx.fs_index};
    return fields[f];
}

std::vector<int> channelBits(const uint8_t* frame) {
    std::vector<int> bits(56);
    for (int k = 0; k < 56; ++k) {
        // Channel bits fill each byte from its lowest bit, so bit 53 is bit 5 of byte 6. The seven
        // bytes hold 56 bits, of which the last two are padding.
        bits[k] = (frame[k / 8] >> (k % 8)) & 1;
    }
    return bits;
}

// Packs a voiced frame (pitch_code already a channel code) on a fresh
// encoder, so that the sync bit written is 1.
std::vector<uint8_t> packFresh(melpe_frame_indices idx) {
    melpetest::EncoderBlock block;
    // The buffer starts with a pattern that has the top bit of the last byte set, so a packer that
    // merely ORs bits in would leave channel bit 55 standing. The indices are taken by value
    // because packing writes the sync bit into them.
    std::vector<uint8_t> out(7, 0xAA);
    pack_2400(block.state(), &idx, out.data());
    return out;
}

melpe_frame_indices randomVoiced(std::mt19937& rng) {
    melpe_frame_indices idx = {};
    idx.gain_index[1] = static_cast<int16_t>(rng() % 32);
    idx.gain_index[0] = static_cast<int16_t>(rng() % 8);
    // Entry 0 is skipped and one of the 99 entries after it is taken. This is already the channel
    // code, so the result can be packed without fec_2400, which expects a pitch index.
    idx.pitch_code = kPitchCodes2400[1 + rng() % 99];
    idx.jitter_index = static_cast<int16_t>(rng() % 2);
    idx.bpvc_index = static_cast<int16_t>(rng() % 16);
    idx.lsf_index[0] = static_cast<int16_t>(rng() % 128);
    for (int s = 1; s < 4; ++s) idx.lsf_index[s] = static_cast<int16_t>(rng() % 64);
    idx.fs_index = static_cast<int16_t>(rng() % 256);
    return idx;
}

TEST(MelpeFrame2400Test, EveryFieldBitLandsOnItsChannelBit) {
    for (int f = 0; f < 11; ++f) {
        // The packer sets the sync bit itself, so a value placed in that field would not show what
        // is tested here.
        if (std::strcmp(kFields[f].name, "sync") == 0) {
            continue;
        }
        for (int b = 0; b < kFields[f].width; ++b) {
            melpe_frame_indices idx = {};
            *fieldOf(idx, f) = static_cast<int16_t>(1 << b);
            // Just one parameter bit is set, so the frame must show that bit and the sync bit.
            // Pitch bit 0, for example, is parameter bit 9 and appears at channel bit 2.
            const std::vector<int> bits = channelBits(packFresh(idx).data());
            const int parameterBit = kFields[f].first + b;
            for (int k = 0; k < 56; ++k) {
                const bool expected = (k < 54 && kOrder[k] == parameterBit) || k == 53;  // 53: the sync bit
                EXPECT_EQ(bits[k], expected ? 1 : 0) << kFields[f].name << " bit " << b << " channel bit " << k;
            }
        }
    }
}

TEST(MelpeFrame2400Test, SyncAlternatesFromOneAndTheLastTwoBitsStayClear) {
    // One encoder block serves all six frames because the sync state lives in it; packFresh would
    // start again at 1 every time.
    melpetest::EncoderBlock block;
    std::mt19937 rng(7);
    for (int n = 0; n < 6; ++n) {
        melpe_frame_indices idx = randomVoiced(rng);
        idx.fs_index = 255;
        idx.lsf_index[3] = 63;
        uint8_t out[7];
        // All bits start set, so the two padding bits read 0 only if the packer clears them.
        std::memset(out, 0xFF, sizeof out);
        pack_2400(block.state(), &idx, out);
        EXPECT_EQ((out[6] >> 5) & 1, n % 2 == 0 ? 1 : 0) << n;  // channel bit 53
        EXPECT_EQ(out[6] & 0xC0, 0) << n;
        EXPECT_EQ(idx.sync, n % 2 == 0 ? 1 : 0);
    }
}

TEST(MelpeFrame2400Test, FieldsRoundTripThroughTheChannelOrder) {
    std::mt19937 rng(11);
    for (int n = 0; n < 500; ++n) {
        const melpe_frame_indices sent = randomVoiced(rng);
        const std::vector<uint8_t> frame = packFresh(sent);
        melpe_frame_indices got = {};
        unpack_fields_2400(frame.data(), &got);
        for (int f = 0; f < 11; ++f) {
            melpe_frame_indices copy = sent;
            // The sent indices still have sync 0, as packFresh worked on a copy; the frame itself
            // carries 1.
            copy.sync = 1;
            EXPECT_EQ(*fieldOf(got, f), *fieldOf(copy, f)) << kFields[f].name;
        }
    }
}

TEST(MelpeFrame2400Test, PitchCodesAndTheirMeaning) {
    // Voiced: pitch index i is sent as the (i+1)-th seven-bit number of
    // weight three or more; weights 0 and 1 are unvoiced, 2 erased.
    std::vector<int> voiced;
    for (int c = 0; c < 128; ++c) {
        const int weight = __builtin_popcount(c);
        if (weight >= 3) {
            voiced.push_back(c);
        }
        const int16_t meaning = pitch_code_meaning(static_cast<int16_t>(c));
        if (weight <= 1) {
            EXPECT_EQ(meaning, kPitchCodeUnvoiced) << c;
        } else if (weight == 2) {
            EXPECT_EQ(meaning, kPitchCodeErased) << c;
        }
    }
    // Of the 128 seven-bit numbers, 1 has weight 0, 7 have weight 1 and 21 have weight 2, which
    // leaves 99 for voiced pitch.
    ASSERT_EQ(voiced.size(), 99u);
    for (int i = 0; i < 99; ++i) {
        melpe_frame_indices idx = {};
        idx.pitch_code = static_cast<int16_t>(i);
        // With uv_flag at 0, fec_2400 replaces the pitch index by its channel code, 0 becoming 7
        // and 1 becoming 11. pitch_code_meaning must undo exactly that.
        fec_2400(&idx);
        EXPECT_EQ(idx.pitch_code, voiced[i]);
        EXPECT_EQ(pitch_code_meaning(idx.pitch_code), i);
    }
    EXPECT_EQ(voiced.front(), 7);
    EXPECT_EQ(voiced.back(), 127);
}

// The parity written for an unvoiced frame, computed from the code's rows.
int parity(const int* data, int row) {
    // Row 0 adds data bits 0, 1 and 3 modulo 2. A single data error disturbs three of the four
    // checks and a single parity error one, so a syndrome of weight two matches no single error.
    // The first three rows alone still give each data bit its own syndrome, which is enough for
    // the shorter words.
    static const int rows[4][4] = {{1, 1, 0, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 1, 0}};
    int p = 0;
    for (int k = 0; k < 4; ++k) p ^= rows[row][k] & data[k];
    return p;
}

melpe_frame_indices randomUnvoiced(std::mt19937& rng) {
    melpe_frame_indices idx = randomVoiced(rng);
    // The flag has to be set before fec_2400, which then overwrites the pitch, voicing, Fourier
    // and jitter fields; their random values do not survive.
    idx.uv_flag = 1;
    fec_2400(&idx);
    return idx;
}

TEST(MelpeFrame2400Test, UnvoicedFramesCarryParityOfTheLsfAndGainBits) {
    std::mt19937 rng(13);
    for (int n = 0; n < 300; ++n) {
        const melpe_frame_indices idx = randomUnvoiced(rng);
        auto b = [](int v, int k) { return (v >> k) & 1; };
        const int lsf0 = idx.lsf_index[0], g1 = idx.gain_index[1], g0 = idx.gain_index[0];
        // Fifteen data bits are split over four words. The top four bits of lsf0 get four parity
        // bits and the other words three each, which makes the 13 bits that the voicing, Fourier
        // and jitter fields offer.
        const int a[4] = {b(lsf0, 6), b(lsf0, 5), b(lsf0, 4), b(lsf0, 3)};
        // Just three bits of lsf0 are left for this word, so its fourth data bit is a constant 0
        // that is not sent.
        const int w2[4] = {b(lsf0, 2), b(lsf0, 1), b(lsf0, 0), 0};
        const int w3[4] = {b(g1, 4), b(g1, 3), b(g1, 2), b(g1, 1)};
        const int w4[4] = {b(g1, 0), b(g0, 2), b(g0, 1), b(g0, 0)};
        EXPECT_EQ(idx.pitch_code, 0);
        EXPECT_EQ(idx.bpvc_index, parity(a, 0) << 3 | parity(a, 1) << 2 | parity(a, 2) << 1 | parity(a, 3));
        EXPECT_EQ(idx.fs_index, parity(w2, 0) << 7 | parity(w2, 1) << 6 | parity(w2, 2) << 5 | parity(w3, 0) << 4 |
                                    parity(w3, 1) << 3 | parity(w3, 2) << 2 | parity(w4, 0) << 1 | parity(w4, 1));
        // The Fourier field is full after eight parity bits, so the last one of the fourth word
        // goes into the jitter bit.
        EXPECT_EQ(idx.jitter_index, parity(w4, 2));
    }
}

TEST(MelpeFrame2400Test, SingleBitErrorsInProtectedBitsAreCorrected) {
    // Parameter bits covered by the code words: lsf0, both gains, and the
    // parity in the voicing, Fourier and jitter fields.
    std::vector<int> protectedBits;
    for (int p = 0; p < 9; ++p) if (p != 5) protectedBits.push_back(p);  // gains
    for (int p = 16; p <= 27; ++p) protectedBits.push_back(p);          // jitter, bpvc, lsf0
    for (int p = 46; p <= 53; ++p) protectedBits.push_back(p);          // fs
    ASSERT_EQ(protectedBits.size(), 28u);

    std::mt19937 rng(17);
    const melpe_frame_params previous = {};
    for (int n = 0; n < 40; ++n) {
        const melpe_frame_indices sent = randomUnvoiced(rng);
        const std::vector<uint8_t> frame = packFresh(sent);
        for (int p : protectedBits) {
            // Searches kOrder backwards for the channel bit that carries parameter bit p. It ends
            // because kOrder holds each number from 0 to 53 once.
            int channel = 0;
            while (kOrder[channel] != p) ++channel;
            std::vector<uint8_t> damaged = frame;
            damaged[channel / 8] ^= static_cast<uint8_t>(1 << (channel % 8));
            melpe_frame_indices got = {};
            unpack_fields_2400(damaged.data(), &got);
            ASSERT_EQ(pitch_code_meaning(got.pitch_code), kPitchCodeUnvoiced);
            ASSERT_EQ(fec_decode_2400(&got), 0) << "parameter bit " << p;
            EXPECT_EQ(got.lsf_index[0], sent.lsf_index[0]) << "parameter bit " << p;
            EXPECT_EQ(got.gain_index[1], sent.gain_index[1]) << "parameter bit " << p;
            EXPECT_EQ(got.gain_index[0], sent.gain_index[0]) << "parameter bit " << p;
            // After decoding, the fields that carried parity are set to fixed values, so parity
            // bits are not mistaken for voicing or jitter data.
            EXPECT_EQ(got.jitter_index, 1);
            EXPECT_EQ(got.bpvc_index, 0);

            gain_memory_2400 memory = {};
            melpe_frame_params par;
            // The same damaged bytes go through the complete decoder, which must correct them on
            // its own and fill in the constants of an unvoiced frame.
            EXPECT_EQ(unpack_2400(damaged.data(), &memory, &previous, &par), 0);
            EXPECT_EQ(par.uv_flag, 1);
            EXPECT_EQ(par.pitch, 6400);
            EXPECT_EQ(par.jitter, 8192);
            for (int k = 0; k < 5; ++k) EXPECT_EQ(par.bpvc[k], 0);
            for (int k = 0; k < 10; ++k) EXPECT_EQ(par.fs_mag[k], 8192);
        }
    }
}

TEST(MelpeFrame2400Test, ErasedFramesRepeatThePreviousParameters) {
    melpe_frame_params previous = {};
    previous.pitch = 7000;
    // The two gains differ so that the checks can tell which one is repeated: both gains of an
    // erased frame come from the second.
    previous.gain[0] = 9000;
    previous.gain[1] = 11000;
    for (int k = 0; k < 10; ++k) previous.lsf[k] = static_cast<int16_t>(2000 * (k + 1));

    std::mt19937 rng(19);
    // A pitch code of weight two.
    melpe_frame_indices idx = randomVoiced(rng);
    idx.pitch_code = 0x41;
    std::vector<uint8_t> frame = packFresh(idx);
    // A recognisable gain memory shows that an erased frame leaves it untouched.
    gain_memory_2400 memory = {1234, 0};
    melpe_frame_params par;
    EXPECT_EQ(unpack_2400(frame.data(), &memory, &previous, &par), 1);
    EXPECT_EQ(par.pitch, 7000);
    EXPECT_EQ(par.gain[0], 11000);
    EXPECT_EQ(par.gain[1], 11000);
    EXPECT_EQ(par.lsf[9], 20000);
    EXPECT_EQ(memory.prev_gain, 1234);

    // Two flipped bits in the first word of an unvoiced frame whose syndrome
    // cannot be corrected: data bits 6 and 5 of lsf0 give syndrome 0110.
    const melpe_frame_indices sent = randomUnvoiced(rng);
    frame = packFresh(sent);
    // Parameter bits 27 and 26 are bits 6 and 5 of lsf0, the first two data bits of the word with
    // four parity bits. Their check patterns 1101 and 1011 combine to 0110.
    for (int p : {27, 26}) {
        int channel = 0;
        while (kOrder[channel] != p) ++channel;
        frame[channel / 8] ^= static_cast<uint8_t>(1 << (channel % 8));
    }
    // A failed correction is handled like an erased pitch code: the call returns 1 and the
    // previous second gain is repeated.
    EXPECT_EQ(unpack_2400(frame.data(), &memory, &previous, &par), 1);
    EXPECT_EQ(par.gain[0], 11000);
}

}  // namespace
