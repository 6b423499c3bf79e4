// WatermarkReader: looks for an enterprise identifier spread through received
// speech as a faint direct-sequence watermark.
//
// The watermark is one 127-chip sequence of +1/-1 per identifier, each chip
// held for `samplesPerChip` samples of interleaved stereo audio and carried
// by the left channel. A reader keeps the most recent 32768 samples of one
// talker; every `checkInterval` new samples it correlates the newest
// 127 x `samplesPerChip` samples (and the window that ends 32 samples earlier,
// when the history reaches back that far) with the sequences of identifiers 1
// to 500, and reports the best. The result is informational.
//
// Chip sequences (watermarkChipSequence) come from two 7-bit linear feedback
// shift registers of period 127. Each starts at (identifier x its multiplier)
// mod 127, 0 replaced by 1. Per chip: +1 when the two low bits differ, -1
// when they are equal; then each register shifts right by one and its new
// bit 6 is the exclusive or of its two tap bits. These constants are the
// scheme's, shared with the embedder:
//   first register:  multiplier 37, taps bits 0 and 1 (x^7 + x + 1)
//   second register: multiplier 91, taps bits 0 and 3 (x^7 + x^3 + 1)
// Both polynomials are primitive, and the pair gives sequences whose cross-
// correlation stays within 17/127 (a Gold pair). Identifiers that differ by a
// multiple of 127 share a sequence; a scan then names the lowest of them.
//
// Not synchronised: one reader per talker stream, fed in arrival order by its
// receive processor's thread. Logs under "Watermarking".
#pragma once

#include <array>
#include <cstdint>
#include <memory>

struct WatermarkResult {
    bool found = false;
    std::uint16_t enterpriseId = 0;
    double correlation = 0.0;
};

inline constexpr std::size_t kWatermarkChips = 127;

// The chips (+1 or -1) of `enterpriseId`'s sequence, in order.
std::array<std::int8_t, kWatermarkChips> watermarkChipSequence(std::uint16_t enterpriseId);

class WatermarkReader {
public:
    static constexpr std::uint64_t kHistorySize = 32768;
    static constexpr std::uint16_t kMaxIdentifiers = 500;

    // Settings that match the embedder: 5 ms chips at 16000 Hz stereo (a
    // sequence spans 635 ms), a scan every 500 ms, detection above a
    // normalised correlation of 0.5.
    static constexpr float kDefaultThreshold = 0.5f;
    static constexpr std::uint64_t kDefaultCheckInterval = 16000;
    static constexpr std::uint64_t kDefaultSamplesPerChip = 160;

    // `samplesPerChip` must be 2 to 258, so that a chip holds left-channel
    // samples and a whole sequence fits the history; std::invalid_argument
    // otherwise.
    WatermarkReader(float threshold = kDefaultThreshold, std::uint64_t checkInterval = kDefaultCheckInterval,
                    std::uint64_t samplesPerChip = kDefaultSamplesPerChip);

    WatermarkReader(const WatermarkReader&) = delete;
    WatermarkReader& operator=(const WatermarkReader&) = delete;

    // Adds `count` samples to the history and, when `checkInterval` samples
    // have arrived since the last scan, scans. The all-zero result when no
    // scan ran or the history is shorter than one sequence. Throws
    // std::invalid_argument("Buffer cannot be null") for null `samples`,
    // leaving the history as it was.
    WatermarkResult extractEnterpriseId(const std::int16_t* samples, std::uint64_t count);

    // The last scan's result.
    double bestCorrelation() const { return bestCorrelation_; }
    std::uint16_t bestId() const { return bestId_; }

private:
    // The chip averages of one window and the sum of their squares.
    struct Window {
        std::array<double, kWatermarkChips> averages{};
        double energy = 0.0;
    };
    Window windowEndingBefore(std::uint64_t newestSkipped) const;
    WatermarkResult scan();

    float threshold_;
    std::unique_ptr<std::int16_t[]> history_;
    std::uint64_t writeIndex_ = 0;
    std::uint64_t fill_ = 0;
    double bestCorrelation_ = 0.0;
    std::uint16_t bestId_ = 0;
    std::uint64_t samplesSinceCheck_ = 0;
    std::uint64_t checkInterval_;
    std::uint64_t samplesPerChip_;
};
