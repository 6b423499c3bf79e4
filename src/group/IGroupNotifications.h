// IGroupNotifications: the 51 group events of GroupEventList.h. Groups raise
// them towards the engine, which relays them (on "engineMainQ") to the
// C-interface layer's subscriber through the same interface.
//
// Arguments: `id` is the group identifier and never null. Every other text is
// NUL-terminated UTF-8 and may be null (taken as empty). `extraJson` is the
// trailing text every event carries: empty, or a wrapped detail record for
// the events that name one. `json` is the event's record (a presence
// descriptor, a group configuration, talkers, a timeline event, a report,
// blob information or an RTP header). Byte payloads come as a pointer and a
// 64-bit size. Everything is valid only during the call: whoever keeps it
// copies it.
//
// Implementations return nothing, may be called on any thread, never block
// beyond an executor's queue lock and never report a failure to the caller.
// The declaration order is the slot order and must not change.
#pragma once

#include <cstdint>

#include "group/GroupEventList.h"

class IGroupNotifications {
public:
    virtual ~IGroupNotifications() = default;

#define ONDRIX_DECLARE_GROUP_EVENT(event, shape, ...) \
    virtual void event(const char* id, ONDRIX_GROUP_EVENT_PARAMS_##shape) = 0;
    ONDRIX_GROUP_EVENTS(ONDRIX_DECLARE_GROUP_EVENT)
#undef ONDRIX_DECLARE_GROUP_EVENT
};
