/*
 * Walks the parts of an RTCP compound packet, checking each header before reading further, and
 * picks out the CNAME. The result is gathered in a local copy and handed over only after the whole
 * walk, so a malformed later part leaves the caller's name empty.
 */
#include "group/RtcpCompound.h"

#include "group/RtpLayout.h"
#include "group/WireBytes.h"

namespace Rtp {

namespace {
constexpr std::size_t kPartHeaderLength = 4;
constexpr std::size_t kMinPartLength = 8;
// A source description's first item starts after its SSRC: type, length, text.
constexpr std::size_t kFirstItemOffset = 8;
constexpr std::size_t kFirstItemTextOffset = 10;
}  // namespace

bool readRtcpSourceName(const std::uint8_t* packet, std::size_t length, RtcpSourceName& name) {
    name = RtcpSourceName{};
    if (packet == nullptr && length > 0) {
        return false;
    }
    RtcpSourceName found;
    std::size_t offset = 0;
    // The subtraction cannot wrap, because each part was checked to fit what remained. One to
    // three trailing bytes are ignored.
    while (length - offset >= kPartHeaderLength) {
        const std::uint8_t* part = packet + offset;
        const std::size_t remaining = length - offset;
        if ((part[0] & kVersionMask) != kVersion2) {
            return false;
        }
        // The length field counts 32-bit words after the first: 6 gives 28 bytes.
        const std::size_t partLength = kPartHeaderLength + 4u * Wire::loadBe16(part + 2);
        if (partLength < kMinPartLength || partLength > remaining) {
            return false;
        }
        if (part[1] == kRtcpSourceDescription) {
            const std::uint32_t ssrc = Wire::loadBe32(part + 4);
            // Makes sure the item's type and length bytes lie inside the part before they are
            // read.
            if (partLength > kFirstItemOffset + 1 && part[kFirstItemOffset] == kSdesCname) {
                const std::size_t textLength = part[kFirstItemOffset + 1];
                if (kFirstItemTextOffset + textLength > partLength) {
                    return false;
                }
                found.found = true;
                found.ssrc = ssrc;
                found.cname = part + kFirstItemTextOffset;
                found.cnameLength = textLength;
            }
        }
        offset += partLength;
    }
    name = found;
    return true;
}

}  // namespace Rtp
