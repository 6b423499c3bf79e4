// The traffic log: one debug line per packet a group sends ("TX") or
// receives ("RX"), plus its talker extension when it carries a valid one.
// Callers call it only while traffic logging (ONDRIX_LOG_ALL_TRAFFIC) is on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Rtp {

// Logs `packet` (`size` bytes, may be null) under the tag "Group" at debug
// level; `group` and `groupId` identify the group, `direction` is "TX" or
// "RX" (null prints "?"). Control characters of a received alias print as
// '.'.
void logPacket(const void* group, const char* groupId, const char* direction, const std::uint8_t* packet,
               std::size_t size);

}  // namespace Rtp
