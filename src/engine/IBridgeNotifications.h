// IBridgeNotifications: bridge events, reported by the engine's bridge tasks
// straight to the C-interface layer (no relay task in between).
//
// `id` is the bridge identifier and never null; `extraJson` may be null
// (empty). Texts are valid only during the call. Called on "engineMainQ";
// implementations copy, never block and never fail towards the caller.
#pragma once

class IBridgeNotifications {
public:
    virtual ~IBridgeNotifications() = default;

    virtual void onBridgeCreated(const char* id, const char* extraJson) = 0;
    virtual void onBridgeCreateFailed(const char* id, const char* extraJson) = 0;
    virtual void onBridgeDeleted(const char* id, const char* extraJson) = 0;
};
