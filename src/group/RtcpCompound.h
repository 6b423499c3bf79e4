// Reading the talker name (CNAME) out of a received RTCP compound packet
// (RFC 3550 section 6).
//
// The walk covers parts while at least 4 bytes remain. Every part must have
// version 2 and hold at least 8 bytes (its 4-byte header and an SSRC), and its
// declared length (4 + 4 x length words) must fit in what remains. Sender
// reports (200) are accepted as they are and other types but source
// descriptions (202) are skipped. A source description gives its SSRC and,
// when its first item is a CNAME (type 1) whose text fits the part, the CNAME;
// a CNAME item whose length does not fit fails the packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Rtp {

constexpr std::uint8_t kRtcpSenderReport = 200;
constexpr std::uint8_t kRtcpSourceDescription = 202;
constexpr std::uint8_t kSdesCname = 1;

struct RtcpSourceName {
    // True when a source description with a CNAME was read; the last one of
    // the packet wins.
    bool found = false;
    std::uint32_t ssrc = 0;
    // The CNAME bytes (not terminated) and their count, at most 255.
    const std::uint8_t* cname = nullptr;
    std::size_t cnameLength = 0;
};

// Walks the compound packet of `length` bytes. True when every part is well
// formed; `name` then tells whether a CNAME was found (it points into
// `packet`). False for a malformed packet, with `name.found` false.
bool readRtcpSourceName(const std::uint8_t* packet, std::size_t length, RtcpSourceName& name);

}  // namespace Rtp
