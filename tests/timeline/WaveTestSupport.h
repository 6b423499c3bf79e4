// Helpers for the signed-WAVE tests: the independent python3 writer and
// reader (tests/support/signed_wave.py), RIFF images assembled chunk by chunk
// for damaged files, and raw sample files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/FileContents.h"
#include "support/ShellCommand.h"
#include "support/TestPaths.h"

namespace wavetest {

using testsupport::readFile;
using testsupport::runShell;
using testsupport::shellQuote;

// Runs the python3 reference with `arguments` (already quoted); its output,
// and a test failure when it exits non-zero.
inline std::string runReference(const std::string& arguments) {
    const testsupport::ShellResult result =
        runShell("python3 " + shellQuote(testpaths::kSignedWaveScript) + " " + arguments + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << arguments << "\n" << result.output;
    return result.output;
}

using testsupport::writeFile;

inline void writeSamples(const std::string& path, const std::vector<std::int16_t>& samples) {
    std::string bytes;
    for (const std::int16_t s : samples) {
        bytes += static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF);
        bytes += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
    }
    writeFile(path, bytes);
}

// A ramp that differs from sample to sample and crosses zero.
inline std::vector<std::int16_t> ramp(std::size_t count) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<int>((i * 7919) % 65536) - 32768);
    }
    return samples;
}

inline std::string le32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

inline std::string le16(std::uint16_t value) {
    return le32(value).substr(0, 2);
}

// One chunk exactly as given: the size field says `body.size()` unless
// `sizeField` overrides it; no pad is added.
inline std::string rawChunk(const std::string& fourcc, const std::string& body, long long sizeField = -1) {
    return fourcc + le32(static_cast<std::uint32_t>(sizeField >= 0 ? sizeField : static_cast<long long>(body.size()))) +
           body;
}

inline std::string fmtBody(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits = 16,
                           std::uint16_t format = 1) {
    return le16(format) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
           le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits);
}

// A WAVE_FORMAT_EXTENSIBLE description (40 bytes): `subFormat` is the
// sample format its GUID names (1 PCM, 3 float).
inline std::string extensibleFmtBody(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                     std::uint16_t subFormat) {
    static const char kGuidTail[] = "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
    return fmtBody(channels, rate, bits, 0xFFFE) + le16(22) + le16(bits) + le32(channels == 1 ? 4 : 3) +
           le16(subFormat) + std::string(kGuidTail, 14);
}

// "RIFF", the matching size, "WAVE" and `chunks` as given.
inline std::string riffImage(const std::string& chunks) {
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

}  // namespace wavetest
