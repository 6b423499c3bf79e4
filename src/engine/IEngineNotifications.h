// IEngineNotifications: engine-wide events, reported by the engine to the
// C-interface layer (and, for the three device and power events, raised by
// the engine's own device and power code towards the engine itself).
//
// Every argument is a NUL-terminated UTF-8 JSON text, valid only during the
// call; a null text stands for the empty text. Implementations copy what they
// keep, never block and never report a failure to the caller. The engine
// calls its subscriber on "engineMainQ".
#pragma once

class IEngineNotifications {
public:
    virtual ~IEngineNotifications() = default;

    virtual void onEngineStarted(const char* json) = 0;
    virtual void onEngineStopped(const char* json) = 0;
    virtual void onEngineAudioDevicesRefreshed(const char* json) = 0;
    virtual void onEngineGroupByGroupPcmPowerLevels(const char* json) = 0;
    virtual void onEngineAudioDeviceEvent(const char* json) = 0;
};
