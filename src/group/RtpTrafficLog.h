// The traffic log: one debug line per packet a group sends ("TX") or
// receives ("RX"), plus its talker extension when it carries a valid one.
// Callers call it only while traffic logging is on: a process-wide switch
// that the library set-up sets from ONDRIX_LOG_ALL_TRAFFIC.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Rtp {

// The traffic-log switch. Any thread.
void setTrafficLogging(bool on);
bool trafficLogging();

// Logs `packet` (`size` bytes, may be null) under the tag "Group" at debug
// level; `group` and `groupId` identify the group, `direction` is "TX" or
// "RX" (null prints "?"). Control characters of a received alias print as
// '.'.
void logPacket(const void* group, const char* groupId, const char* direction, const std::uint8_t* packet,
               std::size_t size);

}  // namespace Rtp
