// IVeskapointNotifications: relay-link (Veskapoint) events as the C-interface
// layer receives them from the engine.
//
// `host` is the relay server's host text and never null; `detailJson` is the
// link's connection detail, an object with one member
// "veskapointConnectionDetail" (null stands for the empty text). Texts are
// valid only during the call. Called on "engineMainQ"; implementations copy,
// never block and never fail towards the caller.
#pragma once

#include <cstdint>

class IVeskapointNotifications {
public:
    virtual ~IVeskapointNotifications() = default;

    virtual void onVpLeafConnecting(const char* host, const char* detailJson) = 0;
    virtual void onVpLeafPausingConnectionAttempt(const char* host, const char* detailJson) = 0;
    virtual void onVpLeafConnected(const char* host, const char* detailJson) = 0;
    virtual void onVpLeafDisconnected(const char* host, const char* detailJson) = 0;
    virtual void onVpLeafRoundtripReport(const char* host, std::int32_t rtMs, std::int32_t rating,
                                         const char* detailJson) = 0;
};
