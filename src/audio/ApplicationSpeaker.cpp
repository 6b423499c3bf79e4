#include "audio/ApplicationSpeaker.h"

#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"

namespace {

constexpr const char* kTag = "ApplicationSpeaker";

}  // namespace

ApplicationSpeaker::ApplicationSpeaker() = default;

ApplicationSpeaker::~ApplicationSpeaker() {
    LOGD(kTag, "stop %d", getDeviceId());
    deviceRunning_.store(false, std::memory_order_release);
    pollSemaphore_.notify();
    AudioDeviceControl::release(deviceCtl_, *this);
}

void ApplicationSpeaker::setDeviceCtlFunc(AudioDeviceControlFunction function) {
    LOGD(kTag, "setDeviceCtlFunc");
    deviceCtl_ = function;
}

bool ApplicationSpeaker::startDevice() {
    LOGD(kTag, "start %d", getDeviceId());
    if (deviceCtl_ == nullptr) {
        return false;
    }
    AudioOutput::start();
    deviceRunning_.store(true, std::memory_order_release);
    clearStartPending();
    return AudioDeviceControl::call(deviceCtl_, *this, AudioDeviceControl::kStart) == 0;
}

void ApplicationSpeaker::stopDevice() {
    LOGD(kTag, "stop %d", getDeviceId());
    deviceRunning_.store(false, std::memory_order_release);
    // A mix still queued for a waiting readBuffer completes at once (with
    // silence) instead of running after the stop.
    if (TaskExecutor* executor = mainExecutor()) {
        executor->cancelTasksWithTag(this);
    }
    pollSemaphore_.notify();
    AudioDeviceControl::call(deviceCtl_, *this, AudioDeviceControl::kStop);
}

void ApplicationSpeaker::onAudioPolled(std::uint64_t samples, std::uint64_t /*cookieA*/, std::uint64_t /*cookieB*/) {
    delivered_.store(samples, std::memory_order_release);
    pollDone_.store(true, std::memory_order_release);
    pollSemaphore_.notify();
}

std::int32_t ApplicationSpeaker::readBuffer(std::int16_t* destination, std::int32_t count) {
    pollSemaphore_.reset();
    if (destination == nullptr || count <= 0) {
        return 0;
    }
    if (!isStartPending() &&
        (!deviceRunning_.load(std::memory_order_acquire) || getFaultTimeMs() != 0)) {
        return 0;
    }
    delivered_.store(0, std::memory_order_release);
    pollDone_.store(false, std::memory_order_release);
    pollIntoV2(destination, static_cast<std::uint64_t>(count), 0, 0);
    // The host's buffer may be reused as soon as this returns, so the wait
    // ends only when the mix into it has completed; a stop wakes the wait
    // and has cancelled a mix still queued, which then completes at once.
    while (!pollDone_.load(std::memory_order_acquire)) {
        pollSemaphore_.wait();
    }
    if (!deviceRunning_.load(std::memory_order_acquire)) {
        delivered_.store(0, std::memory_order_release);
        return 0;
    }
    return static_cast<std::int32_t>(delivered_.load(std::memory_order_acquire));
}
