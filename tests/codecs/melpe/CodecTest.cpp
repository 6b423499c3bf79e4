// MELPe end to end through melpe_encode and melpe_decode: golden bitstreams
// and speech at every rate (any change to analysis, tables or synthesis shows),
// the level and pitch of what comes out, bit errors, erased frames, and runs
// of frames that fit or do not fit the caller's buffers.
//
// The goldens are data/melpe/golden: speech.raw (8000 Hz 16-bit mono, cut
// from data/melpe/subset), speech-<rate>.bit (its frames at 2400, 1200 and
// 600 bit/s) and speech-<rate>.raw (those frames decoded), with their SHA-256
// in golden.sha256.
// scripts/melpe-golden.sh rewrites them (MELPE_WRITE_GOLDEN=1 on this test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "MelpeTestSupport.h"
#include "codecs/melpe/decoder_state.h"
#include "codecs/melpe/frame_2400.h"
#include "codecs/melpe/melpe.h"
#include "codecs/melpe/melpe_state.h"
#include "support/TestPaths.h"

namespace {

using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;

constexpr int kRate2400 = 2400;
constexpr int kFrame = 180;
constexpr int kBytes = 7;

std::string goldenPath(const std::string& name) {
    return std::string(testpaths::kMelpeGoldenDir) + "/" + name;
}

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes sampleBytes(const Samples& s) {
    Bytes out(s.size() * 2);
    for (size_t i = 0; i < s.size(); ++i) {
        out[2 * i] = static_cast<uint8_t>(s[i] & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(s[i]) >> 8) & 0xFF);
    }
    return out;
}

std::string sha256(const libaudiotest::TempFolder& folder, const Bytes& bytes) {
    const std::string path = folder.file("hashed.bin");
    libaudiotest::writeBytes(path, bytes);
    const auto result = libaudiotest::runCommand("sha256sum " + path);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output.substr(0, 64);
}

std::map<std::string, std::string> goldenHashes() {
    std::ifstream in(goldenPath("golden.sha256"));
    std::map<std::string, std::string> hashes;
    std::string hash, name;
    while (in >> hash >> name) {
        hashes[name] = hash;
    }
    return hashes;
}

Bytes encodeAll(Samples samples, int preprocess_off = 0, int rate = kRate2400) {
    return melpetest::encodeAll(std::move(samples), rate, preprocess_off);
}

Samples decodeAll(const Bytes& bits, int postfilter_off = 0, int rate = kRate2400) {
    return melpetest::decodeAll(bits, rate, postfilter_off);
}

using melpetest::blockLevels;

// Pitch period of s[from, from + len) in samples: the shortest lag (20..160)
// whose normalised autocorrelation comes within 5 % of the best one, refined
// by a parabola through its neighbours.
double periodOf(const Samples& s, size_t from, size_t len) {
    std::vector<double> corr(162, 0.0);
    for (int lag = 19; lag <= 161; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = from; i < from + len; ++i) {
            xy += static_cast<double>(s[i]) * s[i + lag];
            xx += static_cast<double>(s[i]) * s[i];
            yy += static_cast<double>(s[i + lag]) * s[i + lag];
        }
        corr[lag] = xy / std::sqrt(xx * yy + 1.0);
    }
    const double best = *std::max_element(corr.begin() + 20, corr.begin() + 161);
    for (int lag = 20; lag <= 160; ++lag) {
        if (corr[lag] >= 0.95 * best && corr[lag] >= corr[lag - 1] && corr[lag] >= corr[lag + 1]) {
            const double a = corr[lag - 1], b = corr[lag], c = corr[lag + 1];
            const double d = a - 2 * b + c;
            return lag + (d < 0 ? 0.5 * (a - c) / d : 0.0);
        }
    }
    return 0.0;
}

Samples harmonicTone(double hz, double seconds, bool sawtooth) {
    Samples x(static_cast<size_t>(seconds * 8000));
    for (size_t i = 0; i < x.size(); ++i) {
        const double phase = hz * static_cast<double>(i) / 8000.0;
        const double v = sawtooth ? 2.0 * (phase - std::floor(phase)) - 1.0 : std::sin(2 * std::numbers::pi * phase);
        x[i] = static_cast<int16_t>(std::lround(6000 * v));
    }
    return x;
}

// A frame's fields as received, changed by `edit`, packed again with the
// sync bit they had.
template <typename Edit>
void editFrame(uint8_t* frame, Edit edit) {
    melpe_frame_indices fields = {};
    unpack_fields_2400(frame, &fields);
    edit(fields);
    melpetest::EncoderBlock packer;
    packer.state()->sync = static_cast<int16_t>(fields.sync ^ 1);  // packing toggles it first
    pack_2400(packer.state(), &fields, frame);
}

int weight(int code) {
    int w = 0;
    for (; code != 0; code >>= 1)
        w += code & 1;
    return w;
}

}  // namespace

TEST(MelpeCodecTest, GoldenBitstreamAndDecodedSpeech) {
    libaudiotest::TempFolder folder;
    Samples speech = libaudiotest::readSamples(goldenPath("speech.raw"));
    ASSERT_GE(speech.size(), 8000u * 3) << "the golden speech is a few seconds long";
    const auto hashes = goldenHashes();
    ASSERT_EQ(hashes.count("speech.raw"), 1u);
    EXPECT_EQ(sha256(folder, sampleBytes(speech)), hashes.at("speech.raw")) << "the golden input changed";
    const bool write = std::getenv("MELPE_WRITE_GOLDEN") != nullptr;

    for (const int rate : {2400, 1200, 600}) {
        SCOPED_TRACE(rate);
        const std::string bitName = "speech-" + std::to_string(rate) + ".bit";
        const std::string rawName = "speech-" + std::to_string(rate) + ".raw";
        const Bytes bits = encodeAll(speech, 0, rate);
        ASSERT_EQ(bits.size(), speech.size() / static_cast<size_t>(melpe_frame_samples(rate)) *
                                   static_cast<size_t>(melpe_frame_bytes(rate)));
        if (write) {
            libaudiotest::writeBytes(goldenPath(bitName), bits);
            libaudiotest::writeBytes(goldenPath(rawName), sampleBytes(decodeAll(bits, 0, rate)));
            continue;
        }
        ASSERT_EQ(hashes.count(bitName), 1u);
        EXPECT_EQ(sha256(folder, bits), hashes.at(bitName))
            << "the encoder's frames for the golden speech changed: analysis, quantisers or tables";
        const Bytes committed = readBytes(goldenPath(bitName));
        EXPECT_EQ(sha256(folder, committed), hashes.at(bitName));
        // The committed frames decode to the committed speech, whatever the
        // encoder now makes of the input.
        EXPECT_EQ(sha256(folder, sampleBytes(decodeAll(committed, 0, rate))), hashes.at(rawName))
            << "the decoder's speech for the golden frames changed: unpacking, tables or synthesis";
    }
    if (write) {
        GTEST_SKIP() << "goldens written; golden.sha256 is the caller's to update";
    }
}

TEST(MelpeCodecTest, DecodedSpeechKeepsItsLevelAndItsPitch) {
    // Speech: the decoded level follows the level the encoder saw (its input
    // after the noise pre-processor), overall and block by block.
    Samples speech = libaudiotest::readSamples(goldenPath("speech.raw"));
    ASSERT_FALSE(speech.empty());
    melpetest::EncoderBlock encoder;
    Bytes bits(speech.size() / kFrame * kBytes);
    ASSERT_EQ(melpe_encode_frames(encoder.state(), speech.data(), static_cast<int>(speech.size()), 0, kRate2400,
                                  bits.data(), static_cast<int>(bits.size())),
              static_cast<int>(bits.size()));
    speech.resize(bits.size() / kBytes * kFrame);  // now the pre-processed input
    const Samples decoded = decodeAll(bits);
    EXPECT_NEAR(libaudiotest::db(libaudiotest::rms(decoded) / libaudiotest::rms(speech)), 0.0, 2.0);

    // Block levels in dB, compared at the lag (0..4 blocks) that fits best.
    const std::vector<double> in = blockLevels(speech), out = blockLevels(decoded);
    double bestCorrelation = -1;
    for (size_t lag = 0; lag <= 4; ++lag) {
        double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
        const size_t n = in.size() - lag;
        for (size_t i = 0; i < n; ++i) {
            const double x = 20 * std::log10(in[i] + 1), y = 20 * std::log10(out[i + lag] + 1);
            sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
        }
        const double c = (n * sxy - sx * sy) / std::sqrt((n * sxx - sx * sx) * (n * syy - sy * sy));
        bestCorrelation = std::max(bestCorrelation, c);
    }
    EXPECT_GT(bestCorrelation, 0.9) << "the decoded level envelope follows the speech";

    // Harmonic tones and sines (pre-processor off: it would take a steady
    // tone for noise) come out at their pitch within 3 %.
    struct Tone {
        double hz;
        bool sawtooth;
    };
    for (const Tone tone : {Tone{100, true}, Tone{160, true}, Tone{250, true}, Tone{130, false}, Tone{300, false}}) {
        const Samples x = harmonicTone(tone.hz, 1.5, tone.sawtooth);
        const Samples y = decodeAll(encodeAll(x, 1));
        const double period = periodOf(y, 6000, 2400);
        EXPECT_NEAR(period, 8000.0 / tone.hz, 0.03 * 8000.0 / tone.hz)
            << tone.hz << " Hz " << (tone.sawtooth ? "sawtooth" : "sine");
        EXPECT_NEAR(libaudiotest::db(libaudiotest::rms(y) / libaudiotest::rms(x)), 0.0, 3.0) << tone.hz << " Hz";
    }
}

// Decoded digital silence has no DC level: a constant offset in the output
// would step at the start and at the end of every stream (a click). Judged
// by the mean of each half second past the first, the last one ending with
// the stream.
TEST(MelpeCodecTest, DecodedSilenceHasNoDcLevel) {
    constexpr size_t kWindow = 4000;
    for (const int rate : {2400, 1200, 600}) {
        SCOPED_TRACE(rate);
        const Samples decoded = decodeAll(encodeAll(Samples(4 * 8000, 0), 0, rate), 0, rate);
        ASSERT_GE(decoded.size(), 3 * 8000u);
        for (size_t end = decoded.size(); end >= 2 * kWindow; end -= kWindow) {
            double sum = 0;
            for (size_t i = end - kWindow; i < end; ++i) {
                sum += decoded[i];
            }
            EXPECT_LT(std::fabs(sum / kWindow), 8.0) << "mean of samples " << end - kWindow << " to " << end;
        }
    }
}

TEST(MelpeCodecTest, BitErrorsDecodeToBoundedSpeech) {
    const Bytes clean = readBytes(goldenPath("speech-2400.bit"));
    ASSERT_FALSE(clean.empty());
    const Samples reference = decodeAll(clean);
    const std::vector<double> referenceLevels = blockLevels(reference);
    const double loudest = *std::max_element(referenceLevels.begin(), referenceLevels.end());
    for (const double rate : {0.01, 0.05}) {
        std::mt19937 rng(static_cast<uint32_t>(rate * 1000));
        std::bernoulli_distribution flip(rate);
        Bytes bits = clean;
        int flipped = 0;
        for (size_t i = 0; i < bits.size(); ++i) {
            for (int b = 0; b < (i % kBytes == kBytes - 1 ? 6 : 8); ++b) {
                if (flip(rng)) {
                    bits[i] = static_cast<uint8_t>(bits[i] ^ (1 << b));
                    ++flipped;
                }
            }
        }
        ASSERT_GT(flipped, 0);
        const Samples decoded = decodeAll(bits);
        ASSERT_EQ(decoded.size(), reference.size());
        const std::vector<double> levels = blockLevels(decoded);
        EXPECT_LT(*std::max_element(levels.begin(), levels.end()), 2.0 * loudest) << rate;
        EXPECT_NEAR(libaudiotest::db(libaudiotest::rms(decoded) / libaudiotest::rms(reference)), 0.0, 3.0) << rate;
    }
}

TEST(MelpeCodecTest, ProtectedBitErrorsAreCorrectedAndErasedFramesConcealed) {
    const Bytes clean = readBytes(goldenPath("speech-2400.bit"));
    ASSERT_FALSE(clean.empty());
    const Samples reference = decodeAll(clean);
    const size_t frames = clean.size() / kBytes;

    // One wrong bit in each protected word of an unvoiced frame: the speech
    // comes out exactly as without it.
    size_t unvoiced = frames;
    for (size_t f = 10; f < frames && unvoiced == frames; ++f) {
        melpe_frame_indices fields = {};
        unpack_fields_2400(&clean[f * kBytes], &fields);
        if (weight(fields.pitch_code) <= 1)
            unvoiced = f;
    }
    ASSERT_LT(unvoiced, frames) << "the golden speech has unvoiced frames";
    Bytes corrupted = clean;
    editFrame(&corrupted[unvoiced * kBytes], [](melpe_frame_indices& f) {
        f.lsf_index[0] ^= 1 << 5;   // word A
        f.fs_index ^= 1 << 6;       // word B
        f.gain_index[1] ^= 1 << 3;  // word C
        f.jitter_index ^= 1;        // word D
    });
    ASSERT_NE(corrupted, clean);
    EXPECT_EQ(decodeAll(corrupted), reference);

    // Frames with a weight-2 pitch code, and an unvoiced frame whose first
    // word has two wrong bits, repeat the previous frame: speech goes on at
    // about the level around them, and the decoder is back in step after.
    struct Case {
        const char* name;
        size_t frame;
        int count;
        bool unvoicedWord;
    };
    for (const Case c : {Case{"pitch code", frames / 2, 3, false}, Case{"first word", unvoiced, 1, true}}) {
        Bytes bits = clean;
        for (int k = 0; k < c.count; ++k) {
            editFrame(&bits[(c.frame + k) * kBytes], [&](melpe_frame_indices& f) {
                if (c.unvoicedWord) {
                    f.lsf_index[0] ^= (1 << 6) | (1 << 5);
                } else {
                    f.pitch_code = 3;
                }
            });
        }
        melpetest::DecoderBlock decoder;
        Samples out(reference.size());
        int16_t* at = out.data();
        for (size_t f = 0; f < frames; ++f, at += kFrame) {
            ASSERT_EQ(melpe_decode(decoder.state(), at, 0, kFrame, kRate2400, &bits[f * kBytes]), kFrame);
            const bool erased = f >= c.frame && f < c.frame + static_cast<size_t>(c.count);
            EXPECT_EQ(decoder.state()->erase, erased ? 1 : 0) << c.name << " frame " << f;
        }
        const std::vector<double> got = blockLevels(out), want = blockLevels(reference);
        for (int k = 0; k < c.count; ++k) {
            const size_t f = c.frame + static_cast<size_t>(k);
            const double around = std::max({want[f - 1], want[f], want[f + 1], 1.0});
            EXPECT_LT(got[f], 4.0 * around) << c.name << " frame " << f;
        }
        // Ten frames on, the memories have forgotten the concealment.
        const size_t later = (c.frame + static_cast<size_t>(c.count) + 10) * kFrame;
        EXPECT_NEAR(libaudiotest::rms(Samples(out.begin() + static_cast<long>(later), out.end())),
                    libaudiotest::rms(Samples(reference.begin() + static_cast<long>(later), reference.end())),
                    0.1 * libaudiotest::rms(reference))
            << c.name;
    }
}

TEST(MelpeCodecTest, RunsOfFramesWriteOnlyWhatFits) {
    Samples speech = libaudiotest::readSamples(goldenPath("speech.raw"));
    speech.resize(10 * kFrame + 50);
    const Bytes all = encodeAll(Samples(speech.begin(), speech.begin() + 10 * kFrame));
    const Samples decodedAll = decodeAll(all);

    // Encoding: frames whose samples are all there and whose bytes fit.
    struct EncodeCase {
        int samples;
        int capacity;
        int bytes;
    };
    for (const EncodeCase c :
         {EncodeCase{0, 70, 0}, EncodeCase{179, 70, 0}, EncodeCase{181, 70, 7}, EncodeCase{10 * kFrame + 50, 70, 70},
          EncodeCase{10 * kFrame, 20, 14}, EncodeCase{10 * kFrame, 0, 0}}) {
        melpetest::EncoderBlock encoder;
        Samples input = speech;
        Bytes out(80, 0xA5);
        EXPECT_EQ(melpe_encode_frames(encoder.state(), input.data(), c.samples, 0, kRate2400, out.data(), c.capacity),
                  c.bytes)
            << c.samples << " samples into " << c.capacity << " bytes";
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.bytes, all.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + c.bytes, out.end(), [](uint8_t b) { return b == 0xA5; }));
    }

    // Decoding: whole frames whose samples fit; a short tail of bytes waits.
    struct DecodeCase {
        int bytes;
        int capacity;
        int samples;
    };
    for (const DecodeCase c :
         {DecodeCase{0, 1800, 0}, DecodeCase{6, 1800, 0}, DecodeCase{7, 1800, 180}, DecodeCase{70, 1800, 1800},
          DecodeCase{73, 1800, 1800}, DecodeCase{70, 810, 720}, DecodeCase{70, 179, 0}, DecodeCase{70, 0, 0}}) {
        melpetest::DecoderBlock decoder;
        Samples out(1900, 0x5A5A);
        Bytes input = all;
        input.resize(80, 0xFF);
        EXPECT_EQ(melpe_decode_frames(decoder.state(), input.data(), c.bytes, 0, kRate2400, out.data(), c.capacity),
                  c.samples)
            << c.bytes << " bytes into " << c.capacity << " samples";
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.samples, decodedAll.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + c.samples, out.end(), [](int16_t s) { return s == 0x5A5A; }));
    }

    // Frame by frame or all at once, the same samples.
    melpetest::DecoderBlock decoder;
    Samples one(decodedAll.size());
    for (size_t f = 0; f < 10; ++f) {
        ASSERT_EQ(melpe_decode(decoder.state(), one.data() + f * kFrame, 0, kFrame, kRate2400, &all[f * kBytes]), kFrame);
    }
    EXPECT_EQ(one, decodedAll);
}

TEST(MelpeCodecTest, OtherRatesAreRefusedAndStateBlocksAreIndependent) {
    int size = 0;
    melpe_decoder_size(&size);
    EXPECT_EQ(size, 1512);

    Samples speech = libaudiotest::readSamples(goldenPath("speech.raw"));
    speech.resize(20 * kFrame);
    const Bytes bits = encodeAll(speech);
    const Samples reference = decodeAll(bits);

    // Rates that do not exist write nothing and leave both blocks as a
    // 2400 bit/s stream needs them, also in the middle of a stream with a
    // synthesis tail carried.
    for (const int rate : {4800, 0, -2400}) {
        melpetest::EncoderBlock encoder;
        Samples input(720, 1000);
        Bytes out(11, 0xA5);
        EXPECT_EQ(melpe_encode(encoder.state(), input.data(), 0, rate, out.data()), 0) << rate;
        EXPECT_EQ(out, Bytes(11, 0xA5)) << rate;
        EXPECT_EQ(input, Samples(720, 1000)) << rate;
        Samples again = speech;
        Bytes coded(bits.size());
        ASSERT_EQ(melpe_encode_frames(encoder.state(), again.data(), static_cast<int>(again.size()), 0, kRate2400,
                                      coded.data(), static_cast<int>(coded.size())),
                  static_cast<int>(coded.size()));
        EXPECT_EQ(coded, bits) << rate;

        melpetest::DecoderBlock decoder;
        Samples after(reference.size());
        ASSERT_EQ(melpe_decode_frames(decoder.state(), bits.data(), 5 * kBytes, 0, kRate2400, after.data(), 5 * kFrame),
                  5 * kFrame);
        ASSERT_GT(decoder.state()->syn_begin, 0) << "a tail is carried";
        Samples pcm(720, 77);
        EXPECT_EQ(melpe_decode(decoder.state(), pcm.data(), 0, 720, rate, bits.data()), 0) << rate;
        EXPECT_EQ(pcm, Samples(720, 77)) << rate;
        ASSERT_EQ(
            melpe_decode_frames(decoder.state(), bits.data() + 5 * kBytes, static_cast<int>(bits.size()) - 5 * kBytes,
                                0, kRate2400, after.data() + 5 * kFrame, static_cast<int>(after.size()) - 5 * kFrame),
            static_cast<int>(after.size()) - 5 * kFrame);
        EXPECT_EQ(after, reference) << rate;
    }

    // Two decoders side by side; a block used before and initialised again
    // decodes as a fresh one.
    melpetest::DecoderBlock a, b;
    Samples outA(reference.size()), outB(reference.size());
    for (size_t f = 0; f < bits.size() / kBytes; ++f) {
        melpe_decode(a.state(), outA.data() + f * kFrame, 0, kFrame, kRate2400, &bits[f * kBytes]);
        melpe_decode(b.state(), outB.data() + f * kFrame, 0, kFrame, kRate2400, &bits[f * kBytes]);
    }
    EXPECT_EQ(outA, reference);
    EXPECT_EQ(outB, reference);
    melpe_decoder_init(a.state());
    melpe_decode_frames(a.state(), bits.data(), static_cast<int>(bits.size()), 0, kRate2400, outA.data(),
                        static_cast<int>(outA.size()));
    EXPECT_EQ(outA, reference);
    // Whatever the block held, init is a full reset.
    std::memset(static_cast<void*>(b.state()), 0xA5, static_cast<size_t>(size));
    melpe_decoder_init(b.state());
    melpe_decode_frames(b.state(), bits.data(), static_cast<int>(bits.size()), 0, kRate2400, outB.data(),
                        static_cast<int>(outB.size()));
    EXPECT_EQ(outB, reference);

    // Without the postfilter: other samples, about the same level.
    const Samples plain = decodeAll(bits, 1);
    EXPECT_NE(plain, reference);
    EXPECT_NEAR(libaudiotest::db(libaudiotest::rms(plain) / libaudiotest::rms(reference)), 0.0, 3.0);
}
