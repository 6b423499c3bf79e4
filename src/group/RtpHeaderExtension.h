// The group RTP header extensions (RFC 3550 section 5.3.1), all numbers
// big-endian:
//
// Profile 1912, talker information (at most 42 bytes of data, 11 words):
//   0 flags (16 bits) | 2 priority | 3 xtnFlags | then, in this order and
//   only when announced by xtnFlags: alias (16 bytes, 0x01), node id
//   (16 bytes, 0x02), subchannel tag (16 bits, 0x04), transaction id
//   (32 bits, 0x08).
//   The alias field holds the characters followed by 0 bytes; with the flag
//   kFlagRxMuteSpecializer it holds at most 13 characters, one 0 byte and the
//   16-bit alias specializer.
//
// Profile 1913, blob addressing (35 bytes of data, sent as 9 words):
//   0 version (1) | 1 zero | 2 blob payload type | 3 source node id
//   (16 bytes) | 19 target node id (16 bytes, all zero: every node).
//   The same 35 bytes open the blob datagrams of presence groups.
//
// Readers never read outside the packet or the declared extension and never
// fail loudly: anything that does not match is "not valid".
#pragma once

#include <cstddef>
#include <cstdint>

namespace Rtp {

struct RtpLayout;

constexpr std::uint16_t kTalkerProfile = 1912;
constexpr std::uint16_t kBlobProfile = 1913;

// Room the caller gives writeHeaderExtension (zeroed by the caller).
constexpr std::size_t kHeaderExtensionBufferSize = 84;
constexpr std::size_t kMaxTalkerExtensionWords = 11;
constexpr std::size_t kAliasLength = 16;
constexpr std::size_t kNodeIdLength = 16;
// Longest alias that leaves room for the 0 byte and the specializer.
constexpr std::size_t kSpecializedAliasLength = 13;

constexpr std::size_t kBlobHeaderLength = 35;
constexpr std::uint16_t kBlobExtensionWords = 9;
constexpr std::uint8_t kBlobHeaderVersion = 1;

// Talker flags (16 bits); other bits travel unchanged.
enum TalkerFlags : std::uint16_t {
    kFlagEmergency = 0x0001,
    kFlagEnd = 0x0002,
    kFlagAuto = 0x0004,
    kFlagStickyTid = 0x0008,
    kFlagTidInvalidated = 0x0010,
    kFlagRxMuteSpecializer = 0x0020,
    kFlagStart = 0x0040,
};

// Which optional fields a 1912 extension carries.
enum ExtensionFlags : std::uint8_t {
    kXtnAlias = 0x01,
    kXtnNodeId = 0x02,
    kXtnSubchannelTag = 0x04,
    kXtnTransactionId = 0x08,
};

// A read 1912 extension.
struct ParsedHeaderExtension {
    bool valid = false;
    std::uint16_t flags = 0;
    std::uint8_t priority = 0;
    std::uint8_t xtnFlags = 0;
    // Space padded: the 0 byte that ends a shorter alias and all that follows
    // it read as spaces.
    std::uint8_t alias[kAliasLength] = {};
    std::uint8_t nodeId[kNodeIdLength] = {};
    std::uint16_t subchannelTag = 0;
    std::uint32_t transactionId = 0;
    // Set when the alias field held a 0 byte; the specializer is the number
    // (up to two bytes, big-endian) that followed it.
    bool specializerPresent = false;
    std::uint16_t aliasSpecializer = 0;
};

// A read 1913 extension or blob header.
struct ParsedBlobExtension {
    bool valid = false;
    // The byte at offset 1.
    std::uint8_t reserved = 0;
    std::uint8_t payloadType = 0;
    std::uint8_t sourceNodeId[kNodeIdLength] = {};
    std::uint8_t targetNodeId[kNodeIdLength] = {};
};

// Writes the data of a 1912 extension into `out` (kHeaderExtensionBufferSize
// bytes, zeroed by the caller) and returns its length in bytes: 4 plus 16, 16,
// 2 and 4 for each field xtnFlags announces. `aliasField` is the transmitter's
// 16-byte alias field (space padded; with kFlagRxMuteSpecializer the alias, a
// 0 byte and the specializer), `nodeId` 16 bytes; either may be null when its
// field is not announced. The packet header writer pads the data to words.
std::size_t writeHeaderExtension(std::uint16_t flags, std::uint8_t priority, std::uint8_t xtnFlags, std::uint8_t* out,
                                 const std::uint8_t* aliasField, const std::uint8_t* nodeId,
                                 std::uint16_t subchannelTag, std::uint32_t transactionId);

// Reads the 1912 extension of the RTP packet of `length` bytes. Returns 1 with
// `parsed` valid; 0 otherwise (no X bit, another profile, a length outside 1 to
// 11 words, an extension past the packet's end, or announced fields that do
// not fit in the declared words), with `parsed.valid` false. An older sender's
// extension with xtnFlags 0 and more than 4 words is read as alias-only.
int readHeaderExtension(const std::uint8_t* packet, std::size_t length, ParsedHeaderExtension& parsed);
// The same, of a packet whose layout is already parsed.
int readHeaderExtension(const std::uint8_t* packet, const RtpLayout& layout, ParsedHeaderExtension& parsed);

// Reads the 1913 extension of the RTP packet of `packetLength` bytes. Returns
// 2 with `parsed` valid; 0 otherwise (no X bit, another profile, a length other
// than 9 words, an extension past the packet's end, a version other than 1).
int readBlobExtension(std::size_t packetLength, const std::uint8_t* packet, ParsedBlobExtension& parsed);
// The same, of a packet whose layout is already parsed.
int readBlobExtension(const std::uint8_t* packet, const RtpLayout& layout, ParsedBlobExtension& parsed);

// Writes the 35-byte blob header (version 1) into `out`; a null target
// writes zeros (every node). Returns kBlobHeaderLength.
std::size_t writeBlobHeader(std::uint8_t payloadType, const std::uint8_t* sourceNodeId,
                            const std::uint8_t* targetNodeId, std::uint8_t* out);

// Reads a blob header from the first 35 of `length` bytes (a presence
// datagram). True with `parsed` valid; false when fewer than 35 bytes are
// given or the version is not 1.
bool readBlobHeader(const std::uint8_t* bytes, std::size_t length, ParsedBlobExtension& parsed);

// True when the held 1912 extension data of `length` bytes has at least 4
// bytes and carries kFlagEnd.
bool isEndFlagSet(const std::uint8_t* extension, std::size_t length);

}  // namespace Rtp
