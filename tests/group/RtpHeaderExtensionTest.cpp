/*
 * Checks the two header extensions carried in RTP packets, the talker extension and the blob
 * extension, in both directions, along with the end-flag test and the traffic log lines. Writers
 * fill a plain byte buffer, the packet's header writer wraps that buffer with a profile and a word
 * count, and the readers work on the finished packet. Well-formed input goes through the real
 * header writer, while input whose stated length must disagree with its data is put together by
 * hand. The profile decides which reader accepts an extension.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/RecordingLogger.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpPacket.h"
#include "group/RtpTestSupport.h"
#include "group/RtpTrafficLog.h"

namespace {

using rtptest::Bytes;
using rtptest::bytes;
using rtptest::concat;
using rtptest::fixedHeader;
using rtptest::text;

// The transmitter's alias field: the alias, then spaces up to 16 bytes.
Bytes aliasField(const std::string& alias) {
    // Starting from 16 spaces gives the padding for free, and the copy below stops at 16 so that a
    // longer alias is cut instead of overrunning the field.
    Bytes field(16, ' ');
    std::memcpy(field.data(), alias.data(), std::min<std::size_t>(alias.size(), 16));
    return field;
}

// The transmitter's field for an RX-mute specializer: at most 13 characters,
// a 0 byte, the specializer big-endian, spaces.
Bytes specializedAliasField(const std::string& alias, std::uint16_t specializer) {
    // Thirteen characters leave exactly the three bytes needed for the 0 and the specializer. Bob
    // with 0x0720 becomes the three letters, 0, 0x07, 0x20 and ten spaces.
    Bytes field = aliasField(alias.substr(0, 13));
    const std::size_t end = std::min<std::size_t>(alias.size(), 13);
    field[end] = 0;
    field[end + 1] = static_cast<std::uint8_t>(specializer >> 8);
    field[end + 2] = static_cast<std::uint8_t>(specializer);
    return field;
}

// An empty alias or node is passed on as a null pointer, so a test can leave out a field that its
// xtnFlags do not announce.
Bytes writeExtension(std::uint16_t flags, std::uint8_t priority, std::uint8_t xtnFlags, const Bytes& alias,
                     const Bytes& node, std::uint16_t tag, std::uint32_t txId) {
    std::uint8_t out[Rtp::kHeaderExtensionBufferSize] = {};
    const std::size_t n =
        Rtp::writeHeaderExtension(flags, priority, xtnFlags, out, alias.empty() ? nullptr : alias.data(),
                                  node.empty() ? nullptr : node.data(), tag, txId);
    return Bytes(out, out + n);
}

// An RTP packet carrying `data` as its extension under `profile`, written by
// the packet's own header writer.
Bytes packetWith(const Bytes& data, std::uint16_t profile, const Bytes& payload = {}) {
    RtpPacket packet;
    // The skeleton must be built first with the same extension length, since it reserves the room
    // that buildHeader then fills.
    EXPECT_TRUE(packet.buildSkeleton(data.size(), payload.data(), payload.size()));
    // The traffic log test expects this SSRC, sequence number and timestamp in decimal, so
    // changing them here breaks its text; 0xA1B2C3D4 is 2712847316.
    EXPECT_TRUE(packet.buildHeader(96, false, 0xA1B2C3D4, 100, 1000, data.data(), data.size(), profile));
    return Bytes(packet.data(), packet.data() + packet.size());
}

// A packet whose extension header states `words` and carries `data`.
Bytes rawExtensionPacket(std::uint16_t profile, std::uint16_t words, const Bytes& data) {
    // The word count is taken as given and never compared with the data, which lets a test state
    // more or fewer words than it supplies. 0x10 is the X bit that announces an extension.
    return concat(
        {fixedHeader(0x10, 0, 1, 2, 3), bytes({profile >> 8, profile & 0xFF, words >> 8, words & 0xFF}), data});
}

Rtp::ParsedHeaderExtension read1912(const Bytes& packet) {
    Rtp::ParsedHeaderExtension parsed;
    const int result = Rtp::readHeaderExtension(packet.data(), packet.size(), parsed);
    // The return value and the valid member must agree, so callers only need to check one of them.
    EXPECT_EQ(result == 1, parsed.valid);
    return parsed;
}

// The parsed alias is a fixed 16 characters padded with spaces, so expected strings must carry the
// padding too.
std::string aliasText(const Rtp::ParsedHeaderExtension& parsed) {
    return std::string(reinterpret_cast<const char*>(parsed.alias), 16);
}

const Bytes kNode =
    bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});

TEST(TalkerExtensionWrite, EveryFieldInOrderByteExact) {
    const Bytes data = writeExtension(0x8041, 7, 0x0F, aliasField("Alice"), kNode, 0x1234, 0x89ABCDEF);
    // Multi-byte fields are big-endian, and the eleven padding spaces after Alice travel as zeros.
    const Bytes expected = concat({bytes({0x80, 0x41, 7, 0x0F}), text("Alice"), Bytes(11, 0), kNode,
                                   bytes({0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF})});
    EXPECT_EQ(data, expected);
}

TEST(TalkerExtensionWrite, LengthCountsOnlyAnnouncedFields) {
    struct Case {
        std::uint8_t xtnFlags;
        std::size_t length;
    };
    // The base takes 4 bytes; bit 0x01 adds 16 for the alias, 0x02 adds 16 for the node, 0x04 adds
    // 2 for the tag and 0x08 adds 4 for the transaction id. So 0x0C gives 4 + 2 + 4 = 10, and 0x0F
    // gives 42. The alias and node passed in do not count unless their bit is set.
    for (const Case c :
         {Case{0, 4}, Case{0x01, 20}, Case{0x02, 20}, Case{0x04, 6}, Case{0x08, 8}, Case{0x0C, 10}, Case{0x0F, 42}}) {
        SCOPED_TRACE(static_cast<int>(c.xtnFlags));
        EXPECT_EQ(writeExtension(0, 0, c.xtnFlags, aliasField("x"), kNode, 1, 2).size(), c.length);
    }
    // An alias-only extension travels as 5 words.
    const Bytes packet = packetWith(writeExtension(0, 1, 0x01, aliasField("Bob"), {}, 0, 0), Rtp::kTalkerProfile);
    // Byte 15 is the low byte of the word count in the extension header, which follows the 12-byte
    // fixed header.
    EXPECT_EQ(packet[15], 5);
    EXPECT_EQ(packet.size(), 12u + 4 + 20);
}

TEST(TalkerExtensionWrite, AliasFieldSpacesBecomeZeroAndSpecializerFollowsTheTerminator) {
    struct Case {
        const char* name;
        std::uint16_t flags;
        Bytes field;
        Bytes wireAlias;
    };
    // Trailing spaces are turned to zeros but the first byte is left alone, so an all-space alias
    // still sends one space. With the specializer flag, the two bytes after the terminator are
    // copied as they are: 0x2020 must survive although it looks like padding. Without the flag,
    // whatever follows the terminator is sent as zeros.
    const std::vector<Case> cases = {
        {"trailing spaces only", 0, aliasField("Ann Lee"), concat({text("Ann Lee"), Bytes(9, 0)})},
        {"sixteen characters", 0, aliasField("ABCDEFGHIJKLMNOP"), text("ABCDEFGHIJKLMNOP")},
        {"all spaces keep the first", 0, aliasField(""), concat({text(" "), Bytes(15, 0)})},
        {"specializer", Rtp::kFlagRxMuteSpecializer, specializedAliasField("Bob", 0x0720),
         concat({text("Bob"), bytes({0, 0x07, 0x20}), Bytes(10, 0)})},
        {"specializer bytes that look like spaces", Rtp::kFlagRxMuteSpecializer, specializedAliasField("Bob", 0x2020),
         concat({text("Bob"), bytes({0, 0x20, 0x20}), Bytes(10, 0)})},
        {"thirteen characters and specializer", Rtp::kFlagRxMuteSpecializer,
         specializedAliasField("ABCDEFGHIJKLMNOP", 0xFFFE), concat({text("ABCDEFGHIJKLM"), bytes({0, 0xFF, 0xFE})})},
        {"specializer bytes ignored without the flag", 0, specializedAliasField("Bob", 0x0720),
         concat({text("Bob"), Bytes(13, 0)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = writeExtension(c.flags, 0, 0x01, c.field, {}, 0, 0);
        ASSERT_EQ(data.size(), 20u);
        // The alias starts at byte 4, behind the flags, the priority and xtnFlags.
        EXPECT_EQ(Bytes(data.begin() + 4, data.end()), c.wireAlias);
    }
}

TEST(TalkerExtensionRead, RoundTripOfEveryField) {
    const Bytes packet = packetWith(writeExtension(0x0043, 250, 0x0F, aliasField("Alice"), kNode, 0x0102, 0xDEADBEEF),
                                    Rtp::kTalkerProfile, text("audio"));
    // The 42 bytes are padded to 44, which is 11 words.
    EXPECT_EQ(packet[15], 11);
    const Rtp::ParsedHeaderExtension parsed = read1912(packet);
    ASSERT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.flags, 0x0043);
    EXPECT_EQ(parsed.priority, 250);
    EXPECT_EQ(parsed.xtnFlags, 0x0F);
    // The reader turns the zeros on the wire back into spaces.
    EXPECT_EQ(aliasText(parsed), "Alice           ");
    // A 0 after the alias is enough to count as a terminator, so a specializer is reported even
    // though none was set; its value comes from the zeros that follow.
    EXPECT_TRUE(parsed.specializerPresent);
    EXPECT_EQ(parsed.aliasSpecializer, 0);
    EXPECT_EQ(Bytes(parsed.nodeId, parsed.nodeId + 16), kNode);
    EXPECT_EQ(parsed.subchannelTag, 0x0102);
    EXPECT_EQ(parsed.transactionId, 0xDEADBEEFu);
}

TEST(TalkerExtensionRead, AliasForms) {
    struct Case {
        const char* name;
        Bytes field;  // the 16 alias bytes on the wire
        std::string alias;
        bool specializerPresent;
        std::uint16_t specializer;
    };
    // What matters is where the first 0 falls. With two bytes behind it they form the specializer,
    // with one byte that byte is the low half, and with none the value is 0 but still counts as
    // present. Sixteen characters leave no terminator, so no specializer is reported.
    const std::vector<Case> cases = {
        {"five letters padded with zeros", concat({text("Carol"), Bytes(11, 0)}), "Carol           ", true, 0},
        {"sixteen characters", text("ABCDEFGHIJKLMNOP"), "ABCDEFGHIJKLMNOP", false, 0},
        {"specializer", concat({text("Bob"), bytes({0, 0x07, 0x20}), Bytes(10, 0)}), "Bob             ", true, 0x0720},
        {"terminator at 14 leaves one byte", concat({text("ABCDEFGHIJKLMN"), bytes({0, 0x42})}), "ABCDEFGHIJKLMN  ",
         true, 0x42},
        {"terminator at 15 leaves none", concat({text("ABCDEFGHIJKLMNO"), bytes({0})}), "ABCDEFGHIJKLMNO ", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The base fields are written by hand with flags 0, which shows that the reader finds a
        // specializer by the terminator and not by the flag.
        const Bytes data = concat({bytes({0, 0, 1, 0x01}), c.field});
        const Rtp::ParsedHeaderExtension parsed = read1912(packetWith(data, Rtp::kTalkerProfile));
        ASSERT_TRUE(parsed.valid);
        EXPECT_EQ(aliasText(parsed), c.alias);
        EXPECT_EQ(parsed.specializerPresent, c.specializerPresent);
        EXPECT_EQ(parsed.aliasSpecializer, c.specializer);
    }
}

TEST(TalkerExtensionRead, OlderSenderWithoutExtensionFlagsCarriesAnAlias) {
    const Bytes data = concat({bytes({0x00, 0x04, 9, 0x00}), text("Dave"), Bytes(12, 0)});
    // xtnFlags is 0, yet five words hold 4 base bytes and a full alias. The reader takes that
    // length as the sign of an alias and reports the alias bit as if it had been sent.
    const Rtp::ParsedHeaderExtension parsed = read1912(rawExtensionPacket(Rtp::kTalkerProfile, 5, data));
    ASSERT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.xtnFlags, Rtp::kXtnAlias);
    EXPECT_EQ(aliasText(parsed), "Dave            ");
    EXPECT_EQ(parsed.flags, 0x0004);
    EXPECT_EQ(parsed.priority, 9);

    // Four words or fewer with xtnFlags 0: just the base fields.
    const Rtp::ParsedHeaderExtension base = read1912(rawExtensionPacket(Rtp::kTalkerProfile, 1, bytes({0, 2, 3, 0})));
    // One word has no room for an alias, so xtnFlags stays 0 and only the flags and the priority
    // are read.
    ASSERT_TRUE(base.valid);
    EXPECT_EQ(base.xtnFlags, 0);
    EXPECT_EQ(base.flags, Rtp::kFlagEnd);
}

TEST(TalkerExtensionRead, RejectsWhatDoesNotMatch) {
    struct Case {
        const char* name;
        Bytes packet;
    };
    // Four words are 16 bytes, but the base and an alias need 20.
    const Bytes fourWords = concat({bytes({0, 0, 1, 0x01}), Bytes(12, 'a')});
    // A stated length must cover the announced fields and stay within the format: all fields need
    // 42 bytes, so ten words are too few, and twelve words exceed the eleven that the largest
    // extension takes. The stated words must also be present, which fails where two words are
    // stated and one follows.
    const std::vector<Case> cases = {
        {"no X bit", concat({fixedHeader(0, 0, 1, 2, 3), bytes({0x07, 0x78, 0, 1, 0, 0, 0, 0})})},
        {"blob profile", rawExtensionPacket(Rtp::kBlobProfile, 1, bytes({0, 0, 0, 0}))},
        {"zero words", rawExtensionPacket(Rtp::kTalkerProfile, 0, {})},
        {"twelve words", rawExtensionPacket(Rtp::kTalkerProfile, 12, Bytes(48, 0))},
        {"alias announced in four words", rawExtensionPacket(Rtp::kTalkerProfile, 4, fourWords)},
        {"transaction id announced in one word", rawExtensionPacket(Rtp::kTalkerProfile, 1, bytes({0, 0, 1, 0x08}))},
        {"every field announced in ten words",
         rawExtensionPacket(Rtp::kTalkerProfile, 10, concat({bytes({0, 0, 1, 0x0F}), Bytes(36, 0)}))},
        {"words past the packet", rawExtensionPacket(Rtp::kTalkerProfile, 2, bytes({0, 0, 1, 0}))},
        {"short packet", bytes({0x90, 0, 0, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rtp::ParsedHeaderExtension parsed;
        EXPECT_EQ(Rtp::readHeaderExtension(c.packet.data(), c.packet.size(), parsed), 0);
        EXPECT_FALSE(parsed.valid);
    }
}

TEST(BlobExtension, WrittenHeaderReadsBackFromAPacket) {
    std::uint8_t header[Rtp::kBlobHeaderLength];
    // The 35 bytes are version, reserved byte, payload type and two 16-byte node ids. A null
    // target is written as zeros.
    ASSERT_EQ(Rtp::writeBlobHeader(42, kNode.data(), nullptr, header), 35u);
    const Bytes data(header, header + sizeof(header));
    EXPECT_EQ(data, concat({bytes({1, 0, 42}), kNode, Bytes(16, 0)}));

    const Bytes packet = packetWith(data, Rtp::kBlobProfile, text("blob bytes"));
    EXPECT_EQ(packet[15], 9);
    EXPECT_EQ(packet[16 + 35], 0);  // one pad byte
    Rtp::ParsedBlobExtension parsed;
    // This reader returns 2 on success where the talker reader returns 1, and it takes the size
    // before the data, the reverse of readHeaderExtension.
    ASSERT_EQ(Rtp::readBlobExtension(packet.size(), packet.data(), parsed), 2);
    EXPECT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.payloadType, 42);
    EXPECT_EQ(parsed.reserved, 0);
    EXPECT_EQ(Bytes(parsed.sourceNodeId, parsed.sourceNodeId + 16), kNode);
    EXPECT_EQ(Bytes(parsed.targetNodeId, parsed.targetNodeId + 16), Bytes(16, 0));

    // The same 35 bytes open a presence datagram.
    const Bytes datagram = concat({data, text("x")});
    ASSERT_TRUE(Rtp::readBlobHeader(datagram.data(), datagram.size(), parsed));
    EXPECT_EQ(parsed.payloadType, 42);
    // One byte fewer than the full header is refused.
    EXPECT_FALSE(Rtp::readBlobHeader(datagram.data(), 34, parsed));
}

TEST(BlobExtension, RejectsWhatDoesNotMatch) {
    std::uint8_t header[Rtp::kBlobHeaderLength];
    Rtp::writeBlobHeader(1, kNode.data(), kNode.data(), header);
    Bytes version2(header, header + 35);
    version2[0] = 2;
    // The pad byte brings this copy to the nine whole words that a good extension has, so the
    // version is the only difference left.
    version2.push_back(0);
    const Bytes good = concat({Bytes(header, header + 35), bytes({0})});
    struct Case {
        const char* name;
        Bytes packet;
    };
    // The word count must be exactly nine: ten words are refused even though the first 35 bytes
    // are good.
    const std::vector<Case> cases = {
        {"version 2", rawExtensionPacket(Rtp::kBlobProfile, 9, version2)},
        {"ten words", rawExtensionPacket(Rtp::kBlobProfile, 10, concat({good, Bytes(4, 0)}))},
        {"talker profile", rawExtensionPacket(Rtp::kTalkerProfile, 9, good)},
        {"one byte short", rawExtensionPacket(Rtp::kBlobProfile, 9, Bytes(good.begin(), good.end() - 1))},
        {"no X bit", concat({fixedHeader(0, 0, 1, 2, 3), bytes({0x07, 0x79, 0, 9}), good})},
        {"eleven bytes", Bytes(11, 0x90)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rtp::ParsedBlobExtension parsed;
        EXPECT_EQ(Rtp::readBlobExtension(c.packet.size(), c.packet.data(), parsed), 0);
        EXPECT_FALSE(parsed.valid);
    }
    // And the talker reader refuses a valid blob extension.
    Rtp::ParsedHeaderExtension talker;
    const Bytes blob = rawExtensionPacket(Rtp::kBlobProfile, 9, good);
    EXPECT_EQ(Rtp::readHeaderExtension(blob.data(), blob.size(), talker), 0);
}

TEST(TalkerExtension, EndFlagOfAHeldExtension) {
    // With xtnFlags 0 the extension is just its 4 base bytes, the least that isEndFlagSet accepts.
    // Here it is given the extension alone, without an RTP header in front.
    const Bytes end = writeExtension(Rtp::kFlagEnd | Rtp::kFlagEmergency, 1, 0, {}, {}, 0, 0);
    EXPECT_TRUE(Rtp::isEndFlagSet(end.data(), end.size()));
    EXPECT_FALSE(Rtp::isEndFlagSet(end.data(), 3));
    EXPECT_FALSE(Rtp::isEndFlagSet(nullptr, 4));
    const Bytes start = writeExtension(Rtp::kFlagStart, 1, 0, {}, {}, 0, 0);
    EXPECT_FALSE(Rtp::isEndFlagSet(start.data(), start.size()));
}

TEST(TrafficLog, LinesForBlobsPacketsAndTalkerExtensions) {
    testsupport::RecordingLogger logger;
    const int owner = 0;
    const Bytes blob = text("275RR");
    Rtp::logPacket(&owner, "g1", "TX", blob.data(), blob.size());
    // A missing direction is logged as a question mark, and null data as size 0.
    Rtp::logPacket(&owner, "g1", nullptr, nullptr, 0);

    // A received alias is the sender's text: it shows escaped, a control or
    // bidirectional character of it included.
    const Bytes alias = aliasField("Al\n\xe2\x80\xae");
    // 0x05 announces alias and tag: 4 + 16 + 2 = 22 bytes, padded to 24. With 12 + 4 bytes of
    // headers and 3 of payload this makes the size 43 in the expected line.
    const Bytes ext = writeExtension(Rtp::kFlagEnd | Rtp::kFlagStart, 5, 0x05, alias, {}, 0x00AB, 0);
    const Bytes packet = packetWith(ext, Rtp::kTalkerProfile, text("pay"));
    Rtp::logPacket(&owner, "g1", "RX", packet.data(), packet.size());

    char prefix[64];
    // The text that %p produces differs between platforms, so the expected prefix is formatted
    // here instead of being written out.
    std::snprintf(prefix, sizeof(prefix), "{%p} g1 ", static_cast<const void*>(&owner));
    const std::string p(prefix);
    EXPECT_TRUE(logger.has(ILogger::kDebug, "Group", p + "TX size=5 (non-RTP/blob)"));
    EXPECT_TRUE(logger.has(ILogger::kDebug, "Group", p + "? size=0 (non-RTP/blob)"));
    EXPECT_TRUE(logger.has(ILogger::kDebug, "Group",
                           p + "RX size=43 ssrc=2712847316 seq=100 ts=1000 pt=96 marker=0 payload=3 hdrExt"));
    // Node and transaction id are not announced and are logged as zeros. The alias bytes are 2
    // letters, a line feed and a 3-byte character, which leaves ten spaces of padding.
    EXPECT_TRUE(logger.has(ILogger::kDebug, "Group",
                           p + "RX ondrixHdrExt flags=0x0042 [end start ] priority=5 xtnFlags=0x05 [alias subTag ] "
                               "alias='Al\\n\\u202e          ' nodeId=00000000000000000000000000000000 subTag=0x00AB "
                               "txId=0x00000000 aliasSpc=true spc=0"));
}

}  // namespace
