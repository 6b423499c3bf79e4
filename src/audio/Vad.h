// AudioUtils::Vad: voice-activity detection over the fvad layer, with a hang
// time that keeps "voice active" set for a while after speech stops.
//
// Reference counted: a microphone or a receive processor holds it. Its mutex
// guards the detector and the hang state, so the engine's executor and a
// receive path may use one detector.
#pragma once

#include <cstdint>
#include <mutex>

#include "foundation/ReferenceCountedObject.h"

struct Fvad;

namespace AudioUtils {

class Vad : public ReferenceCountedObject {
public:
    // Results of process.
    static constexpr int kVoice = 2;
    static constexpr int kNoVoice = 3;

    static constexpr std::uint64_t kDefaultHangMs = 15000;

    // Makes the detector (mode 0, 8000 Hz). Without one, process counts
    // nothing and answers kNoVoice.
    Vad();
    ~Vad() override;

    // Sets the detector mode (0 to 3), then its rate (8000, 16000, 32000 or
    // 48000). False, with an error line, when either is refused.
    bool configure(std::int32_t rate, std::int32_t mode);

    // Classifies a buffer block by block and updates the voice-active state:
    // kVoice when voice blocks outnumber no-voice blocks, else kNoVoice.
    // Blocks are 160 samples (10 ms at 16 kHz, 20 ms at 8 kHz; 10 ms at
    // 32 and 48 kHz, where 160 samples is no valid frame); a rest shorter
    // than a block is ignored.
    int process(const std::int16_t* samples, std::uint64_t n);

    // Whether voice was seen and the hang time since it stopped has not yet
    // run out.
    bool isVoiceActive();

    void setHangMs(std::uint64_t ms);
    std::uint64_t getHangMs();

    // Monotonic ns of the last change to the voice-active state that the
    // hang logic made, 0 while a hang runs.
    std::uint64_t getChangedNs();

private:
    // Clears the voice-active state when the hang has run out. Caller holds
    // mutex_.
    void expireHangLocked(std::uint64_t nowNs);

    std::mutex mutex_;
    Fvad* detector_ = nullptr;
    std::uint64_t blockSamples_ = 160;
    std::uint64_t hangMs_ = kDefaultHangMs;
    bool voiceActive_ = false;
    bool hangStarted_ = false;
    std::uint64_t hangStartNs_ = 0;
    std::uint64_t changedNs_ = 0;
};

}  // namespace AudioUtils
