// Where the parts of one received RTP packet lie (RFC 3550 section 5.1),
// found with bounds checks against the packet's length.
//
// Layout: the 12-byte fixed header, 4 x CC bytes of CSRC identifiers, then,
// with the X bit, a 4-byte extension header (profile, length in 32-bit words)
// and the extension data; then the payload; then, with the P bit, padding
// whose last byte counts the padding bytes, itself included. Padding is never
// part of the payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Rtp {

constexpr std::size_t kFixedHeaderLength = 12;
constexpr std::uint8_t kVersion2 = 0x80;
constexpr std::uint8_t kVersionMask = 0xC0;
constexpr std::uint8_t kPaddingBit = 0x20;
constexpr std::uint8_t kExtensionBit = 0x10;
constexpr std::uint8_t kCsrcCountMask = 0x0F;
constexpr std::uint8_t kMarkerBit = 0x80;
constexpr std::uint8_t kPayloadTypeMask = 0x7F;

struct RtpLayout {
    // Fixed header fields.
    bool marker = false;
    std::uint8_t payloadType = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint8_t csrcCount = 0;

    // Header extension (hasExtension: the X bit); the data starts at
    // extensionOffset and holds 4 x extensionWords bytes.
    bool hasExtension = false;
    std::uint16_t extensionProfile = 0;
    std::uint16_t extensionWords = 0;
    std::size_t extensionOffset = 0;

    // Header length (fixed header, CSRCs, extension header and data), payload
    // length without padding, and the padding bytes at the end.
    std::size_t headerLength = 0;
    std::size_t payloadLength = 0;
    std::size_t paddingLength = 0;
};

// Fills `layout` and returns true when `packet` is an RTP version 2 packet
// whose header, CSRCs, extension and padding all fit in `length` bytes.
// False for anything else (null packet, under 12 bytes, another version, a
// CSRC list or extension past the end, a padding count of 0 or larger than
// what follows the header); `layout` is then unspecified.
bool parseRtpLayout(const std::uint8_t* packet, std::size_t length, RtpLayout& layout);

// True when parseRtpLayout accepts the packet.
bool isRtpPacket(const std::uint8_t* packet, std::size_t length);

// The first payload byte, or null when the packet is not valid RTP.
const std::uint8_t* rtpPayload(const std::uint8_t* packet, std::size_t length);

// Payload bytes without header and padding; 0 when the packet is not valid
// RTP.
std::size_t rtpPayloadLength(const std::uint8_t* packet, std::size_t length);

// The payload as whole 4-byte RFC 4733 event records: their start (null when
// the packet is not valid RTP) and, in `units`, the payload length / 4.
const std::uint8_t* rtpPayloadUnits(const std::uint8_t* packet, std::size_t length, std::size_t& units);

}  // namespace Rtp
