// Koravel devices announce themselves with SSDP NOTIFY datagrams: the device
// id, its configuration version and the URL of its talk-group document. The
// reader turns one datagram into the service the discovery manager keeps in
// its service table; what the manager then does with a device it already
// knows is koravelServiceChange. Pure: no sockets, no tables, no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/PlatformDiscoveredService.h"

class RateLimitedLines;

namespace Discovery {

inline constexpr const char* kKoravelServiceType = "_vklkoravelcore._tcp";
inline constexpr const char* kSsdpServiceName = "SSDP Device";
// Validity of an announcement without a usable max-age.
inline constexpr std::int64_t kDefaultSsdpValiditySecs = 900;
// Longest validity honoured: the int32 range of milliseconds (24.8 days).
inline constexpr std::uint64_t kMaxSsdpValidityMs = 2147483647;

struct KoravelNotify {
    // id = X-KORAVEL-ID, type kKoravelServiceType, name kSsdpServiceName,
    // uri = LOCATION, configurationVersion = X-KORAVEL-CV (saturated to the
    // uint32 range); address empty, port 0. Texts carry valid UTF-8.
    ConfigurationObjects::PlatformDiscoveredService service;
    // max-age of CACHE-CONTROL when at least 1, else kDefaultSsdpValiditySecs.
    std::int64_t validitySecs = kDefaultSsdpValiditySecs;
    // validitySecs in milliseconds, at most kMaxSsdpValidityMs: the service
    // entry expires at now + validityMs.
    std::uint64_t validityMs = 0;
    // The sender's numeric address (an IPv4-mapped one as IPv4): the entry
    // the announcement records belongs to it.
    std::string sender;
};

// Reads one datagram received on an SSDP connection. `senderRecord` is the
// sender's address record kept with the buffer (DatagramSender.h).
//
// Ignored silently (nullopt): a datagram that does not start with
// "NOTIFY * " (any case) or has no CR LF; one without X-KORAVEL-ID, LOCATION
// or an X-KORAVEL-CV above 0. Header names match in any case; the header
// block after the first CR LF is read up to 64 fields, stopping at a
// malformed or unterminated line with the fields before it kept; a repeated
// field counts with its last value.
//
// A LOCATION whose host is not the sender's own address (numerically; host
// names never match) is refused with a debug line (tag "DiscoveryManager",
// `logOwner` as the "{%p}"; through `lines` when given): the manager fetches
// documents only from the device that announced them.
std::optional<KoravelNotify> readSsdpNotify(std::span<const unsigned char> datagram,
                                            std::span<const unsigned char> senderRecord, const void* logOwner,
                                            RateLimitedLines* lines = nullptr);

enum class KoravelServiceChange {
    // Not in the service table: enter it and interrogate it.
    kNew,
    // Known at this version or a higher one: only its expiry moves.
    kRefresh,
    // Known at a lower version: its assets go and its entry is erased, then
    // it is entered and interrogated as a new one.
    kNewVersion,
};

// What an accepted NOTIFY announcing `announcedVersion` does to `known`, the
// device's entry in the service table (null when absent).
KoravelServiceChange koravelServiceChange(const ConfigurationObjects::PlatformDiscoveredService* known,
                                          std::uint32_t announcedVersion);

}  // namespace Discovery
