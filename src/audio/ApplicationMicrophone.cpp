/*
 * Passes samples captured by the host to the capture pipeline and relays start, stop and release
 * to the host's control function. writeBuffer sends samples straight to notifyTargets when there
 * is no resampler, and otherwise converts them piecewise through the shared resample buffer. The
 * control function has to be set before start, which fails without one.
 */
#include "audio/ApplicationMicrophone.h"

#include <algorithm>

#include "audio/Resampler.h"
#include "foundation/Logger.h"
#include "foundation/ThreadOwnership.h"

namespace {

constexpr const char* kTag = "ApplicationMicrophone";

}  // namespace

ApplicationMicrophone::ApplicationMicrophone() = default;

ApplicationMicrophone::~ApplicationMicrophone() {
    LOGD(kTag, "stop %d", getDeviceId());
    AudioDeviceControl::release(deviceCtl_, *this);
}

void ApplicationMicrophone::setDeviceCtlFunc(AudioDeviceControlFunction function) {
    LOGD(kTag, "setDeviceCtlFunc");
    deviceCtl_ = function;
}

bool ApplicationMicrophone::start() {
    LOGD(kTag, "start %d", getDeviceId());
    if (deviceCtl_ == nullptr || !AudioInput::start()) {
        return false;
    }
    return AudioDeviceControl::call(deviceCtl_, *this, AudioDeviceControl::kStart) == 0;
}

// The base class stops before the host is told, the reverse of the order in start.
void ApplicationMicrophone::stop() {
    LOGD(kTag, "stop %d", getDeviceId());
    AudioInput::stop();
    AudioDeviceControl::call(deviceCtl_, *this, AudioDeviceControl::kStop);
}

std::int32_t ApplicationMicrophone::writeBuffer(const std::int16_t* samples, std::int32_t count) {
    ONDRIX_DCHECK_ON(mainExecutor());
    if (samples == nullptr || count <= 0) {
        return count;
    }
    AudioUtils::Resampler* converter = resampler();
    if (converter == nullptr) {
        notifyTargets(samples, static_cast<std::uint64_t>(count));
        return count;
    }
    // The resample buffer holds one buffer of output: a larger write is
    // converted piece by piece, each piece's output well within it.
    const std::uint64_t capacity = resampleBufferSamples();
    // Output samples per input sample, counting channels as well as rate.
    const double ratio = converter->ratio() * converter->outChannels() / converter->inChannels();
    const std::uint64_t inChannels = static_cast<std::uint64_t>(converter->inChannels());
    // Aims at half the buffer per piece: with a capacity of 1600 and a ratio of 2, a piece is 400
    // input samples and yields about 800. The floor of 1e-9 avoids a division by zero.
    std::uint64_t piece = static_cast<std::uint64_t>(static_cast<double>(capacity) / 2.0 / std::max(ratio, 1e-9));
    piece -= piece % inChannels;
    // At least one input frame, because a piece of 0 would keep the loop from advancing.
    piece = std::max<std::uint64_t>(piece, inChannels);
    for (std::uint64_t done = 0; done < static_cast<std::uint64_t>(count);) {
        const std::uint64_t n = std::min<std::uint64_t>(piece, static_cast<std::uint64_t>(count) - done);
        const std::uint64_t produced = converter->process(samples + done, n, resampleBuffer(), capacity);
        if (produced > 0) {
            notifyTargets(resampleBuffer(), produced);
        }
        done += n;
    }
    return count;
}
