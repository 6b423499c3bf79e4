// Cistech radio-over-IP gateways announce each channel in an mDNS-style
// datagram for gv1._roip._tcp.local whose text, from byte 46, is the
// channel's name, multicast address and port, each ended by '-', '"' or NUL.
// readCistechPacket reads one datagram into the channel and the id it is
// known by; makeCistechAsset builds the asset the discovery manager reports
// for a channel it has not seen yet. Pure: no tables, no clock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "config/TalkgroupAsset.h"

class RateLimitedLines;

namespace Discovery {

inline constexpr const char* kCistechGroupSource = "com.veskalab.ondrix.koravel.cistech";
// Where the channel text starts; a datagram must be longer than this.
inline constexpr std::size_t kCistechChannelOffset = 46;
// Longest field kept; the rest of a longer field up to its end is skipped.
inline constexpr std::size_t kCistechMaxFieldLength = 63;

struct CistechChannel {
    // The fields as received, made valid UTF-8.
    std::string name;
    std::string address;
    // Strict base-10 port of at most 65535, else 0.
    std::int32_t port = 0;
    // Port + 1 when the port field read as a number below 65535, else 0.
    std::int32_t presencePort = 0;
    // The gateway's numeric address.
    std::string sender;
    // Upper-case hex MD5 of name|address|port@sender (fields as received):
    // the key of the channel's asset. Another name, address, port or gateway
    // gives another asset.
    std::string id;
};

// Reads one datagram received on the Cistech connection; `senderRecord` is
// the sender's address record kept with the buffer (DatagramSender.h);
// `logOwner` is the "{%p}" of its lines, the tag "DiscoveryManager", and
// they go through `lines` when given. Refused (nullopt):
//   - 33 bytes or fewer, or bytes 13 to 32 not the gv1._roip._tcp.local
//     labels: "{%p} packet does not contain cistech gv1 signature" (debug);
//   - 46 bytes or fewer (the signature but no channel text):
//     "{%p} cistech packet carries no channel text" (debug);
//   - no usable sender record: "{%p} no source ip address information"
//     (error); a sender of another family: "{%p} source ip address could not
//     be determined" (error).
// Fields stop at their ending character or at the datagram's end; a channel
// text that ends early leaves the missing fields empty (port 0).
std::optional<CistechChannel> readCistechPacket(std::span<const unsigned char> datagram,
                                                std::span<const unsigned char> senderRecord, const void* logOwner,
                                                RateLimitedLines* lines = nullptr);

// The asset of `channel`: a group at its defaults made an audio group with id
// and node id the channel id, the channel's name, source kCistechGroupSource,
// RX and TX at address and port, RTCP presence at address and presencePort,
// transmitting G.711 u-law (encoder 1) in 20 ms frames.
ConfigurationObjects::TalkgroupAsset makeCistechAsset(const CistechChannel& channel);

}  // namespace Discovery
