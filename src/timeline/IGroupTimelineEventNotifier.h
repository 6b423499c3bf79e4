// IGroupTimelineEventNotifier: what timelines and the timeline manager report
// about a group's events. The engine implements it and forwards each call to
// the host's callback of the same name; the signatures are those of the
// group events of the same names, so one implementation serves both.
//
// Arguments: `id` is the group id, `json` the event's unwrapped JSON text
// (groomed: {"events": [event ids]}), `extraJson` always null. Everything is
// valid only during the call. Called on any thread (groups' threads, "slowIo"
// for grooming and saving), never while a timeline's mutex is held;
// implementations copy what they keep and never block.
#pragma once

class IGroupTimelineEventNotifier {
public:
    virtual ~IGroupTimelineEventNotifier() = default;

    virtual void onGroupTimelineEventStarted(const char* id, const char* json, const char* extraJson) = 0;
    virtual void onGroupTimelineEventUpdated(const char* id, const char* json, const char* extraJson) = 0;
    virtual void onGroupTimelineEventEnded(const char* id, const char* json, const char* extraJson) = 0;
    virtual void onGroupTimelineGroomed(const char* id, const char* json, const char* extraJson) = 0;

protected:
    IGroupTimelineEventNotifier() = default;
    IGroupTimelineEventNotifier(const IGroupTimelineEventNotifier&) = delete;
    IGroupTimelineEventNotifier& operator=(const IGroupTimelineEventNotifier&) = delete;
};
