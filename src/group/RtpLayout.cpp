/*
 * Turns the bytes of one RTP packet into offsets and lengths, walking forward over the fixed
 * header, CSRCs and extension, then reading the last byte for the padding. parseRtpLayout does the
 * work; the other functions run it on a layout of their own and hand out one result, so each call
 * parses the packet again.
 */
#include "group/RtpLayout.h"

#include "group/WireBytes.h"

namespace Rtp {

bool parseRtpLayout(const std::uint8_t* packet, std::size_t length, RtpLayout& layout) {
    if (packet == nullptr || length < kFixedHeaderLength || (packet[0] & kVersionMask) != kVersion2) {
        return false;
    }
    layout.marker = (packet[1] & kMarkerBit) != 0;
    layout.payloadType = packet[1] & kPayloadTypeMask;
    layout.sequence = Wire::loadBe16(packet + 2);
    layout.timestamp = Wire::loadBe32(packet + 4);
    layout.ssrc = Wire::loadBe32(packet + 8);
    layout.csrcCount = packet[0] & kCsrcCountMask;

    std::size_t offset = kFixedHeaderLength + 4u * layout.csrcCount;
    if (offset > length) {
        return false;
    }
    layout.hasExtension = (packet[0] & kExtensionBit) != 0;
    layout.extensionProfile = 0;
    layout.extensionWords = 0;
    layout.extensionOffset = 0;
    if (layout.hasExtension) {
        // The offset is at most length here, so the unsigned subtraction cannot wrap. Each step
        // tests before it advances, which keeps that true.
        if (length - offset < 4) {
            return false;
        }
        layout.extensionProfile = Wire::loadBe16(packet + offset);
        layout.extensionWords = Wire::loadBe16(packet + offset + 2);
        offset += 4;
        const std::size_t extensionBytes = 4u * layout.extensionWords;
        if (length - offset < extensionBytes) {
            return false;
        }
        layout.extensionOffset = offset;
        offset += extensionBytes;
    }
    layout.headerLength = offset;

    std::size_t rest = length - offset;
    layout.paddingLength = 0;
    if ((packet[0] & kPaddingBit) != 0) {
        // In a 100-byte packet with a 12-byte header and a last byte of 4, rest goes from 88 to
        // 84. A count equal to rest leaves an empty, valid payload; with nothing behind the
        // header, every count fails.
        const std::size_t padding = packet[length - 1];
        if (padding == 0 || padding > rest) {
            return false;
        }
        layout.paddingLength = padding;
        rest -= padding;
    }
    layout.payloadLength = rest;
    return true;
}

bool isRtpPacket(const std::uint8_t* packet, std::size_t length) {
    RtpLayout layout;
    return parseRtpLayout(packet, length, layout);
}

const std::uint8_t* rtpPayload(const std::uint8_t* packet, std::size_t length) {
    RtpLayout layout;
    return parseRtpLayout(packet, length, layout) ? packet + layout.headerLength : nullptr;
}

std::size_t rtpPayloadLength(const std::uint8_t* packet, std::size_t length) {
    RtpLayout layout;
    return parseRtpLayout(packet, length, layout) ? layout.payloadLength : 0;
}

const std::uint8_t* rtpPayloadUnits(const std::uint8_t* packet, std::size_t length, std::size_t& units) {
    RtpLayout layout;
    if (!parseRtpLayout(packet, length, layout)) {
        units = 0;
        return nullptr;
    }
    // Bytes that do not fill a record are not counted: a payload of 10 bytes gives 2 units.
    units = layout.payloadLength / 4;
    return packet + layout.headerLength;
}

}  // namespace Rtp
