// The WAVE reader on files written by sox (the outside judge of the format)
// and on damaged copies of them: every damage is a clean refusal or a
// shorter read, never a read past the bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "WaveFile.h"
#include "support/AudioSamples.h"
#include "support/FileContents.h"

namespace {

std::vector<uint8_t> soxWave(const libaudiotest::TempFolder& folder, const std::string& options) {
    const std::string path = folder.file("tone.wav");
    const auto result = libaudiotest::runCommand("sox -n " + options + " " + path + " synth 0.1 sine 440 vol 0.5");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const std::string bytes = testsupport::readFile(path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(WaveFileTest, ReadsWhatSoxWrites) {
    if (libaudiotest::runCommand("command -v sox").exitCode != 0) {
        GTEST_SKIP() << "sox is missing";
    }
    libaudiotest::TempFolder folder;
    struct Case {
        std::string options;
        uint32_t rate;
        uint16_t channels;
    };
    for (const Case& c : {Case{"-r 8000 -c 1 -b 16 -e signed-integer", 8000, 1}, Case{"-r 16000 -c 2 -b 16 -e signed-integer", 16000, 2},
                          Case{"-r 8000 -c 3 -b 16 -e signed-integer", 8000, 3}}) {
        const std::vector<uint8_t> bytes = soxWave(folder, c.options);
        std::string error;
        const auto wave = WaveFile::parse(bytes, &error);
        ASSERT_TRUE(wave.has_value()) << c.options << ": " << error;
        EXPECT_EQ(wave->sampleRate(), c.rate);
        EXPECT_EQ(wave->channels(), c.channels);
        EXPECT_EQ(wave->samples().size(), c.rate / 10 * c.channels) << c.options;
        const std::vector<int16_t> mono = wave->firstChannel();
        int16_t peak = 0;
        for (int16_t v : mono) peak = std::max<int16_t>(peak, v);
        EXPECT_NEAR(peak, 16384, 200) << c.options;
    }
    for (const std::string& refused : {std::string("-r 8000 -c 1 -b 8 -e unsigned-integer"), std::string("-r 8000 -c 1 -e a-law"),
                                       std::string("-r 8000 -c 1 -b 32 -e floating-point")}) {
        std::string error;
        EXPECT_FALSE(WaveFile::parse(soxWave(folder, refused), &error).has_value()) << refused;
        EXPECT_FALSE(error.empty());
    }
}

// A minimal file: RIFF header, a 16-byte fmt chunk, then the chunks given.
std::vector<uint8_t> handMade(const std::vector<uint8_t>& afterFormat, uint16_t channels = 1) {
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0,
                              static_cast<uint8_t>(channels), 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0};
    b.insert(b.end(), afterFormat.begin(), afterFormat.end());
    return b;
}

TEST(WaveFileTest, DamagedFilesAreRefusedOrReadShort) {
    std::string error;
    // An odd-sized unknown chunk is padded; the data after it is found.
    auto wave = WaveFile::parse(handMade({'L', 'I', 'S', 'T', 3, 0, 0, 0, 1, 2, 3, 0, 'd', 'a', 't', 'a', 4, 0, 0, 0, 1, 0, 0xFF, 0x7F}), &error);
    ASSERT_TRUE(wave.has_value()) << error;
    EXPECT_EQ(wave->samples(), (std::vector<int16_t>{1, 32767}));
    // A data chunk claiming more than the file holds: the whole samples present.
    wave = WaveFile::parse(handMade({'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 6, 0, 7}), &error);
    ASSERT_TRUE(wave.has_value()) << error;
    EXPECT_EQ(wave->samples(), (std::vector<int16_t>{5, 6}));
    // Stereo data with half a frame at the end drops the half frame.
    wave = WaveFile::parse(handMade({'d', 'a', 't', 'a', 6, 0, 0, 0, 1, 0, 2, 0, 3, 0}, 2), &error);
    ASSERT_TRUE(wave.has_value());
    EXPECT_EQ(wave->samples().size(), 2u);

    const std::vector<std::vector<uint8_t>> refused = {
        {},
        {'R', 'I', 'F', 'F'},
        {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
        {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},                                 // no chunks
        {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'd', 'a', 't', 'a', 2, 0, 0, 0, 1, 0},  // data first
        {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 0xFF, 0xFF, 0xFF, 0x7F, 1, 0},
        {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 4, 0, 0, 0, 1, 0, 1, 0},
        handMade({}),                                                                          // no data
        handMade({'J', 'U', 'N', 'K', 0xF0, 0xFF, 0xFF, 0xFF, 1, 2}),                          // chunk past the end
        handMade({'d', 'a', 't', 'a', 4, 0, 0, 0, 1, 0, 2, 0}, 0),                              // no channels
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        error.clear();
        EXPECT_FALSE(WaveFile::parse(refused[i], &error).has_value()) << "case " << i;
        EXPECT_FALSE(error.empty()) << "case " << i;
    }

    // Every truncation of a good file parses or refuses cleanly.
    const std::vector<uint8_t> good = handMade({'d', 'a', 't', 'a', 8, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0});
    for (size_t n = 0; n <= good.size(); ++n) {
        const auto w = WaveFile::parse(std::span<const uint8_t>(good.data(), n), &error);
        if (w) {
            EXPECT_LE(w->samples().size() * 2, n);
        }
    }
}

}  // namespace
