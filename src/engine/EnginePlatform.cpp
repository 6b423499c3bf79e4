// What the host reports of its platform: changes of the application's and
// the system's state, handed on to the relay links, the audio devices and
// the platform layer on "engineMainQ".
#include <ondrix/ondrix.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "audio/AudioInput.h"
#include "audio/AudioOutput.h"
#include "engine/Engine.h"
#include "engine/EngineTag.h"
#include "foundation/Logger.h"
#include "foundation/NetworkOnline.h"
#include "foundation/TaskExecutor.h"
#include "engine/RelayLinkRegistry.h"

namespace {

// The host passes a JSON array of change names, which a task on the main queue works through in
// order. Network changes update the global online state and the relay links, each name goes on to
// the platform layer, and an audio recapture then reaches all open microphones and speakers.
constexpr const char* kNetworkOffline = "ONDRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_OFFLINE";
constexpr const char* kNetworkOnline = "ONDRIX_PLATFORM_CHANGE_APP_NETWORK_SYSTEM_ONLINE";
constexpr const char* kAudioRecapture = "ONDRIX_PLATFORM_CHANGE_APP_AUDIO_SESSION_RECAPTURE";

}  // namespace

void Engine::platformNotifyChanges(const char* changesJson) {
    TaskExecutor* executor = engineMainQ_.get();
    if (executor == nullptr) {
        return;
    }
    // The text is copied because the task runs after the caller may have freed it. Null becomes an
    // empty text, which does not parse and ends in the catch below.
    executor->submit("platformNotifyChanges", [this, text = std::string(changesJson != nullptr ? changesJson : "")] {
        try {
            const nlohmann::json changes = nlohmann::json::parse(text);
            if (!changes.is_array()) {
                LOGE(kEngineTag, "platformNotifyChanges was not passed an array '%s'", text.c_str());
                return;
            }
            for (const nlohmann::json& element : changes) {
                // An element that is not a string throws: changes before it have taken effect,
                // those after it are dropped.
                const std::string name = element.get<std::string>();
                LOGD(kEngineTag, "platformNotifyChanges '%s'", name.c_str());
                if (name == kNetworkOffline || name == kNetworkOnline) {
                    const bool online = name == kNetworkOnline;
                    NetworkOnline::set(online);
                    relayLinks_->setNetworkConnected(online);
                }
                PlatformOnPlatformChangeNotification(name.c_str());
                // Devices are recaptured only after the platform layer has been told of the
                // change.
                if (name == kAudioRecapture) {
                    recaptureAudioDevices();
                }
            }
        } catch (const nlohmann::json::exception&) {
            LOGE(kEngineTag, "exception in platformNotifyChanges!");
        }
    });
}

// Runs on "engineMainQ".
void Engine::recaptureAudioDevices() {
    ONDRIX_DCHECK_ON(engineMainQ_);
    LOGD(kEngineTag, "{%p} recaptureAudioDevices", static_cast<void*>(this));
    // Held across both loops, so code that takes this lock to change the maps cannot invalidate
    // the iteration.
    std::lock_guard<std::mutex> lock(audioMapsMutex_);
    for (const auto& [key, microphone] : microphones_) {
        microphone->recapture();
    }
    for (const auto& [key, speaker] : speakers_) {
        speaker->recapture();
    }
}
