// Audio helpers shared by the codec and audio tests: outside tools
// (ffmpeg, sox, espeak-ng), raw PCM files and tone measures.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"

namespace libaudiotest {

// The name the library-codec tests use for the shared temporary folder.
using TempFolder = testsupport::ScopedTempDir;

using CommandResult = testsupport::ShellResult;

// Runs `command` through the shell with no standard input; the output holds
// standard output and standard error. Every argument the tests pass is a
// fixed text or a temp path without blanks or quotes.
inline CommandResult runCommand(const std::string& command) {
    return testsupport::runShell(command + " 2>&1 </dev/null");
}

inline void writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The 16-bit little-endian samples of a raw PCM file.
inline std::vector<std::int16_t> readSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
    }
    return samples;
}

// Decodes `input` with ffmpeg's own decoder for `format` (an ffmpeg demuxer
// name) to 8000 Hz mono samples; empty, with a test failure, when ffmpeg
// fails.
inline std::vector<std::int16_t> ffmpegDecode(const testsupport::ScopedTempDir& folder, const std::string& format,
                                              const std::vector<std::uint8_t>& input) {
    const std::string in = folder.file("input." + format);
    const std::string out = folder.file("output.raw");
    writeBytes(in, input);
    const CommandResult result = runCommand("ffmpeg -nostdin -hide_banner -loglevel error -y -f " + format + " -i " +
                                            in + " -f s16le -ar 8000 -ac 1 " + out);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.exitCode == 0 ? readSamples(out) : std::vector<std::int16_t>{};
}

// Speech from espeak-ng at `rate` Hz mono; empty, with a test failure, when
// the tools fail.
inline std::vector<std::int16_t> speech(const testsupport::ScopedTempDir& folder, std::int32_t rate) {
    const std::string wav = folder.file("speech.wav");
    const std::string raw = folder.file("speech.raw");
    CommandResult result =
        runCommand("espeak-ng -w " + wav + " 'the quick brown fox jumps over the lazy dog near the river bank'");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    result = runCommand("sox " + wav + " -r " + std::to_string(rate) + " -c 1 -b 16 -e signed-integer -t raw " + raw);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return readSamples(raw);
}

// `frames` frames of a sine tone, the same on every channel.
inline std::vector<std::int16_t> tone(std::int32_t rate, std::int32_t channels, double hz, double amplitude,
                                      std::size_t frames) {
    std::vector<std::int16_t> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate);
        for (std::int32_t c = 0; c < channels; ++c) {
            samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
                static_cast<std::int16_t>(std::lround(v));
        }
    }
    return samples;
}

// Every `channels`-th sample from `channel`, skipping the first `skipFrames`.
inline std::vector<std::int16_t> channel(const std::vector<std::int16_t>& samples, std::int32_t channels,
                                         std::int32_t channel, std::size_t skipFrames = 0) {
    std::vector<std::int16_t> out;
    for (std::size_t i = skipFrames * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel);
         i < samples.size(); i += static_cast<std::size_t>(channels)) {
        out.push_back(samples[i]);
    }
    return out;
}

inline double rms(const std::vector<std::int16_t>& samples) {
    if (samples.empty()) {
        return 0.0;
    }
    double sum = 0.0;
    for (std::int16_t s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

inline double db(double ratio) {
    return 20.0 * std::log10(ratio);
}

// Power of `hz` in a mono signal (Goertzel).
inline double tonePower(const std::vector<std::int16_t>& mono, std::int32_t rate, double hz) {
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::int16_t x : mono) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The strongest frequency of a mono signal between 50 Hz and rate / 2, in
// steps of 5 Hz, over at most its first 8000 samples.
inline double dominantFrequency(std::vector<std::int16_t> mono, std::int32_t rate) {
    if (mono.size() > 8000) {
        mono.resize(8000);
    }
    double best = 0.0;
    double bestPower = -1.0;
    for (double hz = 50.0; hz < rate / 2.0; hz += 5.0) {
        const double power = tonePower(mono, rate, hz);
        if (power > bestPower) {
            bestPower = power;
            best = hz;
        }
    }
    return best;
}

// sox's "stat" of a raw 16-bit file at `rate` Hz and `channels`: its rough
// frequency and RMS amplitude (full scale 1); zeros, with a test failure,
// when sox fails or prints neither.
inline std::pair<double, double> soxStat(const std::string& path, std::int32_t rate, std::int32_t channels) {
    const CommandResult result = runCommand("sox -t raw -r " + std::to_string(rate) + " -e signed -b 16 -c " +
                                            std::to_string(channels) + " " + path + " -n stat");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // Lines such as "Rough   frequency:          652".
    const auto value = [&](const std::string& first, const std::string& second) {
        for (std::size_t at = result.output.find(first); at != std::string::npos;
             at = result.output.find(first, at + 1)) {
            const std::size_t name = result.output.find_first_not_of(' ', at + first.size());
            if (name != std::string::npos && result.output.compare(name, second.size(), second) == 0) {
                return std::strtod(result.output.c_str() + name + second.size(), nullptr);
            }
        }
        ADD_FAILURE() << "no \"" << first << " " << second << "\" in " << result.output;
        return 0.0;
    };
    return {value("Rough", "frequency:"), value("RMS", "amplitude:")};
}

}  // namespace libaudiotest
