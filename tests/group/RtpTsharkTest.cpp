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
#include "support/ScopedTempDir.h"

namespace {

using rtptest::Bytes;
using rtptest::text;

constexpr std::uint16_t kRtpPort = 5004;

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void putLe32(std::ofstream& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out.write(b, 4);
}

// One Ethernet frame carrying `payload` in a UDP datagram 127.0.0.1 ->
// 127.0.0.1 to kRtpPort.
Bytes udpFrame(const Bytes& payload) {
    Bytes frame(12, 0);
    put16(frame, 0x0800);
    const std::size_t ipStart = frame.size();
    const std::uint16_t udpLength = static_cast<std::uint16_t>(8 + payload.size());
    frame.insert(frame.end(), {0x45, 0});
    put16(frame, static_cast<std::uint16_t>(20 + udpLength));
    frame.insert(frame.end(), {0, 1, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
    std::uint32_t sum = 0;
    for (std::size_t i = ipStart; i < ipStart + 20; i += 2) {
        sum += static_cast<std::uint32_t>(frame[i] << 8 | frame[i + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    frame[ipStart + 10] = static_cast<std::uint8_t>(~sum >> 8);
    frame[ipStart + 11] = static_cast<std::uint8_t>(~sum);
    put16(frame, 40000);
    put16(frame, kRtpPort);
    put16(frame, udpLength);
    put16(frame, 0);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

void writePcap(const std::string& path, const std::vector<Bytes>& datagrams) {
    std::ofstream out(path, std::ios::binary);
    putLe32(out, 0xA1B2C3D4);
    const char version[4] = {2, 0, 4, 0};
    out.write(version, 4);
    putLe32(out, 0);
    putLe32(out, 0);
    putLe32(out, 65535);
    putLe32(out, 1);  // Ethernet
    std::uint32_t second = 1;
    for (const Bytes& datagram : datagrams) {
        const Bytes frame = udpFrame(datagram);
        putLe32(out, second++);
        putLe32(out, 0);
        putLe32(out, static_cast<std::uint32_t>(frame.size()));
        putLe32(out, static_cast<std::uint32_t>(frame.size()));
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
}

Bytes rtpPacket(std::uint8_t pt, bool marker, std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts,
                const std::uint8_t* ext, std::size_t extLength, std::uint16_t profile, const Bytes& payload) {
    RtpPacket packet;
    EXPECT_TRUE(packet.buildSkeleton(extLength, payload.data(), payload.size()));
    EXPECT_TRUE(packet.buildHeader(pt, marker, ssrc, seq, ts, ext, extLength, profile));
    return Bytes(packet.data(), packet.data() + packet.size());
}

// tshark's fields for every packet of the capture, one line each.
std::vector<std::string> dissect(const std::string& pcap, const std::string& log) {
    const std::string command = std::string(ONDRIX_TSHARK) + " -r " + pcap +
                                " -d udp.port==" + std::to_string(kRtpPort) +
                                ",rtp -T fields -E separator=, -e rtp.version -e rtp.marker -e rtp.p_type -e rtp.seq"
                                " -e rtp.timestamp -e rtp.ssrc -e rtp.ext.profile -e rtp.ext.len -e rtp.payload"
                                " 2>" +
                                log;
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return lines;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        lines.push_back(line);
    }
    EXPECT_EQ(::pclose(pipe), 0) << "tshark failed; see " << log;
    return lines;
}

std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

TEST(RtpTshark, DissectsHeadersAndBothExtensionProfiles) {
    if (std::string(ONDRIX_TSHARK).empty() || !std::filesystem::exists(ONDRIX_TSHARK)) {
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    }
    const testsupport::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());

    std::uint8_t full[Rtp::kHeaderExtensionBufferSize] = {};
    Bytes alias(16, ' ');
    std::copy_n("Alice", 5, alias.begin());
    const Bytes node(16, 0x5A);
    const std::size_t fullLength =
        Rtp::writeHeaderExtension(Rtp::kFlagStart, 9, 0x0F, full, alias.data(), node.data(), 0x0102, 0x03040506);
    std::uint8_t aliasOnly[Rtp::kHeaderExtensionBufferSize] = {};
    const std::size_t aliasLength = Rtp::writeHeaderExtension(0, 3, 0x01, aliasOnly, alias.data(), nullptr, 0, 0);
    std::uint8_t blob[Rtp::kBlobHeaderLength];
    Rtp::writeBlobHeader(42, node.data(), nullptr, blob);

    const Bytes speech = text("speech");
    writePcap(dir.file("rtp.pcap"),
              {rtpPacket(118, true, 0xCAFEBABE, 65535, 4000000000u, full, fullLength, Rtp::kTalkerProfile, speech),
               rtpPacket(0, false, 7, 1, 160, aliasOnly, aliasLength, Rtp::kTalkerProfile, speech),
               rtpPacket(8, false, 7, 2, 320, nullptr, 0, 0, speech),
               rtpPacket(66, false, 7, 3, 480, blob, sizeof(blob), Rtp::kBlobProfile, speech)});
    const std::vector<std::string> lines = dissect(dir.file("rtp.pcap"), dir.file("tshark.log"));

    const std::string payload = lower(Utils::bytesToHex(speech.data(), speech.size()));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "2,1,118,65535,4000000000,0xcafebabe,0x0778,11," + payload);
    EXPECT_EQ(lines[1], "2,0,0,1,160,0x00000007,0x0778,5," + payload);
    EXPECT_EQ(lines[2], "2,0,8,2,320,0x00000007,,," + payload);
    EXPECT_EQ(lines[3], "2,0,66,3,480,0x00000007,0x0779,9," + payload);
}

}  // namespace
