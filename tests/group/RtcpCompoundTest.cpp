/*
 * Builds RTCP compound packets byte by byte and checks how the reader looks for a CNAME in them.
 * The reader gives two answers: its return value says whether the parts are well formed, and the
 * found member says whether a CNAME turned up. A packet can therefore succeed without a name, but
 * a failure must leave found false.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "group/RtcpCompound.h"
#include "group/RtpTestSupport.h"

namespace {

using rtptest::Bytes;
using rtptest::bytes;
using rtptest::concat;
using rtptest::text;

// The length field counts 32-bit words less one: 6 stands for 7 words, the 4 header bytes plus 24.
// In the receiver report 1 stands for 8 bytes.
const Bytes kSenderReport = concat({bytes({0x80, 200, 0, 6}), Bytes(24, 7)});
const Bytes kReceiverReport = concat({bytes({0x80, 201, 0, 1}), Bytes(4, 7)});

// A source description of `ssrc` whose first item has `type` and `value`,
// padded to whole words.
Bytes sourceDescription(std::uint32_t ssrc, std::uint8_t type, const std::string& value) {
    Bytes chunk = concat({bytes({static_cast<int>(ssrc >> 24), static_cast<int>((ssrc >> 16) & 0xFF),
                                 static_cast<int>((ssrc >> 8) & 0xFF), static_cast<int>(ssrc & 0xFF), type,
                                 static_cast<int>(value.size())}),
                          text(value), bytes({0})});
    // For alice@host the chunk is 4 + 2 + 10 + 1 = 17 bytes, padded to 20.
    while (chunk.size() % 4 != 0) {
        chunk.push_back(0);
    }
    // The header is itself one word and the length field leaves one word out, so the chunk's word
    // count goes in unchanged.
    const std::size_t words = chunk.size() / 4;
    return concat({bytes({0x81, 202, 0, static_cast<int>(words)}), chunk});
}

// The name comes with a length and is not read as a terminated string. It points into the packet,
// which must still exist here.
std::string cnameOf(const Rtp::RtcpSourceName& name) {
    return std::string(reinterpret_cast<const char*>(name.cname), name.cnameLength);
}

TEST(RtcpCompound, FindsTheCnameOfASourceDescription) {
    // The two trailing bytes are too few for another part header, and the reader still accepts the
    // packet.
    const Bytes packet = concat({kSenderReport, sourceDescription(0x01020304, 1, "alice@host"), bytes({0, 0})});
    Rtp::RtcpSourceName name;
    ASSERT_TRUE(Rtp::readRtcpSourceName(packet.data(), packet.size(), name));
    ASSERT_TRUE(name.found);
    EXPECT_EQ(name.ssrc, 0x01020304u);
    EXPECT_EQ(cnameOf(name), "alice@host");
}

TEST(RtcpCompound, WellFormedPacketsWithoutCname) {
    const std::vector<Bytes> packets = {
        kSenderReport,
        concat({kReceiverReport, sourceDescription(5, 2, "not a cname")}),
        concat({bytes({0x80, 202, 0, 1}), Bytes(4, 9)}),  // SSRC only, no items
        {},
    };
    for (const Bytes& packet : packets) {
        Rtp::RtcpSourceName name;
        EXPECT_TRUE(Rtp::readRtcpSourceName(packet.data(), packet.size(), name));
        EXPECT_FALSE(name.found);
    }
}

TEST(RtcpCompound, MalformedPartsFailThePacket) {
    Bytes longItem = sourceDescription(5, 1, "bob");
    // Index 9 is the item's length byte, after the 4-byte header, the 4-byte SSRC and the type.
    // Only 6 bytes follow it.
    longItem[9] = 40;  // the CNAME claims more than its part holds
    struct Case {
        const char* name;
        Bytes packet;
    };
    const std::vector<Case> cases = {
        {"version 1", concat({bytes({0x40, 200, 0, 1}), Bytes(4, 0)})},
        {"length past the end", concat({bytes({0x80, 200, 0, 6}), Bytes(20, 0)})},
        // A 4-byte part has no room for the SSRC that every part carries.
        {"part without an SSRC", concat({kSenderReport, bytes({0x81, 202, 0, 0})})},
        {"cname longer than its part", concat({kSenderReport, longItem})},
        {"garbage after a good part", concat({kSenderReport, bytes({0xFF, 0xFF, 0xFF, 0xFF})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rtp::RtcpSourceName name;
        EXPECT_FALSE(Rtp::readRtcpSourceName(c.packet.data(), c.packet.size(), name));
        EXPECT_FALSE(name.found);
    }
}

}  // namespace
