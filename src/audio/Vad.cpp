/*
 * Turns buffers of samples into a voice flag that falls late. process takes a majority vote over
 * detector blocks; a voice verdict raises the flag at once, while the first no-voice verdict after
 * it starts a hang. No timer runs: the flag falls when a later process or isVoiceActive call finds
 * the hang used up. configure sets the block size that process divides by, under the same mutex,
 * so both see one setting.
 */
#include "audio/Vad.h"

#include "audio/Fvad.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"

namespace AudioUtils {

namespace {

constexpr const char* kTag = "AudioUtils";
constexpr std::uint64_t kBlockSamples = 160;

// 160 samples where that is a valid detector frame, else 10 ms.
std::uint64_t blockSamplesFor(std::int32_t rate) {
    if (rate == 32000 || rate == 48000) {
        // 32000 / 100 = 320 samples and 48000 / 100 = 480, one 10 ms frame each.
        return static_cast<std::uint64_t>(rate / 100);
    }
    return kBlockSamples;
}

}  // namespace

Vad::Vad() : detector_(fvad_new()) {
    if (detector_ == nullptr) {
        LOGE(kTag, "{%p} Vad: cannot create the detector", static_cast<void*>(this));
    }
}

Vad::~Vad() {
    fvad_free(detector_);
}

bool Vad::configure(std::int32_t rate, std::int32_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (detector_ == nullptr) {
        return false;
    }
    bool ok = true;
    // A refused mode does not stop the rate from being set, so a false result can still leave a
    // new rate and block size in force.
    if (fvad_set_mode(detector_, mode) != 0) {
        LOGE(kTag, "{%p} Vad: mode %d is not supported", static_cast<void*>(this), mode);
        ok = false;
    }
    if (fvad_set_sample_rate(detector_, rate) != 0) {
        LOGE(kTag, "{%p} Vad: sample rate %d is not supported", static_cast<void*>(this), rate);
        return false;
    }
    blockSamples_ = blockSamplesFor(rate);
    return ok;
}

int Vad::process(const std::int16_t* samples, std::uint64_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t voiceBlocks = 0;
    std::uint64_t silentBlocks = 0;
    if (detector_ != nullptr && samples != nullptr) {
        const std::uint64_t blocks = n / blockSamples_;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            const int result = fvad_process(detector_, samples + b * blockSamples_, blockSamples_);
            // A result other than 1 or 0 counts for neither side, and a tie, 0 to 0 included, is
            // no voice.
            if (result == 1) {
                ++voiceBlocks;
            } else if (result == 0) {
                ++silentBlocks;
            }
        }
    }

    const std::uint64_t now = Utils::monotonicNs();
    if (voiceBlocks > silentBlocks) {
        voiceActive_ = true;
        // Voice during a hang cancels it: the flag never fell, but the change time, 0 since the
        // hang began, is stamped again.
        if (hangStarted_) {
            hangStarted_ = false;
            changedNs_ = now;
        }
        return kVoice;
    }
    if (voiceActive_) {
        if (!hangStarted_) {
            hangStartNs_ = now;
            changedNs_ = 0;
            hangStarted_ = true;
        } else {
            expireHangLocked(now);
        }
    }
    return kNoVoice;
}

bool Vad::isVoiceActive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (voiceActive_ && hangStarted_) {
        expireHangLocked(Utils::monotonicNs());
    }
    return voiceActive_;
}

void Vad::setHangMs(std::uint64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    hangMs_ = ms;
}

std::uint64_t Vad::getHangMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hangMs_;
}

std::uint64_t Vad::getChangedNs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changedNs_;
}

void Vad::expireHangLocked(std::uint64_t nowNs) {
    // The division rounds down to whole ms: with a hang of 20 ms, 19.9 ms gives 19 and the flag
    // stays.
    if ((nowNs - hangStartNs_) / 1000000 >= hangMs_) {
        voiceActive_ = false;
        hangStarted_ = false;
        changedNs_ = nowNs;
    }
}

}  // namespace AudioUtils
