// Helpers of the MELPe tests: caller-owned state blocks, speech from the
// outside tools (espeak-ng, the recorded speech of pocketsphinx-testdata,
// sox for conversions) and a check for those tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/AudioSamples.h"
#include "codecs/melpe/melpe.h"

namespace melpetest {

// An encoder state block of the size the codec asks for, int64-aligned,
// initialised.
class EncoderBlock {
public:
    EncoderBlock() {
        int bytes = 0;
        melpe_encoder_size(&bytes);
        words_.assign((static_cast<size_t>(bytes) + 7) / 8, 0);
        melpe_encoder_init(state());
    }
    melpe_encoder_state* state() { return reinterpret_cast<melpe_encoder_state*>(words_.data()); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(words_.data()); }
    size_t size() const { return static_cast<size_t>(kMelpeEncoderStateBytes); }

private:
    std::vector<uint64_t> words_;
};

// A decoder state block of the size the codec asks for, int64-aligned,
// initialised.
class DecoderBlock {
public:
    DecoderBlock() {
        int bytes = 0;
        melpe_decoder_size(&bytes);
        words_.assign((static_cast<size_t>(bytes) + 7) / 8, 0);
        melpe_decoder_init(state());
    }
    melpe_decoder_state* state() { return reinterpret_cast<melpe_decoder_state*>(words_.data()); }

private:
    std::vector<uint64_t> words_;
};

// A whole stream through melpe_encode_frames at `rate` (the samples of a
// partial coded frame at the end are not coded).
inline std::vector<uint8_t> encodeAll(std::vector<int16_t> samples, int rate, int preprocess_off = 0) {
    EncoderBlock encoder;
    const size_t frame = static_cast<size_t>(melpe_frame_samples(rate));
    std::vector<uint8_t> out(samples.size() / frame * static_cast<size_t>(melpe_frame_bytes(rate)));
    EXPECT_EQ(melpe_encode_frames(encoder.state(), samples.data(), static_cast<int>(samples.size()), preprocess_off,
                                  rate, out.data(), static_cast<int>(out.size())),
              static_cast<int>(out.size()));
    return out;
}

// A whole bitstream through melpe_decode_frames at `rate`.
inline std::vector<int16_t> decodeAll(const std::vector<uint8_t>& bits, int rate, int postfilter_off = 0) {
    DecoderBlock decoder;
    const size_t bytes = static_cast<size_t>(melpe_frame_bytes(rate));
    std::vector<int16_t> out(bits.size() / bytes * static_cast<size_t>(melpe_frame_samples(rate)));
    EXPECT_EQ(melpe_decode_frames(decoder.state(), bits.data(), static_cast<int>(bits.size()), postfilter_off, rate,
                                  out.data(), static_cast<int>(out.size())),
              static_cast<int>(out.size()));
    return out;
}

// RMS of each 180-sample block.
inline std::vector<double> blockLevels(const std::vector<int16_t>& s) {
    std::vector<double> levels;
    for (size_t at = 0; at + kMelpeBaseFrame <= s.size(); at += kMelpeBaseFrame) {
        levels.push_back(libaudiotest::rms(std::vector<int16_t>(s.begin() + static_cast<long>(at),
                                                                s.begin() + static_cast<long>(at) + kMelpeBaseFrame)));
    }
    return levels;
}

// True when `tool` runs from the shell's search path.
inline bool haveTool(const std::string& tool) {
    return libaudiotest::runCommand("command -v " + tool).exitCode == 0;
}

// Recorded read speech (a 16 kHz librivox excerpt of pocketsphinx-testdata)
// at 8000 Hz; empty when the package is missing.
// sox dithers when it narrows the resampled speech to 16 bits; -R makes its
// noise repeatable, so every run judges the same samples.
inline std::vector<int16_t> recordedSpeech(const libaudiotest::TempFolder& folder, const std::string& name) {
    const std::string source = "/usr/share/pocketsphinx/test/data/librivox/" + name;
    if (!std::filesystem::exists(source)) {
        return {};
    }
    const std::string raw = folder.file("recorded.raw");
    const auto result = libaudiotest::runCommand("sox -R " + source + " -r 8000 -c 1 -b 16 -e signed-integer -t raw " + raw);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return libaudiotest::readSamples(raw);
}

// White noise from sox at 8000 Hz, `seconds` long.
inline std::vector<int16_t> soxWhiteNoise(const libaudiotest::TempFolder& folder, double seconds) {
    const std::string raw = folder.file("noise.raw");
    const auto result = libaudiotest::runCommand("sox -R -n -r 8000 -c 1 -b 16 -e signed-integer -t raw " + raw + " synth " +
                                                 std::to_string(seconds) + " whitenoise vol 0.25");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return libaudiotest::readSamples(raw);
}

}  // namespace melpetest
