// AudioUtils::Resampler: channel conversion at equal rates, and rate
// conversion checked on tones (frequency, level and length preserved).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <numbers>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/AudioSamples.h"
#include "audio/Resampler.h"

namespace {

using libaudiotest::channel;
using libaudiotest::db;
using libaudiotest::dominantFrequency;
using libaudiotest::rms;
using libaudiotest::tone;
using Samples = std::vector<std::int16_t>;

// Checks the converter in three stages: exact sample values where only channels change, tones
// through 20 ms streaming calls, and measured quality. One converter serves all blocks of a
// stream, because its filter history has to carry over from call to call. The quality tests
// synthesise a signal, run it through a new converter, write input and output to files and hand
// both to a Python script. The script's printed name and value pairs come back as a map that the
// tests hold against their limits. Lengths passed to the converter count samples over all
// channels, not frames.
constexpr std::int16_t kSentinel = 0x5A5A;

TEST(ResamplerTest, EqualRatesConvertChannels) {
    AudioUtils::Resampler monoToStereo(16000, 1, 16000, 2);
    const Samples mono = {1, -2, 3};
    Samples out(6);
    ASSERT_EQ(monoToStereo.process(mono.data(), mono.size(), out.data(), out.size()), 6u);
    EXPECT_EQ(out, (Samples{1, 1, -2, -2, 3, 3}));

    // The pair is averaged and rounded toward zero: 3 and 4 give 3, -3 and -4 give -3. The two
    // 32767s sum to 65534, so the sum needs more than 16 bits.
    AudioUtils::Resampler stereoToMono(16000, 2, 16000, 1);
    const Samples stereo = {3, 4, -3, -4, 32767, 32767};
    Samples down(3);
    ASSERT_EQ(stereoToMono.process(stereo.data(), stereo.size(), down.data(), down.size()), 3u);
    EXPECT_EQ(down, (Samples{3, -3, 32767}));

    AudioUtils::Resampler copy(8000, 1, 8000, 1);
    Samples copied(3);
    // At equal formats a capacity below the input length yields nothing at all, not a shortened
    // copy, and the same object still copies in full on the next call.
    EXPECT_EQ(copy.process(mono.data(), mono.size(), copied.data(), 2), 0u) << "capacity below n";
    ASSERT_EQ(copy.process(mono.data(), mono.size(), copied.data(), 3), 3u);
    EXPECT_EQ(copied, mono);
}

TEST(ResamplerTest, MonoToStereoInPlaceAndWithinCapacity) {
    AudioUtils::Resampler resampler(8000, 1, 8000, 2);
    // Input and output share the buffer. Writing front to back would put the second 5 over the 6
    // before it is read.
    Samples buffer = {5, 6, 7, 0, 0, 0};
    ASSERT_EQ(resampler.process(buffer.data(), 3, buffer.data(), buffer.size()), 6u);
    EXPECT_EQ(buffer, (Samples{5, 5, 6, 6, 7, 7}));

    const Samples in = {1, 2, 3, 4};
    Samples out(6, kSentinel);
    // Five slots hold two whole stereo frames. The fifth slot stays untouched, since half a frame
    // would shift the channels of whatever follows.
    EXPECT_EQ(resampler.process(in.data(), in.size(), out.data(), 5), 4u);
    EXPECT_EQ(out, (Samples{1, 1, 2, 2, kSentinel, kSentinel}));
}

// A rate of zero, channel counts other than one or two, and a rate ratio of 300 are rejected in
// the constructor, so no object with such a format ever reaches process.
TEST(ResamplerTest, RefusesUnsupportedFormats) {
    EXPECT_THROW(AudioUtils::Resampler(0, 1, 8000, 1), std::invalid_argument);
    EXPECT_THROW(AudioUtils::Resampler(8000, 3, 8000, 1), std::invalid_argument);
    EXPECT_THROW(AudioUtils::Resampler(8000, 1, 16000, 0), std::invalid_argument);
    EXPECT_THROW(AudioUtils::Resampler(8000, 1, 8000 * 300, 1), std::invalid_argument);
}

struct RateCase {
    std::int32_t inRate;
    std::int32_t inChannels;
    std::int32_t outRate;
    std::int32_t outChannels;
    // When set, process gets the same buffer as input and output.
    bool inPlace;
};

// GoogleTest finds this through the namespace of the argument's type and uses it to show the
// parameter in failure messages. Without it the raw bytes of the struct are printed.
void PrintTo(const RateCase& c, std::ostream* out) {
    *out << c.inRate << "x" << c.inChannels << " to " << c.outRate << "x" << c.outChannels;
}

class ResamplerRateTest : public ::testing::TestWithParam<RateCase> {};

// One second of a 1 kHz tone in 20 ms blocks comes out at the output rate
// with its frequency and level, ratio x as many samples (the converter holds
// no input back), never more than the capacity of each call.
TEST_P(ResamplerRateTest, ToneKeepsFrequencyLevelAndLength) {
    const RateCase c = GetParam();
    AudioUtils::Resampler resampler(c.inRate, c.inChannels, c.outRate, c.outChannels);
    const Samples input = tone(c.inRate, c.inChannels, 1000.0, 10000.0, static_cast<std::size_t>(c.inRate));
    // Samples over all channels in 20 ms. The input rates used divide by 50 without remainder
    // (44100 gives 882), so the blocks cover the second exactly and the last one ends at the end
    // of the input.
    const std::size_t block = static_cast<std::size_t>(c.inRate / 50 * c.inChannels);
    Samples output;
    for (std::size_t at = 0; at < input.size(); at += block) {
        // Twice the nominal output of a block, so a call that yields too much is seen in the total
        // length instead of being cut off.
        const std::size_t capacity = static_cast<std::size_t>(c.outRate / 50 * c.outChannels) * 2;
        // An in-place buffer must also hold the input, which can be longer than the output: 48 kHz
        // to 16 kHz has a block of 960 samples against a capacity of 640. The four extra entries
        // are the guard.
        Samples buffer(std::max(capacity, block) + 4, kSentinel);
        if (c.inPlace) {
            std::copy(input.begin() + static_cast<std::ptrdiff_t>(at),
                      input.begin() + static_cast<std::ptrdiff_t>(at + block), buffer.begin());
        }
        const std::int16_t* in = c.inPlace ? buffer.data() : input.data() + at;
        const std::uint64_t n = resampler.process(in, block, buffer.data(), capacity);
        ASSERT_LE(n, capacity);
        ASSERT_EQ(n % static_cast<std::uint64_t>(c.outChannels), 0u);
        // Skipped in place, because there the input itself may lie beyond the capacity. Otherwise
        // the guard is reliable: the sentinel is 23130, far above the tone's peak of 10000.
        if (!c.inPlace) {
            for (std::size_t i = capacity; i < buffer.size(); ++i) {
                ASSERT_EQ(buffer[i], kSentinel) << "written past the capacity at " << i;
            }
        }
        output.insert(output.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const double expectedFrames = c.outRate;
    const double frames = static_cast<double>(output.size()) / c.outChannels;
    // Allows one frame of deviation over the whole second, so even a small loss repeated in each
    // of the 50 calls would fail.
    EXPECT_NEAR(frames, expectedFrames, 1.0);

    const std::size_t skip = static_cast<std::size_t>(c.outRate / 10);  // past the converter's start-up
    for (std::int32_t ch = 0; ch < c.outChannels; ++ch) {
        const Samples mono = channel(output, c.outChannels, ch, skip);
        EXPECT_NEAR(dominantFrequency(mono, c.outRate), 1000.0, 10.0);
        // A sine's RMS is its amplitude over the square root of 2, here about 7071. Half a dB
        // either way allows roughly 6 %.
        EXPECT_NEAR(db(rms(mono) / (10000.0 / std::sqrt(2.0))), 0.0, 0.5);
    }
}

// The pair 44100 to 16000 reduces to 441:160, the one ratio here with no whole-number factor. Both
// in-place cases convert downward, where the output is shorter than the input.
INSTANTIATE_TEST_SUITE_P(Conversions, ResamplerRateTest,
                         ::testing::Values(RateCase{8000, 1, 16000, 1, false}, RateCase{16000, 2, 8000, 1, false},
                                           RateCase{8000, 1, 48000, 2, false}, RateCase{48000, 1, 16000, 1, true},
                                           RateCase{44100, 1, 16000, 2, false}, RateCase{16000, 1, 8000, 1, true}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             const RateCase& c = info.param;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and requires them to be unique, so the text from PrintTo,
                             // which has spaces, cannot serve here.
                             return std::to_string(c.inRate) + "x" + std::to_string(c.inChannels) + "_to_" +
                                    std::to_string(c.outRate) + "x" + std::to_string(c.outChannels) +
                                    (c.inPlace ? "_inPlace" : "");
                         });

// The converter's quality on the engine's conversions, measured by numpy from
// files of what 20 ms streaming calls produced: passband flatness, rejection
// of images (upward) and aliases (downward), THD+N and delay. The limits sit
// just above the measured figures, well below what a linear interpolator or a
// short filter reaches, and every call must yield exactly its block's share.
constexpr const char* kQualityJudge = R"(
import sys
import numpy as np

def load(path, channels):
    x = np.fromfile(path, dtype='<i2').astype(np.float64).reshape(-1, channels)
    if channels == 2 and not np.array_equal(x[:, 0], x[:, 1]):
        print('channels_differ 1')
    return x[:, 0]

mode, in_path, in_rate, in_ch, out_path, out_rate, out_ch = sys.argv[1:8]
in_rate, in_ch, out_rate, out_ch = int(in_rate), int(in_ch), int(out_rate), int(out_ch)
freqs = [int(f) for f in sys.argv[8:]]
x = load(in_path, in_ch)
y = load(out_path, out_ch)
low = min(in_rate, out_rate)

# One second from 0.1 s, past the start and the delay: every whole-Hz tone
# completes whole cycles, so bin k holds k Hz without leakage, as amplitude.
def spectrum(s, rate):
    seg = s[rate // 10: rate // 10 + rate]
    return np.fft.rfft(seg) / (len(seg) / 2)

def db(v):
    return 20 * np.log10(max(v, 1e-30))

if mode == 'tones':
    sx, sy = spectrum(x, in_rate), spectrum(y, out_rate)
    gains = np.array([db(abs(sy[f]) / abs(sx[f])) for f in freqs])
    print('ripple_db %.6f' % (gains.max() - gains.min()))
    print('gain_db %.6f' % gains.mean())
    if out_rate > in_rate:
        level = np.mean([abs(sx[f]) for f in freqs])
        print('reject_db %.2f' % db(np.abs(sy[int(0.575 * low):]).max() / level))
elif mode == 'stop':
    # The first tone is in the passband: it keeps the rounding of the output
    # from hiding what the others fold back.
    sx, sy = spectrum(x, in_rate), spectrum(y, out_rate)
    level = np.mean([abs(sx[f]) for f in freqs[1:]])
    sy[0] = 0
    sy[freqs[0]] = 0
    print('reject_db %.2f' % db(np.abs(sy).max() / level))
elif mode == 'thdn':
    f = freqs[0]
    for name, s, rate in (('input', x, in_rate), ('output', y, out_rate)):
        sp = spectrum(s, rate)
        fundamental = abs(sp[f])
        sp[0] = 0
        sp[f] = 0
        rest = np.sqrt(np.sum(np.abs(sp[:rate // 2]) ** 2) / 2)
        print('thdn_%s_db %.2f' % (name, db(rest / (fundamental / np.sqrt(2)))))
elif mode == 'delay':
    at = int(np.argmax(np.abs(x)))
    peak = int(np.argmax(np.abs(y)))
    span = max(1, out_rate // 1000)
    k = np.arange(max(0, peak - span), min(len(y), peak + span + 1))
    energy = y[k] ** 2
    centre = np.sum(k * energy) / np.sum(energy)
    print('delay_ms %.4f' % ((centre / out_rate - at / in_rate) * 1000))
)";

struct QualityCase {
    std::int32_t inRate;
    std::int32_t inChannels;
    std::int32_t outRate;
    std::int32_t outChannels;
    // Expected delay, which in the cases below equals 64 samples at the lower of the two rates: 8
    // ms at 8 kHz, 4 ms at 16 kHz.
    double delayMs;
};

void PrintTo(const QualityCase& c, std::ostream* out) {
    *out << c.inRate << "x" << c.inChannels << " to " << c.outRate << "x" << c.outChannels;
}

class ResamplerQualityTest : public ::testing::TestWithParam<QualityCase> {
protected:
    // The judge's files go into the folder, so a test without one must not run. A fatal failure in
    // SetUp makes GoogleTest skip the test body.
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }

    // `frames` of the sum of `tones` (Hz, amplitude) with fixed random phases,
    // the same on every input channel.
    Samples tones(const std::vector<std::pair<int, double>>& list, std::size_t frames) const {
        const QualityCase c = GetParam();
        // A fixed seed gives the same phases on every run, so measured figures can be compared
        // between runs.
        std::mt19937 random(7);
        std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
        std::vector<double> sum(frames, 0.0);
        for (const auto& [hz, amplitude] : list) {
            const double p = phase(random);
            for (std::size_t i = 0; i < frames; ++i) {
                // The amplitudes given by the tests add up to less than 32767 even if all peaks
                // met (16 x 1500 = 24000, 4000 + 8 x 2500 = 24000), so the narrowing to 16 bits
                // below cannot overflow. Keep to that when changing tones.
                sum[i] += amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / c.inRate + p);
            }
        }
        Samples out;
        for (const double v : sum) {
            out.insert(out.end(), static_cast<std::size_t>(c.inChannels), static_cast<std::int16_t>(std::lround(v)));
        }
        return out;
    }

    // Runs `input` through a new converter in 20 ms calls, each of which must
    // yield exactly 20 ms of output, and returns what the judge prints for
    // `mode` as name -> value.
    std::map<std::string, double> judge(const std::string& mode, const Samples& input,
                                        const std::vector<std::pair<int, double>>& list) {
        const QualityCase c = GetParam();
        // New for each run, so no filter history from an earlier signal reaches this one.
        AudioUtils::Resampler resampler(c.inRate, c.inChannels, c.outRate, c.outChannels);
        const auto block = static_cast<std::size_t>(c.inRate / 50 * c.inChannels);
        const auto expected = static_cast<std::uint64_t>(c.outRate / 50 * c.outChannels);
        Samples output;
        // Room for twice the expected amount, so a call that produces too much is reported by the
        // count check instead of being hidden by the capacity.
        Samples buffer(expected * 2);
        for (std::size_t at = 0; at + block <= input.size(); at += block) {
            const std::uint64_t n = resampler.process(input.data() + at, block, buffer.data(), buffer.size());
            EXPECT_EQ(n, expected) << "call " << at / block;
            output.insert(output.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        // Files are named by mode, so the two runs of the passband test do not overwrite each
        // other.
        const std::string in = folder_.file(mode + ".in");
        const std::string out = folder_.file(mode + ".out");
        // The stream is a temporary, so it is flushed and closed at the end of the statement,
        // before the script opens the file. The same holds for the two writes below. Samples go
        // out in the machine's byte order, and the script reads them as little-endian.
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * 2));
        std::ofstream(out, std::ios::binary)
            .write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size() * 2));
        std::ofstream(folder_.file("judge.py")) << kQualityJudge;
        // The order has to match the script's unpacking of its first seven arguments. Whatever
        // follows them is read as tone frequencies.
        std::string command = "/usr/bin/python3 " + folder_.file("judge.py") + " " + mode + " " + in + " " +
                              std::to_string(c.inRate) + " " + std::to_string(c.inChannels) + " " + out + " " +
                              std::to_string(c.outRate) + " " + std::to_string(c.outChannels);
        for (const auto& tone : list) {
            // Only the frequencies are passed on. The script measures the levels from the input
            // file, so rounding in the input does not count against the converter.
            command += " " + std::to_string(tone.first);
        }
        const libaudiotest::CommandResult result = libaudiotest::runCommand(command);
        // Keep this check: if the script fails, the map lacks its names, and reading one with []
        // gives 0.0, which a limit such as ripple below 0.001 would accept.
        EXPECT_EQ(result.exitCode, 0) << "the judge needs /usr/bin/python3 with numpy:\n" << result.output;
        std::map<std::string, double> values;
        std::istringstream lines(result.output);
        // Output is read as alternating words and numbers, so anything the script prints has to
        // keep that form.
        for (std::string name; lines >> name;) {
            lines >> values[name];
        }
        // The script prints this name only when a stereo file has differing channels. The input is
        // built alike on both, so it points at the output.
        EXPECT_EQ(values.count("channels_differ"), 0u) << "stereo output must carry one signal on both channels";
        for (const auto& [name, value] : values) {
            std::cout << "[ resampler ] " << c.inRate << "x" << c.inChannels << " -> " << c.outRate << "x"
                      << c.outChannels << " " << name << " " << value << "\n";
        }
        return values;
    }

    // Whole-Hz tones spread over [from, to), not harmonically related.
    static std::vector<std::pair<int, double>> spread(int from, int to, int count, double amplitude) {
        std::vector<std::pair<int, double>> list;
        for (int i = 0; i < count; ++i) {
            // Multiplying before dividing keeps the steps even in whole numbers, and the 0, 7 or
            // 14 Hz offset breaks up the regular spacing. From 100 to 3400 with 16 tones the list
            // starts 100, 313, 526, 718. Whole Hz matter because the script looks each tone up in
            // the spectrum bin of that number.
            list.emplace_back(from + (to - from) * i / count + 7 * (i % 3), amplitude);
        }
        return list;
    }

    // Length per channel at the input rate. Multiply by the channel count to get a buffer size.
    std::size_t frames(double seconds) const { return static_cast<std::size_t>(GetParam().inRate * seconds); }
    // The lower rate limits what can pass in either direction, so band edges are taken from it.
    std::int32_t lowRate() const { return std::min(GetParam().inRate, GetParam().outRate); }

private:
    testsupport::ScopedTempDir folder_;
};

// Flat to a thousandth of a dB up to 85 % of the lower rate's Nyquist
// frequency, unity gain, and everything that would fold back from above 57.5 %
// of the lower rate (images upward, aliases downward) 95 dB down.
TEST_P(ResamplerQualityTest, PassbandIsFlatAndImagesAndAliasesAreRejected) {
    const auto passband = spread(100, static_cast<int>(0.425 * lowRate()), 16, 1500.0);
    // The script analyses one second starting at 0.1 s, so at least 1.1 s of output is needed, and
    // 1.2 s leaves a margin for the delay.
    std::map<std::string, double> values = judge("tones", tones(passband, frames(1.2)), passband);
    EXPECT_LT(values["ripple_db"], 0.001);
    EXPECT_NEAR(values["gain_db"], 0.0, 0.01);
    // Upward, images appear in the run already made. Downward, the passband tones cannot alias, so
    // a second run with tones above the band is needed.
    if (GetParam().outRate > GetParam().inRate) {
        EXPECT_LT(values["reject_db"], -95.0) << "images";
    } else {
        // For 16 kHz to 8 kHz the tones lie between 4600 and 7900 Hz, all above the output's 4000
        // Hz limit. One left at 4600 Hz would fold back to 3400 Hz.
        auto signal = spread(static_cast<int>(0.575 * lowRate()), GetParam().inRate / 2 - 100, 8, 2500.0);
        // It has to come first: the script removes the first frequency from the output and leaves
        // it out of the reference level. Appended at the end, it would be counted as an alias.
        signal.insert(signal.begin(), {1001, 4000.0});
        values = judge("stop", tones(signal, frames(1.2)), signal);
        EXPECT_LT(values["reject_db"], -95.0) << "aliases";
    }
}

// A 997 Hz tone at -1 dBFS: the output's THD+N stays at the 16-bit floor that
// the quantised input already sets.
TEST_P(ResamplerQualityTest, ThdPlusNoiseStaysAtTheSixteenBitFloor) {
    const std::vector<std::pair<int, double>> tone = {{997, 29200.0}};
    std::map<std::string, double> values = judge("thdn", tones(tone, frames(1.2)), tone);
    EXPECT_LT(values["thdn_output_db"], -93.0);
    // Rounding a sine of this level to 16 bits puts noise about 97 dB below it. The output is
    // rounded once more, and two equal independent noises add up to 3 dB more, so 4 dB leaves
    // about 1 dB for the filter itself.
    EXPECT_LT(values["thdn_output_db"], values["thdn_input_db"] + 4.0) << "the converter adds more than rounding";
}

// A click comes out after the converter's stated delay.
TEST_P(ResamplerQualityTest, DelayIsTheFiltersHalfLength) {
    Samples click(frames(0.2) * static_cast<std::size_t>(GetParam().inChannels), 0);
    // The extra 37 frames place the click inside a 20 ms block, not on its edge. At 8 kHz it is
    // frame 837, in the sixth block of 160, with enough signal after it for the delayed peak to
    // come out.
    const std::size_t at = frames(0.1) + 37;
    for (std::int32_t ch = 0; ch < GetParam().inChannels; ++ch) {
        // Every channel gets the click in the same frame, as the script requires equal channels.
        click[at * static_cast<std::size_t>(GetParam().inChannels) + static_cast<std::size_t>(ch)] = 20000;
    }
    const std::map<std::string, double> values = judge("delay", click, {});
    // Fatal, because at() below would throw if the script printed no delay.
    ASSERT_EQ(values.count("delay_ms"), 1u);
    // The script takes the centre of the energy within 1 ms of the peak, which resolves fractions
    // of a sample. The tolerance is 0.8 of a sample at 8 kHz.
    EXPECT_NEAR(values.at("delay_ms"), GetParam().delayMs, 0.1);
    AudioUtils::Resampler resampler(GetParam().inRate, GetParam().inChannels, GetParam().outRate,
                                    GetParam().outChannels);
    // The converter's own figure is held to the same number as the measured one, so callers that
    // compensate by delayMs shift by what really happens.
    EXPECT_NEAR(resampler.delayMs(), GetParam().delayMs, 0.1);
}

// The decoders' (codec to internal), the encoders' (internal to codec) and
// the noise suppressor's (internal to 48 kHz and back) conversions.
INSTANTIATE_TEST_SUITE_P(EngineConversions, ResamplerQualityTest,
                         ::testing::Values(QualityCase{8000, 1, 16000, 2, 8.0}, QualityCase{16000, 2, 8000, 1, 8.0},
                                           QualityCase{16000, 1, 48000, 1, 4.0}, QualityCase{48000, 1, 16000, 1, 4.0},
                                           QualityCase{8000, 1, 48000, 2, 8.0}, QualityCase{48000, 2, 8000, 1, 8.0}),
                         [](const ::testing::TestParamInfo<QualityCase>& info) {
                             const QualityCase& c = info.param;
                             // The delay is not part of the name, so two cases with equal formats
                             // would clash.
                             return std::to_string(c.inRate) + "x" + std::to_string(c.inChannels) + "_to_" +
                                    std::to_string(c.outRate) + "x" + std::to_string(c.outChannels);
                         });

}  // namespace
