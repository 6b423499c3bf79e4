// AudioUtils::Agc: automatic gain control over the gain control of
// webrtc-audio-processing, fed and drained through FIFOs so callers may
// write blocks of any size.
//
// The library works on whole 10 ms frames (80 samples at 8000 Hz, else 160
// per channel), so processed audio trails the input: a reader gets fewer
// samples than were written until a frame completes. Stereo runs one
// independent controller per channel.
//
// Not synchronised: the executor that processes its owner's audio uses it.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/SmartBuffer.h"

namespace AudioUtils {

class Agc {
public:
    Agc();
    virtual ~Agc();

    Agc(const Agc&) = delete;
    Agc& operator=(const Agc&) = delete;

    // (Re)creates the controllers for `rate` (8000, 16000, 32000 or 48000)
    // and `channels` (1 or 2) with the library's mode (0 to 3; the engine uses
    // 2, adaptive digital), level range, compression gain, limiter and target
    // level in dB below full scale. Unprocessed input is dropped; processed
    // output stays readable. False, with an error line, when the library
    // refuses a value; the object must then be configured again before use.
    bool configure(std::int32_t rate, std::int32_t channels, std::int32_t mode, std::int32_t minLevel,
                   std::int32_t maxLevel, std::int32_t compressionGainDb, bool enableLimiter,
                   std::int32_t targetLevelDb);

    // Queues `n` interleaved samples and processes every whole frame. A frame
    // the library fails on is passed on unprocessed (error line once per
    // configuration), so audio is neither lost nor repeated.
    void write(const std::int16_t* samples, std::uint64_t n);

    // Moves up to `n` processed samples to `out`; returns how many.
    std::uint64_t read(std::int16_t* out, std::uint64_t n);

    // Processed samples waiting to be read.
    std::uint64_t available() const { return output_.length(); }

    // Samples per channel in one library frame.
    std::int64_t frameSamples() const { return frameSamples_; }

private:
    static constexpr std::size_t kMaxFrameSamples = 160;

    void destroyControllers();
    // Runs one controller on one frame; false when the library fails.
    bool processFrame(void* controller, const std::int16_t* in, std::int16_t* out);
    void reportFailure(int result);

    void* left_ = nullptr;
    void* right_ = nullptr;
    SmartBuffer<std::int16_t> leftInput_;
    SmartBuffer<std::int16_t> rightInput_;
    SmartBuffer<std::int16_t> output_;
    SmartBuffer<std::int16_t> scratch_;
    std::array<std::int16_t, kMaxFrameSamples> leftFrame_{};
    std::array<std::int16_t, kMaxFrameSamples> rightFrame_{};
    std::array<std::int16_t, 2 * kMaxFrameSamples> interleaved_{};
    std::int32_t channels_ = 0;
    std::int64_t frameSamples_ = kMaxFrameSamples;
    bool failureReported_ = false;
};

}  // namespace AudioUtils
