/*
 * Levels 16-bit audio by cutting it into fixed frames and running them through the library's gain
 * control. configure must succeed first: it builds one controller per channel, and without them
 * write drops its input. write splits stereo into two FIFOs, processes the whole frames waiting
 * there, joins the channels again and appends to output_, from which read takes any amount. An
 * incomplete frame stays in the input FIFOs until later writes fill it.
 */
#include "audio/Agc.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "foundation/Logger.h"

// The gain control of libwebrtc-audio-processing. The library installs no
// header for it; these are the exported C functions the class needs.
extern "C" {
// Passed by value across the C boundary, so the order and widths of the fields must match the
// library's own definition; a mismatch would compile and link but hand over wrong settings.
struct WebRtcAgcConfig {
    std::int16_t targetLevelDbfs;
    std::int16_t compressionGaindB;
    std::uint8_t limiterEnable;
};
void* WebRtcAgc_Create();
void WebRtcAgc_Free(void* agcInst);
int WebRtcAgc_Init(void* agcInst, std::int32_t minLevel, std::int32_t maxLevel, std::int16_t agcMode, std::uint32_t fs);
int WebRtcAgc_set_config(void* agcInst, WebRtcAgcConfig config);
int WebRtcAgc_Process(void* agcInst, const std::int16_t* const* inNear, std::size_t numBands, std::size_t samples,
                      std::int16_t* const* out, std::int32_t inMicLevel, std::int32_t* outMicLevel, std::int16_t echo,
                      std::uint8_t* saturationWarning);
}

namespace AudioUtils {

namespace {

constexpr const char* kTag = "AudioUtils";

// Guards the narrowing casts in configure: without it 70000 would silently become 4464 as a 16-bit
// value.
bool fitsInt16(std::int32_t value) {
    return value >= std::numeric_limits<std::int16_t>::min() && value <= std::numeric_limits<std::int16_t>::max();
}

bool supportedRate(std::int32_t rate) {
    return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

// A controller initialised and configured, or null (after an error line).
void* createController(const void* owner, std::int32_t rate, std::int32_t mode, std::int32_t minLevel,
                       std::int32_t maxLevel, const WebRtcAgcConfig& config) {
    // The caller owns the returned controller and frees it with WebRtcAgc_Free. A failure after
    // creation frees it here, so null leaves the caller nothing to clean up.
    void* controller = WebRtcAgc_Create();
    if (controller == nullptr) {
        LOGE(kTag, "{%p} Agc: cannot create the gain control", owner);
        return nullptr;
    }
    if (WebRtcAgc_Init(controller, minLevel, maxLevel, static_cast<std::int16_t>(mode),
                       static_cast<std::uint32_t>(rate)) != 0) {
        LOGE(kTag, "{%p} Agc: init failed (levels %d..%d, mode %d, rate %d)", owner, minLevel, maxLevel, mode, rate);
        WebRtcAgc_Free(controller);
        return nullptr;
    }
    if (WebRtcAgc_set_config(controller, config) != 0) {
        LOGE(kTag, "{%p} Agc: configuration refused (target %d dB, compression %d dB, limiter %d)", owner,
             config.targetLevelDbfs, config.compressionGaindB, config.limiterEnable);
        WebRtcAgc_Free(controller);
        return nullptr;
    }
    return controller;
}

}  // namespace

Agc::Agc() = default;

Agc::~Agc() {
    destroyControllers();
}

void Agc::destroyControllers() {
    if (left_ != nullptr) {
        WebRtcAgc_Free(left_);
        left_ = nullptr;
    }
    if (right_ != nullptr) {
        WebRtcAgc_Free(right_);
        right_ = nullptr;
    }
}

bool Agc::configure(std::int32_t rate, std::int32_t channels, std::int32_t mode, std::int32_t minLevel,
                    std::int32_t maxLevel, std::int32_t compressionGainDb, bool enableLimiter,
                    std::int32_t targetLevelDb) {
    // The old controllers go before the new values are checked, so a refused configuration leaves
    // left_ null and write ignores input instead of running with outdated settings. output_ is not
    // touched.
    destroyControllers();
    channels_ = channels;
    frameSamples_ = rate == 8000 ? 80 : 160;
    leftInput_.setLength(0);
    rightInput_.setLength(0);
    failureReported_ = false;

    const void* self = this;
    if (!supportedRate(rate) || (channels != 1 && channels != 2)) {
        LOGE(kTag, "{%p} Agc: unsupported format %d Hz, %d channels", self, rate, channels);
        return false;
    }
    if (!fitsInt16(mode) || !fitsInt16(targetLevelDb) || !fitsInt16(compressionGainDb)) {
        LOGE(kTag, "{%p} Agc: mode %d, target %d dB or compression %d dB out of range", self, mode, targetLevelDb,
             compressionGainDb);
        return false;
    }
    const WebRtcAgcConfig config{static_cast<std::int16_t>(targetLevelDb), static_cast<std::int16_t>(compressionGainDb),
                                 static_cast<std::uint8_t>(enableLimiter ? 1 : 0)};
    left_ = createController(self, rate, mode, minLevel, maxLevel, config);
    if (left_ == nullptr) {
        return false;
    }
    // Stereo needs both controllers. If the second cannot be made the first is freed too, so a
    // non-null left_ is enough for write to know that the object is ready.
    if (channels == 2) {
        right_ = createController(self, rate, mode, minLevel, maxLevel, config);
        if (right_ == nullptr) {
            destroyControllers();
            return false;
        }
    }
    return true;
}

bool Agc::processFrame(void* controller, const std::int16_t* in, std::int16_t* out) {
    // The library takes an array of band pointers; the whole frame is passed as a single band. The
    // microphone level goes in as 0, and the level and saturation flag that come back are not
    // used.
    const std::int16_t* const inBands[1] = {in};
    std::int16_t* const outBands[1] = {out};
    std::int32_t micLevel = 0;
    std::uint8_t saturation = 0;
    const int result = WebRtcAgc_Process(controller, inBands, 1, static_cast<std::size_t>(frameSamples_), outBands, 0,
                                         &micLevel, 0, &saturation);
    if (result != 0) {
        reportFailure(result);
        return false;
    }
    return true;
}

void Agc::reportFailure(int result) {
    // The flag is cleared by configure, so a controller that fails on every frame logs one line
    // rather than one per frame.
    if (!failureReported_) {
        failureReported_ = true;
        LOGE(kTag, "{%p} Agc: gain control failed (%d); passing the frame on unprocessed", static_cast<void*>(this),
             result);
    }
}

void Agc::write(const std::int16_t* samples, std::uint64_t n) {
    if (samples == nullptr || n == 0 || left_ == nullptr) {
        return;
    }
    const bool stereo = channels_ == 2;
    if (!stereo) {
        leftInput_.append(samples, n);
    } else {
        // The count covers both channels: n = 320 means 160 samples for the left and 160 for the
        // right.
        const std::uint64_t frames = n / 2;
        if (frames == 0) {
            return;
        }
        scratch_.allocate(frames);
        std::int16_t* half = scratch_.data();
        for (std::uint64_t i = 0; i < frames; ++i) {
            half[i] = samples[2 * i];
        }
        // The left samples must be appended before the loop below refills the same scratch buffer
        // with the right ones.
        leftInput_.append(half, frames);
        for (std::uint64_t i = 0; i < frames; ++i) {
            half[i] = samples[2 * i + 1];
        }
        rightInput_.append(half, frames);
    }

    const auto frameSamples = static_cast<std::uint64_t>(frameSamples_);
    // Counting the left FIFO is enough, since both channels are filled and drained by equal
    // amounts in stereo. With 160-sample frames, a mono write of 100 gives no frame; a second one
    // makes 200, so one frame is processed and 40 samples wait.
    const std::uint64_t frames = leftInput_.length() / frameSamples;
    for (std::uint64_t f = 0; f < frames; ++f) {
        const std::int16_t* left = leftInput_.data() + f * frameSamples;
        if (!processFrame(left_, left, leftFrame_.data())) {
            // Replaces whatever the failed call left in the output frame with the input. In stereo
            // this is decided per channel, so one side can be processed while the other passes
            // through.
            std::copy(left, left + frameSamples, leftFrame_.begin());
        }
        if (!stereo) {
            output_.append(leftFrame_.data(), frameSamples);
            continue;
        }
        const std::int16_t* right = rightInput_.data() + f * frameSamples;
        if (!processFrame(right_, right, rightFrame_.data())) {
            std::copy(right, right + frameSamples, rightFrame_.begin());
        }
        for (std::uint64_t i = 0; i < frameSamples; ++i) {
            interleaved_[2 * i] = leftFrame_[i];
            interleaved_[2 * i + 1] = rightFrame_[i];
        }
        output_.append(interleaved_.data(), 2 * frameSamples);
    }
    // Input is removed only after the loop, because the frame pointers above are offsets from the
    // start of the FIFO.
    leftInput_.consume(frames * frameSamples);
    rightInput_.consume(frames * frameSamples);
}

std::uint64_t Agc::read(std::int16_t* out, std::uint64_t n) {
    if (out == nullptr) {
        return 0;
    }
    // The count is in interleaved samples. Stereo callers should ask for an even number: after
    // reading 3, the next read would begin with a right sample.
    const std::uint64_t count = std::min(n, output_.length());
    if (count == 0) {
        return 0;
    }
    std::copy(output_.data(), output_.data() + count, out);
    output_.consume(count);
    return count;
}

}  // namespace AudioUtils
