/*
 * Finds which identifier's chip sequence best matches recent audio. Samples go into a ring buffer;
 * once enough new ones have come, scan reduces one or two windows of the ring to 127 chip averages
 * each and correlates them with the sequence of one identifier after another. The averaging is
 * done once per window because it is the same for each identifier. The ring, its write index and
 * its fill carry over between calls, so buffers may be of any size.
 */
#include "audio/WatermarkReader.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "Watermarking";

// The scheme's constants (see the header).
struct ShiftRegister {
    std::uint32_t multiplier;
    unsigned tapA;
    unsigned tapB;
};
constexpr ShiftRegister kFirstRegister = {37, 0, 1};
constexpr ShiftRegister kSecondRegister = {91, 0, 3};

// A 7-bit register has 2^7 - 1 = 127 states other than zero, and the starting states are reduced
// modulo the same number.
constexpr std::uint32_t kPeriod = 127;
// Windows tried: ending at the newest sample, and kOffsetStep samples
// earlier, while the history reaches back below kMaxOffset.
constexpr std::uint64_t kOffsetStep = 32;
// This bound is exclusive: with a step of 32 the offsets are 0 and 32, not 64.
constexpr std::uint64_t kMaxOffset = 64;
// A correlation this high cannot come from another identifier's sequence.
constexpr double kCertainCorrelation = 0.8;
// The identifier whose correlation is always logged, and the range around it.
constexpr std::uint16_t kWatchedId = 122;
constexpr std::uint16_t kWatchedFrom = 120;
constexpr std::uint16_t kWatchedTo = 125;

std::uint32_t startState(std::uint16_t id, const ShiftRegister& shiftRegister) {
    // Identifier 122 starts the first register at 122 x 37 = 4514 mod 127 = 69. Identifier 127
    // gives 0, and a register of zeros would shift out zeros for ever, hence the 1.
    const std::uint32_t state = (static_cast<std::uint32_t>(id) * shiftRegister.multiplier) % kPeriod;
    return state == 0 ? 1 : state;
}

std::uint32_t shift(std::uint32_t state, const ShiftRegister& shiftRegister) {
    // The feedback is taken from the old state, before the shift drops bit 0. For the first
    // register in state 37 (0100101), bits 0 and 1 are 1 and 0, the feedback is 1, and the next
    // state is 18 + 64 = 82.
    const std::uint32_t feedback = ((state >> shiftRegister.tapA) ^ (state >> shiftRegister.tapB)) & 1;
    return (state >> 1) | (feedback << 6);
}

}  // namespace

std::array<std::int8_t, kWatermarkChips> watermarkChipSequence(std::uint16_t enterpriseId) {
    std::array<std::int8_t, kWatermarkChips> chips{};
    std::uint32_t first = startState(enterpriseId, kFirstRegister);
    std::uint32_t second = startState(enterpriseId, kSecondRegister);
    for (std::int8_t& chip : chips) {
        chip = (first & 1) != (second & 1) ? 1 : -1;
        first = shift(first, kFirstRegister);
        second = shift(second, kSecondRegister);
    }
    return chips;
}

WatermarkReader::WatermarkReader(float threshold, std::uint64_t checkInterval, std::uint64_t samplesPerChip)
    : threshold_(threshold),
      history_(std::make_unique<std::int16_t[]>(kHistorySize)),
      checkInterval_(checkInterval),
      samplesPerChip_(samplesPerChip) {
    // 258 x 127 = 32766 fits the history and 259 x 127 = 32893 does not. Below 2, samplesPerChip /
    // 2 would make the divisor of the chip averages 0.
    if (samplesPerChip < 2 || samplesPerChip * kWatermarkChips > kHistorySize) {
        throw std::invalid_argument("WatermarkReader: samples per chip out of range");
    }
}

WatermarkResult WatermarkReader::extractEnterpriseId(const std::int16_t* samples, std::uint64_t count) {
    if (samples == nullptr) {
        throw std::invalid_argument("Buffer cannot be null");
    }
    LOGD(kTag, "Starting extractEnterpriseId with %zu samples", static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        // writeIndex_ is the slot of the next sample, which in a full ring is also the oldest one.
        // A buffer longer than the ring leaves its last kHistorySize samples there.
        history_[writeIndex_] = samples[i];
        writeIndex_ = (writeIndex_ + 1) % kHistorySize;
    }
    fill_ = std::min(fill_ + count, kHistorySize);
    samplesSinceCheck_ += count;
    LOGD(kTag, "Added samples to history buffer. Fill: %zu, SinceLastCheck: %zu", static_cast<std::size_t>(fill_),
         static_cast<std::size_t>(samplesSinceCheck_));
    if (samplesSinceCheck_ < checkInterval_) {
        LOGD(kTag, "Not enough samples since last check (%zu < %zu)", static_cast<std::size_t>(samplesSinceCheck_),
             static_cast<std::size_t>(checkInterval_));
        return {};
    }
    // Reset before the length test, so a history still too short waits a whole interval again.
    // With the defaults and buffers of 320 samples, the check at 16000 finds fewer than 127 x 160
    // = 20320, and the one at 32000 scans.
    samplesSinceCheck_ = 0;
    const std::uint64_t span = kWatermarkChips * samplesPerChip_;
    if (fill_ < span) {
        LOGD(kTag, "Not enough samples in history (%zu < %zu)", static_cast<std::size_t>(fill_),
             static_cast<std::size_t>(span));
        return {};
    }
    return scan();
}

// Chip k's average is the mean of every other sample (the left channel)
// within its samplesPerChip samples. The window lies wholly within the
// history: it ends `newestSkipped` samples before the newest one, and the
// caller keeps newestSkipped below fill - span.
WatermarkReader::Window WatermarkReader::windowEndingBefore(std::uint64_t newestSkipped) const {
    Window window;
    const std::uint64_t span = kWatermarkChips * samplesPerChip_;
    const double divisor = static_cast<double>(samplesPerChip_ / 2);
    // kHistorySize is added so that the unsigned difference cannot pass below 0. With writeIndex_
    // 100, a span of 20320 and 32 samples skipped, the window starts at slot 12516 and wraps to
    // end just before slot 68.
    std::uint64_t position = (writeIndex_ + kHistorySize - span - newestSkipped) % kHistorySize;
    for (double& average : window.averages) {
        std::int64_t sum = 0;
        for (std::uint64_t i = 0; i < samplesPerChip_; i += 2) {
            sum += history_[(position + i) % kHistorySize];
        }
        average = static_cast<double>(sum) / divisor;
        window.energy += average * average;
        position = (position + samplesPerChip_) % kHistorySize;
    }
    return window;
}

WatermarkResult WatermarkReader::scan() {
    LOGD(kTag, "Starting enterprise ID scan");
    const std::uint64_t span = kWatermarkChips * samplesPerChip_;
    // With a span of 20320, a fill of 20340 gives 20 and one window, at offset 0; a fill of 20360
    // gives 40 and adds the window at offset 32.
    const std::uint64_t extra = std::min(kMaxOffset, fill_ - span);
    // The chip averages do not depend on the identifier: each window is
    // averaged once and correlated with every sequence.
    std::vector<Window> windows;
    for (std::uint64_t offset = 0; offset < extra; offset += kOffsetStep) {
        windows.push_back(windowEndingBefore(offset));
    }

    double best = 0.0;
    std::uint16_t bestId = 0;
    bool tested122 = false;
    unsigned checked = kMaxIdentifiers;
    for (std::uint16_t id = 1; id <= kMaxIdentifiers; ++id) {
        const std::array<std::int8_t, kWatermarkChips> chips = watermarkChipSequence(id);
        double r = 0.0;
        for (const Window& window : windows) {
            double correlation = 0.0;
            for (std::size_t k = 0; k < kWatermarkChips; ++k) {
                correlation += chips[k] * window.averages[k];
            }
            // Silence has no energy and would divide by 0. The division below takes loudness out
            // and keeps r at 1 or less; the absolute value lets a signal of inverted polarity
            // match too.
            if (window.energy > 1.0) {
                r = std::max(r, std::fabs(correlation) / std::sqrt(kWatermarkChips * window.energy));
            }
        }
        if (id == kWatchedId) {
            LOGI(kTag, "Enterprise ID 122 correlation: %.3f (threshold: %.3f) - %s", r, threshold_,
                 r >= threshold_ ? "DETECTED!" : "below threshold");
            tested122 = true;
        }
        if (id >= kWatchedFrom && id <= kWatchedTo) {
            LOGI(kTag, "Enterprise ID %u correlation: %.3f", id, r);
        }
        // The comparison is strict so that, of identifiers sharing a sequence such as 1 and 128,
        // the first one scanned stays the best.
        if (r > best) {
            LOGD(kTag, "New best correlation %.3f for ID %u", r, id);
            best = r;
            bestId = id;
        }
        if (best > kCertainCorrelation) {
            LOGD(kTag, "Found very high correlation (%.3f) - early termination", best);
            checked = id - 1u;
            break;
        }
    }
    LOGD(kTag, "Checked %u enterprise IDs, best correlation: %.3f", checked, best);
    if (!tested122) {
        LOGW(kTag, "Enterprise ID 122 was not tested (outside search range or limit)");
    }
    // Stored whether or not the threshold was passed, so bestId can name an identifier although
    // the result's found is false.
    bestCorrelation_ = best;
    bestId_ = bestId;
    const bool found = best > threshold_;
    LOGD(kTag, "Extraction complete. Found: %d, ID: %u, Correlation: %.3f", found ? 1 : 0, bestId, best);
    return {found, bestId, best};
}
