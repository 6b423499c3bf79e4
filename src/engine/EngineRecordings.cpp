// File recordings of the default microphone for the host: the recordings by
// id on "engineMainQ", begun and ended by the host's queued requests and
// ended by the stop task.
#include <string>

#include "audio/AudioInput.h"
#include "config/FileRecordingRequest.h"
#include "engine/Engine.h"
#include "engine/EngineTag.h"
#include "engine/Recording.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"

namespace {

// Host requests are queued to the main queue, where a map holds the running recordings by id.
// Beginning one takes a use of the default microphone, and each way of ending one, by request, by
// replacement or by the stop, goes through the same routine that gives this use back.
constexpr std::int32_t kDefaultDevice = 0;

std::string textOf(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

void Engine::beginFileRecording(const char* requestJson) {
    TaskExecutor* executor = engineMainQ_.get();
    if (executor == nullptr) {
        return;
    }
    executor->submit("beginFileRecording", [this, text = textOf(requestJson)] {
        ConfigurationObjects::FileRecordingRequest request;
        // A text that does not parse leaves the defaults.
        if (!request.deserialize(text.c_str())) {
            request = ConfigurationObjects::FileRecordingRequest();
        }
        // Each successful call is paired with the release in endRecording. On failure the task
        // returns before the lookup below, so a recording already running under this id carries
        // on.
        AudioInput* microphone = createAudioInput(kDefaultDevice);
        if (microphone == nullptr) {
            LOGE(kEngineTag, "cannot create audio device for recording");
            return;
        }
        const auto maxMs = static_cast<std::uint64_t>(request.maxMs);
        auto recording = std::make_unique<Recording>(*this, microphone, request.fileName, maxMs);
        // A second request with the same id replaces the first, which is ended completely before
        // the new one starts, as both may name the same file.
        if (auto existing = recordings_.find(request.id); existing != recordings_.end()) {
            std::unique_ptr<Recording> replaced = std::move(existing->second);
            recordings_.erase(existing);
            endRecording(request.id, std::move(replaced));
        }
        const bool started = recording->start();
        // Kept even when the start failed, so that ending it later still releases its microphone.
        recordings_[request.id] = std::move(recording);
        LOGD(kEngineTag, "{%p} %s %s, '{}'", static_cast<void*>(this),
             started ? "onAudioRecordingStarted" : "onAudioRecordingFailed", Utils::escapedForLog(request.id).c_str());
    });
}

void Engine::endFileRecording(const char* recordingId) {
    TaskExecutor* executor = engineMainQ_.get();
    if (executor == nullptr) {
        return;
    }
    executor->submit("endFileRecording", [this, id = textOf(recordingId)] {
        const auto it = recordings_.find(id);
        // An id that is unknown or has already ended is ignored, so ending twice does no harm.
        if (it == recordings_.end()) {
            return;
        }
        std::unique_ptr<Recording> recording = std::move(it->second);
        recordings_.erase(it);
        endRecording(id, std::move(recording));
    });
}

// The caller must have taken the recording out of the map already; this only stops it, releases
// the microphone and destroys it, in that order.
void Engine::endRecording(const std::string& id, std::unique_ptr<Recording> recording) {
    ONDRIX_DCHECK_ON(engineMainQ_);
    recording->stop();
    AudioInput* microphone = recording->microphone();
    // The recording holds a reference of its own: the microphone outlives
    // the release of its use.
    releaseAudioInput(microphone);
    recording.reset();
    LOGD(kEngineTag, "{%p} onAudioRecordingEnded %s, '{}'", static_cast<void*>(this), Utils::escapedForLog(id).c_str());
}

void Engine::endAllRecordings() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    // Each turn starts again from begin because the erase invalidates the iterator. The id is
    // copied and the recording moved out first, since the erase destroys the entry holding both.
    while (!recordings_.empty()) {
        auto first = recordings_.begin();
        const std::string id = first->first;
        std::unique_ptr<Recording> recording = std::move(first->second);
        recordings_.erase(first);
        endRecording(id, std::move(recording));
    }
}
