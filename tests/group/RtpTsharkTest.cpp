// Wireshark's RTP dissector (tshark) reads packets written by buildHeader:
// an independent check of the header and extension layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Encoding.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpPacket.h"
#include "group/RtpTestSupport.h"
#include "support/PcapFile.h"
#include "support/ScopedTempDir.h"

namespace {

using rtptest::Bytes;
using rtptest::text;

// Used both as the capture's port and in tshark's decode rule. The two must agree, or tshark would
// not treat the datagrams as RTP.
constexpr std::uint16_t kRtpPort = 5004;

Bytes rtpPacket(std::uint8_t pt, bool marker, std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts,
                const std::uint8_t* ext, std::size_t extLength, std::uint16_t profile, const Bytes& payload) {
    RtpPacket packet;
    // The skeleton comes first, with the payload and room for the extension; buildHeader is then
    // given the same extLength to fill that room.
    EXPECT_TRUE(packet.buildSkeleton(extLength, payload.data(), payload.size()));
    EXPECT_TRUE(packet.buildHeader(pt, marker, ssrc, seq, ts, ext, extLength, profile));
    // Copies the bytes out, because packet is destroyed on return.
    return Bytes(packet.data(), packet.data() + packet.size());
}

// tshark's fields for every packet of the capture, one line each.
std::vector<std::string> dissect(const std::string& pcap, const std::string& log) {
    // The order of the -e options is the column order of the expected lines in the test. A field
    // that a packet lacks leaves its column empty, and errors go to the log file.
    const std::string command = std::string(ONDRIX_TSHARK) + " -r " + pcap +
                                " -d udp.port==" + std::to_string(kRtpPort) +
                                ",rtp -T fields -E separator=, -e rtp.version -e rtp.marker -e rtp.p_type -e rtp.seq"
                                " -e rtp.timestamp -e rtp.ssrc -e rtp.ext.profile -e rtp.ext.len -e rtp.payload"
                                " 2>" +
                                log;
    int status = 0;
    std::vector<std::string> lines = testsupport::commandLines(command, &status);
    EXPECT_EQ(status, 0) << "tshark failed; see " << log;
    return lines;
}

std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

TEST(RtpTshark, DissectsHeadersAndBothExtensionProfiles) {
    // The path is fixed at build time, so it may be empty or name a program that is absent at run
    // time; both cases skip the test.
    if (std::string(ONDRIX_TSHARK).empty() || !std::filesystem::exists(ONDRIX_TSHARK)) {
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    }
    const testsupport::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());

    std::uint8_t full[Rtp::kHeaderExtensionBufferSize] = {};
    Bytes alias(16, ' ');
    std::copy_n("Alice", 5, alias.begin());
    const Bytes node(16, 0x5A);
    // Mask 0x0F selects all four optional fields. The alias-only call below uses 0x01 and can
    // therefore pass null for the node and zeros for the rest.
    const std::size_t fullLength =
        Rtp::writeHeaderExtension(Rtp::kFlagStart, 9, 0x0F, full, alias.data(), node.data(), 0x0102, 0x03040506);
    std::uint8_t aliasOnly[Rtp::kHeaderExtensionBufferSize] = {};
    const std::size_t aliasLength = Rtp::writeHeaderExtension(0, 3, 0x01, aliasOnly, alias.data(), nullptr, 0, 0);
    std::uint8_t blob[Rtp::kBlobHeaderLength];
    Rtp::writeBlobHeader(42, node.data(), nullptr, blob);

    const Bytes speech = text("speech");
    // The first packet uses large values: 65535 is the highest sequence number, and 4000000000
    // would turn negative if it were handled as a signed 32-bit number.
    testsupport::writePcap(dir.file("rtp.pcap"),
              {rtpPacket(118, true, 0xCAFEBABE, 65535, 4000000000u, full, fullLength, Rtp::kTalkerProfile, speech),
               rtpPacket(0, false, 7, 1, 160, aliasOnly, aliasLength, Rtp::kTalkerProfile, speech),
               rtpPacket(8, false, 7, 2, 320, nullptr, 0, 0, speech),
               rtpPacket(66, false, 7, 3, 480, blob, sizeof(blob), Rtp::kBlobProfile, speech)},
              kRtpPort);
    const std::vector<std::string> lines = dissect(dir.file("rtp.pcap"), dir.file("tshark.log"));

    // Lower case on this side, to match the hex digits tshark prints.
    const std::string payload = lower(Utils::bytesToHex(speech.data(), speech.size()));
    // Has to be an ASSERT, since the lines are indexed below.
    ASSERT_EQ(lines.size(), 4u);
    // The number after the profile is the extension length in 32-bit words, without its own 4-byte
    // header: 11 words are 44 bytes.
    EXPECT_EQ(lines[0], "2,1,118,65535,4000000000,0xcafebabe,0x0778,11," + payload);
    EXPECT_EQ(lines[1], "2,0,0,1,160,0x00000007,0x0778,5," + payload);
    // No extension was written, so the profile and length columns are both empty.
    EXPECT_EQ(lines[2], "2,0,8,2,320,0x00000007,,," + payload);
    EXPECT_EQ(lines[3], "2,0,66,3,480,0x00000007,0x0779,9," + payload);
}

}  // namespace
