// WaveFile: the PCM samples of a RIFF/WAVE file, read from its bytes alone.
//
// Accepts uncompressed 16-bit PCM (format 1, or the extensible format with a
// PCM sub-format) in any channel count; anything else is refused with a
// reason. The parser trusts nothing in the file: every chunk size is checked
// against the bytes present, odd chunks are padded, unknown chunks skipped,
// and a data chunk that claims more than the file holds (as streamed files
// do) yields the whole samples that are there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

class WaveFile {
public:
    // The file's audio, or nothing with *error set to the reason.
    static std::optional<WaveFile> parse(std::span<const uint8_t> bytes, std::string* error);

    uint32_t sampleRate() const { return sampleRate_; }
    uint16_t channels() const { return channels_; }
    // Interleaved samples, channels() per frame.
    const std::vector<int16_t>& samples() const { return samples_; }
    // The first channel only.
    std::vector<int16_t> firstChannel() const;

private:
    uint32_t sampleRate_ = 0;
    uint16_t channels_ = 0;
    std::vector<int16_t> samples_;
};
