/*
 * Writes and reads the data of two RTP header extensions, talker information and blob addressing,
 * and the blob header on its own. Reading takes two steps: locateExtension finds the extension as
 * an ExtensionSpan, from the raw packet or from a parsed layout, then readTalkerData or
 * readBlobData checks profile and size and takes the fields out. The public read overloads join
 * these steps. No state is kept between calls, but writer and reader must agree on the order and
 * size of the optional fields.
 */
#include "group/RtpHeaderExtension.h"

#include <algorithm>
#include <cstring>

#include "group/RtpLayout.h"
#include "group/WireBytes.h"

namespace Rtp {

namespace {

// Where a packet's header extension lies; data is null when it has none.
struct ExtensionSpan {
    std::uint16_t profile = 0;
    std::uint16_t words = 0;
    const std::uint8_t* data = nullptr;
};

// Finds the header extension of an RTP packet: none when the X bit is clear
// or the extension header or data reach past `length`.
ExtensionSpan locateExtension(const std::uint8_t* packet, std::size_t length) {
    if (packet == nullptr || length < kFixedHeaderLength || (packet[0] & kExtensionBit) == 0) {
        return {};
    }
    // The low four bits of the first byte count the CSRCs: 0x92 has the X bit and two of them, so
    // the extension header starts at 12 + 4 x 2 = 20.
    const std::size_t headerOffset = kFixedHeaderLength + 4u * (packet[0] & kCsrcCountMask);
    // The offset is compared first because the subtraction is unsigned: an offset beyond length
    // would wrap to a huge number and pass the second test.
    if (headerOffset > length || length - headerOffset < 4) {
        return {};
    }
    const std::uint16_t words = Wire::loadBe16(packet + headerOffset + 2);
    // The word count leaves out the 4-byte extension header, hence the - 4. A count of 0 passes
    // here with non-null data; the readers reject it by their own size checks.
    if (length - headerOffset - 4 < 4u * words) {
        return {};
    }
    return {Wire::loadBe16(packet + headerOffset), words, packet + headerOffset + 4};
}

// The same, from a layout already parsed.
ExtensionSpan locateExtension(const std::uint8_t* packet, const RtpLayout& layout) {
    if (!layout.hasExtension) {
        return {};
    }
    // Bounds are not checked again, so the layout must come from a parseRtpLayout call that
    // returned true for these same bytes.
    return {layout.extensionProfile, layout.extensionWords, packet + layout.extensionOffset};
}

// Bytes of the fields that `xtnFlags` announces, the 4-byte base included.
std::size_t talkerExtensionLength(std::uint8_t xtnFlags) {
    std::size_t length = 4;
    if ((xtnFlags & kXtnAlias) != 0) {
        length += kAliasLength;
    }
    if ((xtnFlags & kXtnNodeId) != 0) {
        length += kNodeIdLength;
    }
    if ((xtnFlags & kXtnSubchannelTag) != 0) {
        length += 2;
    }
    if ((xtnFlags & kXtnTransactionId) != 0) {
        length += 4;
    }
    return length;
}

// Turns the space-padded stored alias into the wire form, which is filled up with 0 bytes. The
// letters AB and 14 spaces give end = 2, so two characters and 14 zero bytes are written; a field
// of 16 spaces keeps one space.
void writeAlias(std::uint16_t flags, const std::uint8_t* stored, std::uint8_t* out) {
    // Trailing spaces of the stored field end the alias (its first byte
    // always stays), and so does a 0 byte.
    std::size_t end = kAliasLength;
    while (end > 1 && stored[end - 1] == ' ') {
        --end;
    }
    const std::size_t characters = std::find(stored, stored + end, std::uint8_t{0}) - stored;
    std::memcpy(out, stored, characters);
    std::memset(out + characters, 0, kAliasLength - characters);
    if ((flags & kFlagRxMuteSpecializer) == 0) {
        return;
    }
    // The specializer follows the 0 byte that ends the stored alias. It is
    // copied from the stored field itself: its bytes may look like spaces.
    const std::uint8_t* terminator = std::find(stored, stored + kAliasLength, std::uint8_t{0});
    // The bound on the field's end shortens the specializer when the 0 byte stands close to it,
    // and copies nothing when there is no 0 byte.
    for (const std::uint8_t* p = terminator + 1; p < terminator + 3 && p < stored + kAliasLength; ++p) {
        out[p - stored] = *p;
    }
}

// Splits the wire field into alias and specializer. The bytes A, B, 0, 0x01, 0x02 give AB padded
// with 14 spaces and the specializer 0x0102 = 258. A field of 16 characters without a 0 byte stays
// as copied, with specializerPresent false.
void readAlias(const std::uint8_t* field, ParsedHeaderExtension& parsed) {
    std::memcpy(parsed.alias, field, kAliasLength);
    std::uint8_t* terminator = std::find(parsed.alias, parsed.alias + kAliasLength, std::uint8_t{0});
    if (terminator == parsed.alias + kAliasLength) {
        return;
    }
    parsed.specializerPresent = true;
    std::uint16_t specializer = 0;
    for (const std::uint8_t* p = terminator + 1; p < terminator + 3 && p < parsed.alias + kAliasLength; ++p) {
        specializer = static_cast<std::uint16_t>((specializer << 8) | *p);
    }
    parsed.aliasSpecializer = specializer;
    // This must come last: the specializer was read from the bytes that now become spaces.
    std::fill(terminator, parsed.alias + kAliasLength, std::uint8_t{' '});
}

}  // namespace

// Appends the announced fields at a running offset. With xtnFlags 0x05 the alias goes to 4 and the
// subchannel tag to 20, and 22 is returned.
std::size_t writeHeaderExtension(std::uint16_t flags, std::uint8_t priority, std::uint8_t xtnFlags, std::uint8_t* out,
                                 const std::uint8_t* aliasField, const std::uint8_t* nodeId,
                                 std::uint16_t subchannelTag, std::uint32_t transactionId) {
    Wire::storeBe16(out, flags);
    out[2] = priority;
    out[3] = xtnFlags;
    std::size_t offset = 4;
    if ((xtnFlags & kXtnAlias) != 0) {
        if (aliasField != nullptr) {
            writeAlias(flags, aliasField, out + offset);
        } else {
            // An announced field takes its full size even without a source; otherwise the fields
            // behind it would move and be misread.
            std::memset(out + offset, 0, kAliasLength);
        }
        offset += kAliasLength;
    }
    if ((xtnFlags & kXtnNodeId) != 0) {
        if (nodeId != nullptr) {
            std::memcpy(out + offset, nodeId, kNodeIdLength);
        } else {
            std::memset(out + offset, 0, kNodeIdLength);
        }
        offset += kNodeIdLength;
    }
    if ((xtnFlags & kXtnSubchannelTag) != 0) {
        Wire::storeBe16(out + offset, subchannelTag);
        offset += 2;
    }
    if ((xtnFlags & kXtnTransactionId) != 0) {
        Wire::storeBe32(out + offset, transactionId);
        offset += 4;
    }
    return offset;
}

namespace {

// Fills parsed only after all checks have passed, so a result of 0 leaves defaults rather than
// values from an earlier packet.
int readTalkerData(const ExtensionSpan& span, ParsedHeaderExtension& parsed) {
    parsed = ParsedHeaderExtension{};
    const std::uint16_t words = span.words;
    const std::uint8_t* data = span.data;
    if (data == nullptr || span.profile != kTalkerProfile || words < 1 || words > kMaxTalkerExtensionWords) {
        return 0;
    }
    std::uint8_t xtnFlags = data[3];
    // Five words are 20 bytes, the first size that holds the 4-byte base and the 16-byte alias.
    // The replaced value is also what parsed.xtnFlags reports.
    if (xtnFlags == 0 && words > 4) {
        xtnFlags = kXtnAlias;
    }
    // This one test covers the reads below, which do not check bounds themselves. Spare bytes are
    // accepted because of word padding: 42 bytes travel as 44.
    if (talkerExtensionLength(xtnFlags) > 4u * words) {
        return 0;
    }
    parsed.flags = Wire::loadBe16(data);
    parsed.priority = data[2];
    parsed.xtnFlags = xtnFlags;
    std::size_t offset = 4;
    if ((xtnFlags & kXtnAlias) != 0) {
        readAlias(data + offset, parsed);
        offset += kAliasLength;
    }
    if ((xtnFlags & kXtnNodeId) != 0) {
        std::memcpy(parsed.nodeId, data + offset, kNodeIdLength);
        offset += kNodeIdLength;
    }
    if ((xtnFlags & kXtnSubchannelTag) != 0) {
        parsed.subchannelTag = Wire::loadBe16(data + offset);
        offset += 2;
    }
    if ((xtnFlags & kXtnTransactionId) != 0) {
        parsed.transactionId = Wire::loadBe32(data + offset);
    }
    parsed.valid = true;
    return 1;
}

// Nine words are 36 bytes, one more than the blob header needs; the last byte is ignored.
int readBlobData(const ExtensionSpan& span, ParsedBlobExtension& parsed) {
    parsed = ParsedBlobExtension{};
    if (span.data == nullptr || span.profile != kBlobProfile || span.words != kBlobExtensionWords) {
        return 0;
    }
    return readBlobHeader(span.data, 4u * span.words, parsed) ? 2 : 0;
}

}  // namespace

int readHeaderExtension(const std::uint8_t* packet, std::size_t length, ParsedHeaderExtension& parsed) {
    return readTalkerData(locateExtension(packet, length), parsed);
}

int readHeaderExtension(const std::uint8_t* packet, const RtpLayout& layout, ParsedHeaderExtension& parsed) {
    return readTalkerData(locateExtension(packet, layout), parsed);
}

int readBlobExtension(std::size_t packetLength, const std::uint8_t* packet, ParsedBlobExtension& parsed) {
    return readBlobData(locateExtension(packet, packetLength), parsed);
}

int readBlobExtension(const std::uint8_t* packet, const RtpLayout& layout, ParsedBlobExtension& parsed) {
    return readBlobData(locateExtension(packet, layout), parsed);
}

std::size_t writeBlobHeader(std::uint8_t payloadType, const std::uint8_t* sourceNodeId,
                            const std::uint8_t* targetNodeId, std::uint8_t* out) {
    out[0] = kBlobHeaderVersion;
    out[1] = 0;
    out[2] = payloadType;
    if (sourceNodeId != nullptr) {
        std::memcpy(out + 3, sourceNodeId, kNodeIdLength);
    } else {
        std::memset(out + 3, 0, kNodeIdLength);
    }
    if (targetNodeId != nullptr) {
        std::memcpy(out + 3 + kNodeIdLength, targetNodeId, kNodeIdLength);
    } else {
        std::memset(out + 3 + kNodeIdLength, 0, kNodeIdLength);
    }
    return kBlobHeaderLength;
}

// Bytes behind the header are ignored, so a longer datagram can be passed whole. The byte at
// offset 1 is handed on unchecked.
bool readBlobHeader(const std::uint8_t* bytes, std::size_t length, ParsedBlobExtension& parsed) {
    parsed = ParsedBlobExtension{};
    if (bytes == nullptr || length < kBlobHeaderLength || bytes[0] != kBlobHeaderVersion) {
        return false;
    }
    parsed.reserved = bytes[1];
    parsed.payloadType = bytes[2];
    std::memcpy(parsed.sourceNodeId, bytes + 3, kNodeIdLength);
    std::memcpy(parsed.targetNodeId, bytes + 3 + kNodeIdLength, kNodeIdLength);
    parsed.valid = true;
    return true;
}

// Expects the extension data itself, starting at the flags, without the profile and word count in
// front.
bool isEndFlagSet(const std::uint8_t* extension, std::size_t length) {
    return extension != nullptr && length >= 4 && (Wire::loadBe16(extension) & kFlagEnd) != 0;
}

}  // namespace Rtp
