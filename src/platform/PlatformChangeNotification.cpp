// PlatformOnPlatformChangeNotification: the host tells the platform layer
// about application and system state changes by name. Linux acts on none of
// them; the result tells the host whether the name is one it may send.
#include <ondrix/ondrix.h>

#include <cstring>

namespace {

constexpr const char* kKnownChanges[] = {
    "ONDRIX_PLATFORM_CHANGE_APP_ACTIVATED",
    "ONDRIX_PLATFORM_CHANGE_APP_DEACTIVATED",
    "ONDRIX_PLATFORM_CHANGE_APP_TERMINATING",
    "ONDRIX_PLATFORM_CHANGE_APP_PAUSING",
    "ONDRIX_PLATFORM_CHANGE_APP_PAUSED",
    "ONDRIX_PLATFORM_CHANGE_APP_RESUMING",
    "ONDRIX_PLATFORM_CHANGE_APP_RESUMED",
    "ONDRIX_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_ON",
    "ONDRIX_PLATFORM_CHANGE_APP_LOW_MEMORY_STATE_OFF",
    "ONDRIX_PLATFORM_CHANGE_APP_LOW_POWER_STATE_ON",
    "ONDRIX_PLATFORM_CHANGE_APP_LOW_POWER_STATE_OFF",
    "ONDRIX_PLATFORM_CHANGE_APP_NETWORK_STATE_ON",
    "ONDRIX_PLATFORM_CHANGE_APP_NETWORK_STATE_OFF",
    "ONDRIX_PLATFORM_CHANGE_APP_NETWORK_LOW_BANDWIDTH_ON",
    "ONDRIX_PLATFORM_CHANGE_APP_NETWORK_LOW_BANDWIDTH_OFF",
    "ONDRIX_PLATFORM_CHANGE_APP_ENTERED_BACKGROUND_MODE",
    "ONDRIX_PLATFORM_CHANGE_APP_LEFT_BACKGROUND_MODE",
    "ONDRIX_PLATFORM_CHANGE_APP_AUDIO_SESSION_RECAPTURE",
    "ONDRIX_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE",
    "ONDRIX_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE",
};

}  // namespace

extern "C" ONDRIX_API int32_t PlatformOnPlatformChangeNotification(const char* changeName) {
    if (changeName == nullptr) {
        return -1;
    }
    for (const char* known : kKnownChanges) {
        if (std::strcmp(changeName, known) == 0) {
            return 0;
        }
    }
    return -1;
}
