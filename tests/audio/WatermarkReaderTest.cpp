// The watermark reader against watermarks embedded here, chip sequences made
// by an independent python3 generator written from the scheme, in espeak-ng
// speech and in noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/AudioSamples.h"
#include "audio/WatermarkReader.h"
#include "foundation/RecordingLogger.h"
#include "support/PythonOracle.h"

namespace {

using testsupport::RecordingLogger;

// Embeds chip sequences in speech, feeds the audio to the reader in packets and checks both the
// results and the reader's log lines. The Python generator gives an independent reference for the
// sequences, and the embedding tests use its output rather than the reader's own code. Most audio
// is built so that its last packet completes a check interval, which makes the last result a scan
// of the newest samples. Lengths count interleaved samples of both channels: a chip is 160 samples
// or 5 ms, and a full sequence 127 * 160 = 20320.
constexpr std::uint64_t kSamplesPerChip = WatermarkReader::kDefaultSamplesPerChip;
constexpr std::uint64_t kSpan = kWatermarkChips * kSamplesPerChip;
constexpr std::uint64_t kPacket = 320;  // 10 ms at 16000 Hz stereo
constexpr std::uint64_t kCheckInterval = 10 * kPacket;

// The scheme as the embedder implements it: prints one line of 127 "+"/"-"
// per identifier from 1 to the argument's count.
constexpr const char* kPythonChips = R"(
import sys
def seq(i):
    regs = [[(i * 37) % 127 or 1, (0, 1)], [(i * 91) % 127 or 1, (0, 3)]]
    out = ''
    for _ in range(127):
        out += '+' if (regs[0][0] & 1) != (regs[1][0] & 1) else '-'
        for r in regs:
            s, (a, b) = r
            r[0] = (s >> 1) | ((((s >> a) ^ (s >> b)) & 1) << 6)
    return out
for i in range(1, int(open(sys.argv[1]).read()) + 1):
    print(seq(i))
)";

// Returns one string per identifier. Identifiers start at 1 and the vector at 0, so identifier 7
// is found at index 6.
std::vector<std::string> pythonChips(int count) {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::runPython(kPythonChips, std::to_string(count)));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Writes chips in the generator's notation, so that a mismatch shows up as two readable strings.
std::string asText(const std::array<std::int8_t, kWatermarkChips>& chips) {
    std::string text;
    for (const std::int8_t chip : chips) {
        text += chip > 0 ? '+' : '-';
    }
    return text;
}

// Speech from espeak-ng at 16000 Hz, the same on both channels, at least
// `minSamples` interleaved samples long and a multiple of kCheckInterval.
std::vector<std::int16_t> stereoSpeech(std::size_t minSamples) {
    libaudiotest::TempFolder folder;
    const std::vector<std::int16_t> mono = libaudiotest::speech(folder, 16000);
    std::vector<std::int16_t> stereo;
    // Whole intervals make the final packet trigger a scan. For a minimum of 3 * 20320 = 60960
    // samples the loop stops at 64000, which is 20 intervals of 3200.
    while (stereo.size() < minSamples || stereo.size() % kCheckInterval != 0) {
        // Half the stereo length is the frame index, and it wraps around when the speech is too
        // short. Without any speech the result is silence, which avoids a remainder by zero.
        const std::int16_t s = mono.empty() ? 0 : mono[(stereo.size() / 2) % mono.size()];
        stereo.push_back(s);
        stereo.push_back(s);
    }
    return stereo;
}

std::vector<std::int16_t> noise(std::size_t count, double rms) {
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 generator(12345);
    std::normal_distribution<double> gaussian(0.0, rms);
    std::vector<std::int16_t> samples(count);
    for (std::int16_t& s : samples) {
        // Clamped before the cast, since a value outside 16 bits would not survive it. The L
        // suffixes match the long from std::lround, as std::clamp needs a single type.
        s = static_cast<std::int16_t>(std::clamp(std::lround(gaussian(generator)), -32768L, 32767L));
    }
    return samples;
}

// Adds `chips` at `amplitude` to the left channel of the kSpan samples that
// end `endBefore` samples before the end of `audio`.
void embed(std::vector<std::int16_t>& audio, const std::string& chips, double amplitude, std::size_t endBefore = 0) {
    // The audio must hold at least kSpan + endBefore samples, or this unsigned subtraction wraps
    // around. For 64000 samples and endBefore 0 the sequence starts at 43680.
    const std::size_t start = audio.size() - endBefore - kSpan;
    for (std::size_t k = 0; k < kWatermarkChips; ++k) {
        const double value = chips[k] == '+' ? amplitude : -amplitude;
        // Steps over the right channel. This relies on an even start, so the audio length and
        // endBefore both have to be even.
        for (std::size_t i = 0; i < kSamplesPerChip; i += 2) {
            std::int16_t& s = audio[start + k * kSamplesPerChip + i];
            s = static_cast<std::int16_t>(std::clamp(std::lround(s + value), -32768L, 32767L));
        }
    }
}

// Feeds `audio` packet by packet and returns every scan's result.
std::vector<WatermarkResult> feed(WatermarkReader& reader, const std::vector<std::int16_t>& audio,
                                  std::uint64_t packet = kPacket) {
    std::vector<WatermarkResult> results;
    for (std::size_t at = 0; at < audio.size(); at += packet) {
        const std::uint64_t n = std::min<std::uint64_t>(packet, audio.size() - at);
        // Gives one result per packet, including packets that only fill the history, so back()
        // belongs to the last packet fed.
        results.push_back(reader.extractEnterpriseId(audio.data() + at, n));
    }
    return results;
}

std::size_t countLines(const RecordingLogger& log, std::int32_t level, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) {
        // The text has to stand at the very start of the message; find() == 0 rejects matches
        // further in.
        n += line.level == level && line.tag == "Watermarking" && line.message.find(text) == 0 ? 1 : 0;
    }
    return n;
}

TEST(WatermarkChips, SequencesMatchTheSchemeAndKeepApart) {
    const std::vector<std::string> reference = pythonChips(254);
    ASSERT_EQ(reference.size(), 254u);
    // Goes past 127 on purpose. There the seeds repeat, and at 127 and 254 both remainders are 0
    // and are replaced by 1.
    for (std::uint16_t id = 1; id <= 254; ++id) {
        ASSERT_EQ(asText(watermarkChipSequence(id)), reference[id - 1]) << id;
    }
    // Within one period every identifier has its own sequence, and any two
    // agree on at most 17 chips more or fewer than they differ.
    for (std::uint16_t a = 1; a < 127; ++a) {
        const auto chipsA = watermarkChipSequence(a);
        for (std::uint16_t b = a + 1; b < 127; ++b) {
            const auto chipsB = watermarkChipSequence(b);
            int sum = 0;
            for (std::size_t k = 0; k < kWatermarkChips; ++k) {
                // Adds 1 where the chips agree and subtracts 1 where they differ. The limit of 17
                // is reached with 72 agreeing and 55 differing, a share of 17 / 127 or about 0.13,
                // far below the reader's 0.5 threshold.
                sum += chipsA[k] * chipsB[k];
            }
            ASSERT_LE(std::abs(sum), 17) << a << " " << b;
        }
    }
}

class WatermarkReaderTest : public ::testing::Test {
protected:
    // The readers are not handed this logger, yet their lines are looked up in it, so it has to
    // exist before a reader runs.
    RecordingLogger log_;
};

TEST_F(WatermarkReaderTest, FindsTheIdentifierEmbeddedInSpeech) {
    const std::vector<std::string> chips = pythonChips(122);
    ASSERT_EQ(chips.size(), 122u);
    const std::vector<std::int16_t> speech = stereoSpeech(3 * kSpan);
    ASSERT_FALSE(speech.empty());
    const struct {
        std::uint16_t id;
        double amplitude;
        std::size_t endBefore;
        bool early;  // above 0.8: the scan stops at the identifier
    } cases[] = {
        {7, 3000, 0, true},
        {7, 300, 0, false},
        {122, 3000, 0, true},
        // A window that ends 32 samples before the newest one is tried too.
        {45, 3000, 32, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id " << c.id << " amplitude " << c.amplitude);
        std::vector<std::int16_t> audio = speech;
        // The sequence lies at the end of the audio, so the scan one interval earlier does not yet
        // have all of it. That is why only the last result is checked.
        embed(audio, chips[c.id - 1], c.amplitude, c.endBefore);
        WatermarkReader reader(0.5f, kCheckInterval, kSamplesPerChip);
        // Marks where this case's log begins, so lines from earlier cases cannot satisfy the
        // searches below.
        const std::size_t before = log_.lines().size();
        const WatermarkResult last = feed(reader, audio).back();
        EXPECT_TRUE(last.found);
        // Also settles ties: identifier 134 has the same chips as 7, and a full scan at amplitude
        // 300 tries both, yet the lower one must be reported.
        EXPECT_EQ(last.enterpriseId, c.id);
        EXPECT_EQ(reader.bestId(), c.id);
        EXPECT_EQ(reader.bestCorrelation(), last.correlation);
        if (c.early) {
            EXPECT_GT(last.correlation, 0.8);
        } else {
            EXPECT_GT(last.correlation, 0.5);
            EXPECT_LE(last.correlation, 0.8);
        }
        // The last scan's own lines.
        std::vector<std::string> tail;
        const auto lines = log_.lines();
        for (std::size_t i = before; i < lines.size(); ++i) {
            tail.push_back(lines[i].message);
        }
        char checked[96];
        // The count leaves out the identifier that ended the scan: stopping at 7 reports 6
        // checked. Without an early stop all 500 are counted.
        std::snprintf(checked, sizeof(checked), "Checked %u enterprise IDs, best correlation: %.3f",
                      c.early ? c.id - 1u : 500u, last.correlation);
        EXPECT_NE(std::find(tail.begin(), tail.end(), checked), tail.end()) << checked;
        char complete[96];
        std::snprintf(complete, sizeof(complete), "Extraction complete. Found: 1, ID: %u, Correlation: %.3f", c.id,
                      last.correlation);
        // The summary must be the last line logged, after all per-identifier messages.
        EXPECT_EQ(tail.back(), complete);
    }
    // 122 is logged as detected; scans that stopped before it say so.
    EXPECT_TRUE(log_.mentions("(threshold: 0.500) - DETECTED!"));
    // The scans that stopped at 7 and 45 never got as far as 122.
    EXPECT_GT(countLines(log_, ILogger::kWarning, "Enterprise ID 122 was not tested (outside search range or limit)"),
              0u);
}

TEST_F(WatermarkReaderTest, CleanSpeechAndNoiseFindNothing) {
    const std::vector<std::int16_t> speech = stereoSpeech(3 * kSpan);
    const std::vector<std::int16_t> hiss = noise(3 * kSpan, 3000.0);
    for (const auto* audio : {&speech, &hiss}) {
        WatermarkReader reader(0.5f, kCheckInterval, kSamplesPerChip);
        std::size_t scans = 0;
        for (const WatermarkResult& result : feed(reader, *audio)) {
            EXPECT_FALSE(result.found);
            EXPECT_LT(result.correlation, 0.5);
            // Packets that did not trigger a scan return a correlation of 0, so a positive one
            // proves that a scan ran. Without this count the checks above could pass on a reader
            // that never scans.
            scans += result.correlation > 0.0 ? 1 : 0;
        }
        EXPECT_GT(scans, 0u);
    }
    // Every full scan reports 122 and its neighbours.
    EXPECT_GT(countLines(log_, ILogger::kInfo, "Enterprise ID 122 correlation: "), 0u);
    EXPECT_TRUE(log_.mentions("(threshold: 0.500) - below threshold"));
    // A scan that stopped between the two would log 120 but not 125, so equal counts show that the
    // scans went past both.
    EXPECT_EQ(countLines(log_, ILogger::kInfo, "Enterprise ID 120 correlation: "),
              countLines(log_, ILogger::kInfo, "Enterprise ID 125 correlation: "));
    // Ties the per-identifier lines to the scans: one line for 121 per full scan of 500.
    EXPECT_EQ(countLines(log_, ILogger::kDebug, "Checked 500 enterprise IDs"),
              countLines(log_, ILogger::kInfo, "Enterprise ID 121 correlation: "));
}

TEST_F(WatermarkReaderTest, ScansOnlyWithEnoughNewAndOldSamples) {
    WatermarkReader reader(0.5f, kCheckInterval, kSamplesPerChip);
    const std::vector<std::int16_t> hiss = noise(kSpan, 3000.0);
    WatermarkResult result = reader.extractEnterpriseId(hiss.data(), kPacket);
    EXPECT_FALSE(result.found);
    EXPECT_TRUE(log_.has(ILogger::kDebug, "Watermarking", "Starting extractEnterpriseId with 320 samples"));
    EXPECT_TRUE(
        log_.has(ILogger::kDebug, "Watermarking", "Added samples to history buffer. Fill: 320, SinceLastCheck: 320"));
    EXPECT_TRUE(log_.has(ILogger::kDebug, "Watermarking", "Not enough samples since last check (320 < 3200)"));

    // The interval is now met with 320 + 3200 = 3520 samples, but the history is still short of
    // one sequence. The attempt resets the count since the last check.
    result = reader.extractEnterpriseId(hiss.data(), kCheckInterval);
    EXPECT_EQ(result.correlation, 0.0);
    EXPECT_TRUE(log_.has(ILogger::kDebug, "Watermarking", "Not enough samples in history (3520 < 20320)"));

    // A null buffer throws and leaves the history as it was.
    EXPECT_THROW(
        {
            try {
                reader.extractEnterpriseId(nullptr, 10);
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "Buffer cannot be null");
                // EXPECT_THROW looks only at the type, so the message is checked here and the
                // exception passed on to it.
                throw;
            }
        },
        std::invalid_argument);
    // Adding nothing logs the current state: a fill of 3520 shows that the rejected call stored
    // none of its 10 samples.
    reader.extractEnterpriseId(hiss.data(), 0);
    EXPECT_TRUE(
        log_.has(ILogger::kDebug, "Watermarking", "Added samples to history buffer. Fill: 3520, SinceLastCheck: 0"));

    // With exactly one sequence of history no window is tried, even over a
    // perfect watermark: every identifier scores 0.
    std::vector<std::int16_t> audio(kSpan, 0);
    embed(audio, asText(watermarkChipSequence(7)), 5000);
    // With the interval set to one sequence, a single call meets both minimums at exactly 20320
    // samples.
    WatermarkReader exact(0.5f, kSpan, kSamplesPerChip);
    result = exact.extractEnterpriseId(audio.data(), audio.size());
    EXPECT_FALSE(result.found);
    EXPECT_EQ(result.enterpriseId, 0);
    EXPECT_EQ(result.correlation, 0.0);
    EXPECT_TRUE(log_.has(ILogger::kDebug, "Watermarking", "Checked 500 enterprise IDs, best correlation: 0.000"));

    EXPECT_THROW(WatermarkReader(0.5f, 100, 1), std::invalid_argument);
    EXPECT_THROW(WatermarkReader(0.5f, 100, 259), std::invalid_argument);
}

}  // namespace
