// A received RTP packet: its layout, its payload views, and the talker (1912)
// and blob (1913) header extensions read from it.
//
// Input: the packet's bytes.
#include <cstring>

#include "FuzzSupport.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpLayout.h"

namespace {

// Call only for a packet parseRtpLayout accepted: the first and last bytes are read here without a
// length test. The later extension checks rely on the offsets proved here.
void checkLayout(const std::uint8_t* packet, std::size_t length, const Rtp::RtpLayout& layout) {
    FUZZ_CHECK(layout.headerLength >= Rtp::kFixedHeaderLength + 4u * layout.csrcCount, "header holds the CSRCs");
    // Taken with the check above, this accounts for every byte once: no gap, no overlap, and no
    // part reaching past the packet.
    FUZZ_CHECK(layout.headerLength + layout.payloadLength + layout.paddingLength == length,
               "header, payload and padding make up the packet");
    FUZZ_CHECK(layout.csrcCount == (packet[0] & Rtp::kCsrcCountMask), "CSRC count from the first byte");
    if (layout.hasExtension) {
        // The extra 4 bytes are the extension's own header, profile and word count. With 2 CSRCs
        // the data starts at 12 + 8 + 4 = 24, and 3 extension words then end the header at 36.
        FUZZ_CHECK(layout.extensionOffset == Rtp::kFixedHeaderLength + 4u * layout.csrcCount + 4,
                   "extension data follows the CSRCs and its own header");
        FUZZ_CHECK(layout.extensionOffset + 4u * layout.extensionWords == layout.headerLength,
                   "extension data ends the header");
    } else {
        FUZZ_CHECK(layout.headerLength == Rtp::kFixedHeaderLength + 4u * layout.csrcCount, "no extension bytes");
    }
    // The last byte counts the padding including itself, so with the P bit set a count of 0 is not
    // valid and must have been refused.
    if ((packet[0] & Rtp::kPaddingBit) != 0) {
        FUZZ_CHECK(layout.paddingLength == packet[length - 1] && layout.paddingLength > 0,
                   "padding from the last byte");
    } else {
        FUZZ_CHECK(layout.paddingLength == 0, "no padding without the P bit");
    }

    // These helpers get only the raw packet, not the layout, so each must come to the parser's
    // answer by itself.
    FUZZ_CHECK(Rtp::isRtpPacket(packet, length), "isRtpPacket agrees");
    FUZZ_CHECK(Rtp::rtpPayload(packet, length) == packet + layout.headerLength, "payload view");
    FUZZ_CHECK(Rtp::rtpPayloadLength(packet, length) == layout.payloadLength, "payload length");
    std::size_t units = 0;
    // Units are whole groups of 4 bytes, rounded down: a payload of 10 bytes gives 2. The call
    // stands left of && so that units is set before it is compared.
    FUZZ_CHECK(Rtp::rtpPayloadUnits(packet, length, units) == packet + layout.headerLength &&
                   units == layout.payloadLength / 4,
               "payload units");
}

// The counterpart of checkLayout: each helper must refuse what the parser refused, so a caller
// using just one of them never gets a view into a bad packet.
void checkRefused(const std::uint8_t* packet, std::size_t length) {
    FUZZ_CHECK(!Rtp::isRtpPacket(packet, length), "isRtpPacket agrees");
    FUZZ_CHECK(Rtp::rtpPayload(packet, length) == nullptr, "no payload view");
    FUZZ_CHECK(Rtp::rtpPayloadLength(packet, length) == 0, "no payload length");
    // Starts at 1 so that the check proves the call itself writes 0 on refusal.
    std::size_t units = 1;
    FUZZ_CHECK(Rtp::rtpPayloadUnits(packet, length, units) == nullptr && units == 0, "no payload units");
}

// Writes the read fields again and reads them back: the writer and the
// reader must agree on every field. The alias travels as the reader shows it
// (space padded); with the specializer flag the writer would take the bytes
// after its end as the specializer, which the shown alias no longer holds.
void checkTalkerRoundTrip(const Rtp::ParsedHeaderExtension& parsed) {
    // Room for the fixed header, the 4-byte extension header and the largest extension. It is
    // zeroed because the bytes between the written length and the next full word are read back as
    // part of the extension.
    std::uint8_t packet[Rtp::kFixedHeaderLength + 4 + Rtp::kHeaderExtensionBufferSize] = {};
    std::uint8_t* data = packet + Rtp::kFixedHeaderLength + 4;
    const std::size_t written =
        Rtp::writeHeaderExtension(parsed.flags, parsed.priority, parsed.xtnFlags, data, parsed.alias, parsed.nodeId,
                                  parsed.subchannelTag, parsed.transactionId);
    FUZZ_CHECK(written >= 4 && written <= 4u * Rtp::kMaxTalkerExtensionWords, "written extension fits 11 words");
    // The length field counts whole words, so round up: 41 written bytes become 11 words.
    const std::size_t words = (written + 3) / 4;
    // Only the fields the reader needs are filled in. The CSRC count stays 0, which puts the
    // extension right after the fixed header, and the high byte of the word count stays 0 because
    // at most 11 words are written.
    packet[0] = Rtp::kVersion2 | Rtp::kExtensionBit;
    packet[Rtp::kFixedHeaderLength] = Rtp::kTalkerProfile >> 8;
    packet[Rtp::kFixedHeaderLength + 1] = Rtp::kTalkerProfile & 0xFF;
    packet[Rtp::kFixedHeaderLength + 3] = static_cast<std::uint8_t>(words);
    Rtp::ParsedHeaderExtension again;
    // The length passed ends exactly at the last extension word, with no payload behind it, so a
    // reader that needs more than the announced words fails here.
    FUZZ_CHECK(Rtp::readHeaderExtension(packet, Rtp::kFixedHeaderLength + 4 + 4 * words, again) == 1,
               "written extension reads back");
    FUZZ_CHECK(again.flags == parsed.flags && again.priority == parsed.priority && again.xtnFlags == parsed.xtnFlags,
               "flags, priority and announced fields round trip");
    FUZZ_CHECK(std::memcmp(again.nodeId, parsed.nodeId, Rtp::kNodeIdLength) == 0, "node id round trips");
    FUZZ_CHECK(again.subchannelTag == parsed.subchannelTag, "subchannel tag round trips");
    FUZZ_CHECK(again.transactionId == parsed.transactionId, "transaction id round trips");
    if ((parsed.flags & Rtp::kFlagRxMuteSpecializer) == 0) {
        FUZZ_CHECK(std::memcmp(again.alias, parsed.alias, Rtp::kAliasLength) == 0, "alias round trips");
    }
    // isEndFlagSet is given the extension data alone, not the packet, and must agree with the
    // parsed flag whether it is set or clear.
    FUZZ_CHECK(Rtp::isEndFlagSet(data, written) == ((parsed.flags & Rtp::kFlagEnd) != 0), "end flag");
}

// The layout is meaningful only when layoutValid is true; without it, only the reader's own result
// and the round trip are checked.
void checkTalkerExtension(const std::uint8_t* packet, std::size_t length, const Rtp::RtpLayout& layout,
                          bool layoutValid) {
    Rtp::ParsedHeaderExtension parsed;
    const int result = Rtp::readHeaderExtension(packet, length, parsed);
    FUZZ_CHECK(result == 0 || result == 1, "result is 0 or 1");
    FUZZ_CHECK(parsed.valid == (result == 1), "valid flag matches the result");
    // A refusal asks nothing of the layout, since a packet can carry the talker profile and still
    // be unreadable, for example with 12 extension words.
    if (result == 0) {
        return;
    }
    // The reader does not check the version or the padding, but where the
    // layout parser accepts the packet both must see the same extension.
    if (layoutValid) {
        FUZZ_CHECK(layout.hasExtension && layout.extensionProfile == Rtp::kTalkerProfile,
                   "layout sees a 1912 extension");
        FUZZ_CHECK(layout.extensionWords >= 1 && layout.extensionWords <= Rtp::kMaxTalkerExtensionWords,
                   "1 to 11 words");
    }
    if ((parsed.xtnFlags & Rtp::kXtnAlias) != 0) {
        for (std::uint8_t c : parsed.alias) {
            FUZZ_CHECK(c != 0, "the shown alias is space padded");
        }
    }
    // Needs just the parsed fields, so it also runs for packets the layout parser refused.
    checkTalkerRoundTrip(parsed);
}

void checkBlobExtension(const std::uint8_t* packet, std::size_t length, const Rtp::RtpLayout& layout,
                        bool layoutValid) {
    Rtp::ParsedBlobExtension parsed;
    // Length comes before the packet here, the reverse of readHeaderExtension, and success is 2
    // rather than 1.
    const int result = Rtp::readBlobExtension(length, packet, parsed);
    FUZZ_CHECK(result == 0 || result == 2, "result is 0 or 2");
    FUZZ_CHECK(parsed.valid == (result == 2), "valid flag matches the result");
    if (result == 0 || !layoutValid) {
        return;
    }
    FUZZ_CHECK(layout.hasExtension && layout.extensionProfile == Rtp::kBlobProfile &&
                   layout.extensionWords == Rtp::kBlobExtensionWords,
               "layout sees a 9-word 1913 extension");
    Rtp::ParsedBlobExtension header;
    // Reads the same bytes by a second route, from the extension data instead of the whole packet.
    // The layout checks must come first: they make sure the offset and the 36 bytes (9 words) lie
    // inside the packet.
    FUZZ_CHECK(Rtp::readBlobHeader(packet + layout.extensionOffset, 4u * layout.extensionWords, header),
               "the extension data is a blob header");
    FUZZ_CHECK(header.reserved == parsed.reserved && header.payloadType == parsed.payloadType &&
                   std::memcmp(header.sourceNodeId, parsed.sourceNodeId, Rtp::kNodeIdLength) == 0 &&
                   std::memcmp(header.targetNodeId, parsed.targetNodeId, Rtp::kNodeIdLength) == 0,
               "both readers agree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    Rtp::RtpLayout layout;
    const bool valid = Rtp::parseRtpLayout(data, size, layout);
    if (valid) {
        checkLayout(data, size, layout);
    } else {
        checkRefused(data, size);
    }
    // Both extension checks run on refused packets too, because these readers take raw packets
    // themselves and must keep within size whatever the layout parser says.
    checkTalkerExtension(data, size, layout, valid);
    checkBlobExtension(data, size, layout, valid);
    return 0;
}
