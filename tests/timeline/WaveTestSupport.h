// Helpers for the signed-WAVE tests: the independent python3 writer and
// reader (tests/support/signed_wave.py), files with chunks of odd size that
// every reader of WAVE files is given, RIFF images assembled chunk by chunk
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

// 16-bit little-endian samples as bytes.
inline std::string sampleBytes(const std::vector<std::int16_t>& samples) {
    std::string bytes;
    for (const std::int16_t s : samples) {
        bytes += static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF);
        bytes += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
    }
    return bytes;
}

inline void writeSamples(const std::string& path, const std::vector<std::int16_t>& samples) {
    writeFile(path, sampleBytes(samples));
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

// WAVE files with chunks of odd size as RIFF writers lay them out: an odd
// body is followed by one pad byte that its size does not count. The
// reference writer builds them; python3's wave module and sox read each.
struct OddChunkWave {
    const char* name;     // the file's name
    std::string options;  // the reference's build options besides the format, the samples and the key
    bool halfSample;      // the "data" chunk carries one byte more: half a sample
    bool isSigned;        // signed with the key the caller gives
};

inline const std::vector<OddChunkWave>& oddChunkWaves() {
    static const std::vector<OddChunkWave> waves = {
        {"list-before-data.wav", "--before-data LIST:abcde", false, false},
        {"chunk-after-data.wav", "--after-data note:xyz", false, false},
        {"last-pad-missing.wav", "--after-data note:xyz --last-pad missing", false, false},
        {"last-pad-missing-counted.wav", "--after-data note:xyz --last-pad missing-counted", false, false},
        {"half-sample.wav", "--riff-sizes --after-data LIST:abc", true, false},
        {"half-sample-last.wav", "--riff-sizes --last-pad missing", true, false},
        // The engine's own layout: each size counts its chunk's pad.
        {"engine-layout-signed.wav", "--json '{\"a\":\"bcd\"}'", false, true},
        {"riff-sizes-signed.wav", "--riff-sizes --json '{\"a\":\"bc\"}' --before-data LIST:abcde", false, true},
        {"signature-pad-missing.wav",
         "--riff-sizes --json '{\"a\":\"bc\"}' --before-data LIST:abcde --last-pad missing", false, true},
    };
    return waves;
}

// Builds `wave` in `folder` from `samples` at 16 kHz stereo, signed with
// `signing` (the reference's --cert and --key options) when it is a signed
// one; returns its path.
inline std::string buildOddChunkWave(const std::string& folder, const OddChunkWave& wave,
                                     const std::vector<std::int16_t>& samples, const std::string& signing) {
    const std::string path = folder + "/" + wave.name;
    const std::string raw = path + ".raw";
    writeSamples(raw, samples);
    if (wave.halfSample) {
        writeFile(raw, readFile(raw) + "Z");
    }
    runReference("build " + shellQuote(path) + " --channels 2 --rate 16000 --samples " + shellQuote(raw) + " " +
                 wave.options + (wave.isSigned ? " " + signing : ""));
    return path;
}

// The frames python3's wave module reads from `path`, as bytes.
inline std::string referenceFrames(const std::string& path) {
    const std::string frames = path + ".frames";
    runReference("wave " + shellQuote(path) + " " + shellQuote(frames));
    return readFile(frames);
}

// WAVE files whose writer left out the pad byte after an odd chunk in the
// middle of the file, against RIFF: read from after the pad, the next
// chunk's header is a byte off. The reference writer builds them (with
// --pad-left-out); python3's wave module and sox refuse the first, whose
// "data" comes after the chunk, and read the others up to their "data".
// Each carries the samples it is built from, their half sample dropped.
inline const std::vector<OddChunkWave>& padLeftOutWaves() {
    static const std::vector<OddChunkWave> waves = {
        {"list-before-data-pad-left-out.wav", "--before-data LIST:abcde --pad-left-out LIST", false, false},
        {"list-after-data-pad-left-out.wav", "--after-data LIST:abcdefg --after-data note:wxyz --pad-left-out LIST",
         false, false},
        {"data-pad-left-out.wav", "--riff-sizes --after-data LIST:abcd --pad-left-out data", true, false},
        // Two pads left out, before the certificate the reader looks up first.
        {"pads-left-out-signed.wav",
         "--riff-sizes --json '{\"a\":\"bc\"}' --before-data LIST:abcde --pad-left-out json --pad-left-out LIST",
         false, true},
    };
    return waves;
}

}  // namespace wavetest
