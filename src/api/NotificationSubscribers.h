// The four subscribers the C-interface layer hands to the engine: each event
// method logs the event under the class's name, copies its arguments and
// posts a task named after the event to "apiNotificationQ", whose thread
// calls the host's callback (HostCallbacks.h). Nothing else happens on the
// caller's thread, so the engine never waits for the host.
//
// Threads: any thread may call the methods (the engine calls them on
// "engineMainQ", ondrixStart calls onEngineStarted on the host's thread).
// The objects have no state of their own and are never destroyed, so an
// engine that outlives the host's main function can still reach them.
#pragma once

#include <cstdint>

#include "engine/IBridgeNotifications.h"
#include "engine/IEngineNotifications.h"
#include "group/IGroupNotifications.h"
#include "engine/IVeskapointNotifications.h"

namespace OndrixApi {

// Log tag: "MyEngineNotifications".
class MyEngineNotifications final : public IEngineNotifications {
public:
    void onEngineStarted(const char* json) override;
    void onEngineStopped(const char* json) override;
    void onEngineAudioDevicesRefreshed(const char* json) override;
    void onEngineGroupByGroupPcmPowerLevels(const char* json) override;
    void onEngineAudioDeviceEvent(const char* json) override;
};

// Log tag: "MyGroupNotifications".
class MyGroupNotifications final : public IGroupNotifications {
public:
    ONDRIX_GROUP_EVENTS(ONDRIX_GROUP_EVENT_OVERRIDE)
};

// Log tag: "MyBridgeNotifications".
class MyBridgeNotifications final : public IBridgeNotifications {
public:
    void onBridgeCreated(const char* id, const char* extraJson) override;
    void onBridgeCreateFailed(const char* id, const char* extraJson) override;
    void onBridgeDeleted(const char* id, const char* extraJson) override;
};

// Log tag: "MyVeskapointNotifications".
class MyVeskapointNotifications final : public IVeskapointNotifications {
public:
    void onVpLeafConnecting(const char* host, const char* detailJson) override;
    void onVpLeafPausingConnectionAttempt(const char* host, const char* detailJson) override;
    void onVpLeafConnected(const char* host, const char* detailJson) override;
    void onVpLeafDisconnected(const char* host, const char* detailJson) override;
    void onVpLeafRoundtripReport(const char* host, std::int32_t rtMs, std::int32_t rating,
                                 const char* detailJson) override;
};

// The process's one object of each class.
MyEngineNotifications& myEngineNotifications();
MyGroupNotifications& myGroupNotifications();
MyBridgeNotifications& myBridgeNotifications();
MyVeskapointNotifications& myVeskapointNotifications();

}  // namespace OndrixApi
