// CVSD: bit order and step adaptation against a reference written here from
// the algorithm's description, the decoder following the encoder, framing at
// the internal formats and bounded decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "audio/CodecTestSupport.h"
#include "audio/CvsdCodec.h"
#include "foundation/RecordingLogger.h"

namespace {

using testsupport::Format;

// A second, deliberately plain rendering of the modulator: bits kept as a
// list, packed most significant bit first at the end.
struct ReferenceModulator {
    // Predicted signal level in sample units. It is left unclipped, so it can run past the 16-bit
    // range; only decode's output is limited.
    float integrator = 0.0f;
    float step = 2000.0f;
    int run = 0;
    // Starting at 0 makes the first bit asymmetric: a 0 counts as a repeat and keeps the step at
    // 2000, while a 1 counts as a change and shrinks it to 1960.
    int lastBit = 0;
    float previousInput = 0.0f;
    std::vector<float> integrators;  // after each bit

    // Applies one bit to the state, for encode and decode alike, so that equal bits give equal
    // integrators. The integrator moves by the step as it stood before this bit, and only then is
    // the step adapted; swapping the two would break the exact match. The step grows from the
    // third equal bit in a row and shrinks at each change: bits 1, 1, 1 from the start give 1960,
    // 1960, 2077.6.
    void adapt(int bit) {
        integrator = integrator * 0.98f + (bit == 1 ? step : -step);
        integrators.push_back(integrator);
        if (bit == lastBit) {
            run = run + 1;
            if (run >= 3) {
                step = step * 1.06f;
                if (step > 16000.0f) {
                    step = 16000.0f;
                }
            }
        } else {
            run = 1;
            lastBit = bit;
            step = step * 0.98f;
            if (step < 50.0f) {
                step = 50.0f;
            }
        }
    }

    std::vector<std::uint8_t> encode(const std::vector<std::int16_t>& samples) {
        std::vector<int> bits;
        for (std::int16_t sample : samples) {
            const float x = sample;
            // Amounts to x minus 0.005 times the previous sample: a steady 1000 gives 1000 first
            // and 995 afterwards. Results are compared exactly, so the order of the float
            // operations matters.
            const float y = x - previousInput + 0.995f * previousInput;
            previousInput = x;
            const int bit = y >= integrator ? 1 : 0;
            bits.push_back(bit);
            adapt(bit);
        }
        std::vector<std::uint8_t> bytes((bits.size() + 7) / 8, 0);
        for (std::size_t i = 0; i < bits.size(); ++i) {
            if (bits[i] == 1) {
                bytes[i / 8] = static_cast<std::uint8_t>(bytes[i / 8] | (0x80 >> (i % 8)));
            }
        }
        return bytes;
    }

    std::vector<std::int16_t> decode(const std::vector<std::uint8_t>& bytes) {
        std::vector<std::int16_t> out;
        for (std::size_t i = 0; i < bytes.size() * 8; ++i) {
            adapt((bytes[i / 8] & (0x80 >> (i % 8))) != 0 ? 1 : 0);
            float v = integrator;
            // Limits a copy and leaves the integrator alone. It has to come before the cast, which
            // truncates towards zero and is undefined for a float outside the target range.
            v = v > 32767.0f ? 32767.0f : (v < -32768.0f ? -32768.0f : v);
            out.push_back(static_cast<std::int16_t>(v));
        }
        return out;
    }
};

std::vector<std::int16_t> noise(std::size_t n, int seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    std::uniform_int_distribution<int> value(-32768, 32767);
    std::vector<std::int16_t> samples(n);
    for (auto& s : samples) {
        s = static_cast<std::int16_t>(value(random));
    }
    return samples;
}

struct Signal {
    std::string name;
    std::vector<std::int16_t> samples;
};

std::vector<Signal> signals() {
    std::vector<Signal> list;
    list.push_back({"silence", std::vector<std::int16_t>(1600, 0)});
    list.push_back({"tone", testsupport::tone({8000, 1}, 1000.0, 12000.0, 1600)});
    list.push_back({"lowTone", testsupport::tone({8000, 1}, 150.0, 30000.0, 1600)});
    list.push_back({"noise", noise(1600, 3)});
    std::vector<std::int16_t> square(1600);
    for (std::size_t i = 0; i < square.size(); ++i) {
        square[i] = (i / 200) % 2 == 0 ? 32767 : -32768;
    }
    list.push_back({"fullScaleSquare", square});
    return list;
}

TEST(CvsdState, EncoderMatchesTheReferenceBitForBit) {
    for (const Signal& signal : signals()) {
        CvsdState state;
        ReferenceModulator reference;
        // Several calls of uneven size: the state carries across calls.
        std::vector<std::uint8_t> ours;
        std::size_t at = 0;
        // The sizes add up to the 1600 samples of each signal and are multiples of 8. A call packs
        // its bits from the top of a fresh byte, so another size would leave padding inside the
        // joined stream.
        for (std::size_t size : {160u, 8u, 320u, 1112u}) {
            std::vector<std::uint8_t> bytes(size / 8);
            ASSERT_EQ(state.encode(signal.samples.data() + at, size, bytes.data()), size / 8);
            ours.insert(ours.end(), bytes.begin(), bytes.end());
            at += size;
        }
        // This call runs the reference, so it must precede the two state checks, which compare the
        // final floats exactly.
        EXPECT_EQ(ours, reference.encode(signal.samples)) << signal.name;
        EXPECT_EQ(state.integrator(), reference.integrator) << signal.name;
        EXPECT_EQ(state.step(), reference.step) << signal.name;
    }
}

TEST(CvsdState, DecoderMatchesTheReferenceAndFollowsTheEncoder) {
    for (const Signal& signal : signals()) {
        CvsdState encoder;
        ReferenceModulator encoderReference;
        std::vector<std::uint8_t> bits(signal.samples.size() / 8);
        encoder.encode(signal.samples.data(), signal.samples.size(), bits.data());
        // Run for its side effect: the integrator recorded after each bit, read in the loop below.
        encoderReference.encode(signal.samples);

        CvsdState decoder;
        std::vector<std::int16_t> ours(signal.samples.size());
        decoder.decode(bits.data(), signal.samples.size(), ours.data());
        ReferenceModulator decoderReference;
        EXPECT_EQ(ours, decoderReference.decode(bits)) << signal.name;

        // Fed the same bits, the decoder's integrator is the encoder's.
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const float v = std::clamp(encoderReference.integrators[i], -32768.0f, 32767.0f);
            ASSERT_EQ(ours[i], static_cast<std::int16_t>(v)) << signal.name << " at " << i;
        }
    }
}

TEST(CvsdState, SilenceAlternatesFromTheFirstSampleWhileTheStepDecays) {
    CvsdState state;
    const std::vector<std::int16_t> silence(800, 0);
    std::vector<std::uint8_t> bytes(100);
    state.encode(silence.data(), silence.size(), bytes.data());
    for (std::uint8_t byte : bytes) {
        ASSERT_EQ(byte, 0xAA);
    }
    // Each bit differs from the one before, so the step shrinks by 2 percent every time and falls
    // from 2000 to the floor of 50 at about the 183rd of the 800 samples.
    EXPECT_EQ(state.step(), CvsdState::kMinStep);
}

TEST(CvsdState, PartialLastByteKeepsItsBitsAtTheTop) {
    CvsdState state;
    const std::vector<std::int16_t> silence(20, 0);
    std::uint8_t bytes[4] = {0, 0, 0, 0x77};
    // Twenty bits fill two bytes and the top half of a third, hence 0xA0; the fourth byte is a
    // guard that must keep its 0x77.
    ASSERT_EQ(state.encode(silence.data(), 20, bytes), 3u);
    EXPECT_EQ(bytes[0], 0xAA);
    EXPECT_EQ(bytes[1], 0xAA);
    EXPECT_EQ(bytes[2], 0xA0);
    EXPECT_EQ(bytes[3], 0x77);
}

TEST(CvsdState, StepStaysWithinItsLimits) {
    // A long run of equal bits saturates the step, and the output clips.
    CvsdState decoder;
    const std::vector<std::uint8_t> ones(50, 0xFF);
    std::vector<std::int16_t> out(400);
    decoder.decode(ones.data(), 400, out.data());
    // The first 1 gives a step of 1960, and growth by 6 percent from the third bit on reaches
    // 16000 at about the 39th of these 400 ones.
    EXPECT_EQ(decoder.step(), CvsdState::kMaxStep);
    EXPECT_EQ(out.back(), 32767);

    for (const Signal& signal : signals()) {
        CvsdState s;
        for (std::size_t i = 0; i < signal.samples.size(); ++i) {
            std::uint8_t byte = 0;
            s.encode(&signal.samples[i], 1, &byte);
            ASSERT_GE(s.step(), CvsdState::kMinStep) << signal.name;
            ASSERT_LE(s.step(), CvsdState::kMaxStep) << signal.name;
        }
    }
}

TEST(CVSDEncoder, PacketsAt8kMonoAreTwentyBytesOfTheStream) {
    CVSDEncoder encoder;
    testsupport::configureLikeFactory(encoder, {8000, 1});
    ASSERT_TRUE(encoder.start());
    EXPECT_EQ(encoder.resampler(), nullptr);
    EXPECT_EQ(encoder.getFramingMs(), 20);
    EXPECT_EQ(encoder.getBufferMs(), 20);
    EXPECT_EQ(encoder.getRtpTsMultiplier(), 8);

    const auto input = testsupport::tone({8000, 1}, 700.0, 9000.0, 800);
    // Chunks of 100 samples do not line up with the 160 of a packet, so the encoder has to carry
    // the rest over: the second chunk completes a packet and leaves 40.
    const auto packets = testsupport::encodeAll(encoder, input, 100);
    ASSERT_EQ(packets.size(), 5u);
    std::vector<std::uint8_t> stream;
    for (const auto& packet : packets) {
        ASSERT_EQ(packet.size(), 20u);
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    ReferenceModulator reference;
    // Equality with one continuous reference run shows that the modulator state is not reset
    // between packets.
    EXPECT_EQ(stream, reference.encode(input));
}

TEST(CVSDEncoder, PacketsAt16kStereoAreTwentyBytesForOneHundredSixtySamples) {
    CVSDEncoder encoder;
    testsupport::configureLikeFactory(encoder, {16000, 2});
    ASSERT_TRUE(encoder.start());
    ASSERT_NE(encoder.resampler(), nullptr);

    const auto input = testsupport::tone({16000, 2}, 500.0, 8000.0, 16000);
    std::uint8_t out[IEncoder::kMaxPacketBytes];
    std::size_t packets = 0;
    for (std::size_t at = 0; at < input.size(); at += 640) {
        encoder.appendPcm(input.data() + at, 640, 0);
        std::uint64_t samples = 0;
        const std::uint64_t bytes = encoder.encode(out, samples);
        // Each 640-sample block is 20 ms of stereo at 16 kHz, which becomes 160 mono samples at 8
        // kHz. Nothing may stay queued after the call, even when it returned no packet.
        EXPECT_EQ(encoder.pendingSamples(), 0u);
        if (bytes != 0) {
            ++packets;
            ASSERT_EQ(bytes, 20u);
            ASSERT_EQ(samples, 160u);
        }
    }
    // A few packets may be dropped while the resampler fills its filter.
    EXPECT_GE(packets, 45u);
}

TEST(CVSDCodec, ToneSurvivesARoundTrip) {
    CVSDEncoder encoder;
    CVSDDecoder decoder;
    testsupport::configureLikeFactory(encoder, {8000, 1});
    testsupport::configureLikeFactory(decoder, {8000, 1});
    ASSERT_TRUE(encoder.start());
    ASSERT_TRUE(decoder.start());
    const auto input = testsupport::tone({8000, 1}, 300.0, 8000.0, 8000);
    const auto output = testsupport::decodeAll(decoder, testsupport::encodeAll(encoder, input, 160));
    ASSERT_EQ(output.size(), input.size());
    // Leaves out the first 100 ms, while the step adapts. The remaining 7200 samples hold 270
    // periods of 300 Hz and 360 of 400 Hz, so the input tone itself adds nothing to the 400 Hz
    // share.
    const std::vector<std::int16_t> steady(output.begin() + 800, output.end());
    EXPECT_GT(testsupport::toneShare(steady, 8000, 300), 0.5);
    EXPECT_LT(testsupport::toneShare(steady, 8000, 400), 0.05);
}

TEST(CVSDDecoder, EightSamplesPerByteNeverPastTheCallersCapacity) {
    struct Case {
        Format format;
        std::uint64_t capacity;
    };
    // The payload holds 1400 times 8, or 11200, samples at 8 kHz mono and four times that, 44800,
    // at 16 kHz stereo. The first and last cases fit exactly; the others must be cut.
    const Case cases[] = {
        {{8000, 1}, 11200}, {{8000, 1}, 1001}, {{8000, 1}, 3}, {{16000, 2}, 333}, {{16000, 2}, 44800}};
    const std::vector<std::uint8_t> payload(1400, 0xC3);
    for (const Case& c : cases) {
        testsupport::RecordingLogger log;
        CVSDDecoder decoder;
        testsupport::configureLikeFactory(decoder, c.format);
        ASSERT_TRUE(decoder.start());
        // Twice: the first call through a resampler may yield nothing while it
        // fills its filter.
        for (int call = 0; call < 2; ++call) {
            std::vector<std::int16_t> out(c.capacity + 64, 0x4321);
            const std::int32_t n = decoder.decode(payload.data(), payload.size(), out.data(), c.capacity);
            // Without a resampler the count is exact on both calls; with one, only the second call
            // must yield something, and the capacity still holds.
            if (c.format.rate == 8000) {
                EXPECT_EQ(static_cast<std::uint64_t>(n), std::min<std::uint64_t>(c.capacity, 11200));
            } else if (call == 1) {
                EXPECT_GT(n, 0) << c.capacity;
            }
            EXPECT_LE(static_cast<std::uint64_t>(n), c.capacity);
            for (std::size_t i = c.capacity; i < out.size(); ++i) {
                ASSERT_EQ(out[i], 0x4321) << "written past the capacity at " << i;
            }
        }
        const bool cut = c.capacity < (c.format.rate == 8000 ? 11200u : 44800u);
        EXPECT_EQ(log.mentions("payload of 1400 bytes holds 11200 samples"), cut) << c.capacity;
    }
}

}  // namespace
