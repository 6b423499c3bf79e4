// IDiscoveryListener: where discovery reports what it finds. The Engine
// implements it.
//
// Every text is NUL-terminated and lives only for the call. The asset events
// carry the id of the asset's group and the group's configuration as compact
// JSON; the group events the upper-cased group id and the compact JSON of
// its OndrixDiscoveredGroup ("{}" when a record cannot be written).
//
// Threads: the manager calls the asset and group events with its table lock
// held (on "engineMainQ", or on an HTTP fetch's thread for the forward
// events): an implementation copies and posts, and never calls back into the
// manager from inside a call.
#pragma once

class IDiscoveryListener {
public:
    virtual ~IDiscoveryListener() = default;

    virtual void onAssetDiscovered(const char* id, const char* json) = 0;
    virtual void onAssetRediscovered(const char* id, const char* json) = 0;
    virtual void onAssetUndiscovered(const char* id, const char* json) = 0;
    virtual void onGroupDiscovered(const char* id, const char* json) = 0;
    virtual void onGroupRediscovered(const char* id, const char* json) = 0;
    virtual void onGroupUndiscovered(const char* id, const char* json) = 0;
    // Fetched documents handed back, so that the engine gives them to the
    // manager that is active when they arrive ("engineMainQ"), with the id
    // of the service interrogated for them.
    virtual void onForwardKoravelQueryToActiveDiscoveryManager(const char* document, const char* serviceId) = 0;
    virtual void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* configuration, const char* voiceGateway,
                                                                   const char* serviceId) = 0;

protected:
    IDiscoveryListener() = default;
};
