// Packets from the network, cut short or scrambled: every reader must refuse
// them cleanly and never read outside the bytes it was given (the ASan build
// checks the last part). Each input is copied into an allocation of exactly
// its size.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "foundation/RecordingLogger.h"
#include "group/RtcpCompound.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpLayout.h"
#include "group/RtpPacket.h"
#include "group/RtpTestSupport.h"
#include "group/RtpTrafficLog.h"

namespace {

using rtptest::Bytes;
using rtptest::bytes;
using rtptest::concat;
using rtptest::fixedHeader;
using rtptest::RecordingDecoder;
using rtptest::text;

// Validity of one input as each reader saw it.
struct Verdict {
    bool rtp;
    bool talker;
    bool blob;
    bool rtcp;
    // Stays 0 when the packet refuses the wire bytes, so 0 does not tell a refused packet from one
    // without samples.
    std::int32_t decoded;
};

// Runs every reader of the wire layer over exactly `input`.
Verdict readEverything(const Bytes& input) {
    const std::size_t n = input.size();
    // Exactly n bytes are allocated so that a read one past the end leaves the allocation. An
    // empty input still allocates one byte but is passed on as null with length 0.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n == 0 ? 1 : n]);
    std::copy(input.begin(), input.end(), exact.get());
    const std::uint8_t* p = n == 0 ? nullptr : exact.get();

    Verdict v{};
    Rtp::RtpLayout layout;
    v.rtp = Rtp::parseRtpLayout(p, n, layout);
    if (v.rtp) {
        // Header, payload and padding are separate stretches of the input, so their sum may not
        // pass its size.
        EXPECT_LE(layout.headerLength + layout.payloadLength + layout.paddingLength, n);
        EXPECT_EQ(Rtp::rtpPayload(p, n), p + layout.headerLength);
    }
    std::size_t units = 0;
    Rtp::rtpPayloadUnits(p, n, units);
    // Units are 4 bytes long, so the count is bounded by a quarter of the input.
    EXPECT_LE(units * 4, n);
    // The result is dropped; the call is made for the reads it does.
    Rtp::rtpPayloadLength(p, n);

    Rtp::ParsedHeaderExtension talker;
    v.talker = Rtp::readHeaderExtension(p, n, talker) == 1;
    Rtp::ParsedBlobExtension blob;
    v.blob = Rtp::readBlobExtension(n, p, blob) == 2;
    // It reuses blob, which is fine only because the verdict was taken on the line before.
    Rtp::readBlobHeader(p, n, blob);
    Rtp::RtcpSourceName name;
    v.rtcp = Rtp::readRtcpSourceName(p, n, name);
    if (name.found) {
        // The name points into the input instead of being a copy, so both its ends must lie inside
        // the buffer.
        EXPECT_GE(name.cname, p);
        EXPECT_LE(name.cname + name.cnameLength, p + n);
    }
    Rtp::logPacket(nullptr, "g", "RX", p, n);

    RtpPacket packet;
    // A wire shorter than the 12-byte fixed header is refused here and never reaches the decoder.
    if (packet.assignWire(p, n)) {
        RecordingDecoder decoder;
        v.decoded = packet.decodeAudio(&decoder);
        EXPECT_LE(decoder.received.size(), n);
    }
    return v;
}

// All four fields give 42 bytes, padded to 44; with 16 bytes of headers and 8 of payload the
// packet is 68 bytes long.
Bytes talkerPacket() {
    std::uint8_t ext[Rtp::kHeaderExtensionBufferSize] = {};
    const Bytes alias(16, 'A');
    const Bytes node(16, 0x42);
    const std::size_t length = Rtp::writeHeaderExtension(1, 2, 0x0F, ext, alias.data(), node.data(), 3, 4);
    RtpPacket packet;
    const Bytes payload = text("payload!");
    packet.buildSkeleton(length, payload.data(), payload.size());
    packet.buildHeader(0, true, 1, 2, 3, ext, length, Rtp::kTalkerProfile);
    return Bytes(packet.data(), packet.data() + packet.size());
}

Bytes blobPacket() {
    std::uint8_t header[Rtp::kBlobHeaderLength];
    Rtp::writeBlobHeader(7, nullptr, nullptr, header);
    RtpPacket packet;
    // A null payload with length 4 still makes room for 4 bytes, so the packet is 16 + 36 + 4 = 56
    // bytes long.
    packet.buildSkeleton(sizeof(header), nullptr, 4);
    packet.buildHeader(66, false, 1, 2, 3, header, sizeof(header), Rtp::kBlobProfile);
    return Bytes(packet.data(), packet.data() + packet.size());
}

Bytes rtcpCompound() {
    const Bytes sr = concat({bytes({0x80, 200, 0, 6}), Bytes(24, 1)});
    // Length 3 stands for 16 bytes: the header, then SSRC, type, length, five letters and the
    // closing 0, which already fill 12 bytes without padding.
    const Bytes sdes = concat({bytes({0x81, 202, 0, 3, 0, 0, 0, 9, 1, 5}), text("alice"), bytes({0})});
    return concat({sr, sdes});
}

TEST(MalformedInput, EveryTruncationOfValidPacketsIsRefusedInBounds) {
    testsupport::RecordingLogger logger;  // debug level: the traffic log formats too
    struct Seed {
        const char* name;
        Bytes packet;
        std::size_t talkerNeeds;
        std::size_t blobNeeds;
    };
    // The two needs are the shortest cuts that the extension readers must accept: 12 bytes of
    // fixed header, 4 of extension header and the stated words. SIZE_MAX means that the verdict is
    // not checked for that seed.
    const std::vector<Seed> seeds = {
        {"talker extension", talkerPacket(), 16 + 44, SIZE_MAX},
        {"blob extension", blobPacket(), SIZE_MAX, 16 + 36},
        {"CSRCs, extension and padding",
         concat({fixedHeader(0x32, 0, 1, 2, 3), Bytes(8, 0xC5), bytes({0x07, 0x78, 0, 1, 0, 0, 1, 0}), text("pcm"),
                 bytes({0, 2})}),
         SIZE_MAX, SIZE_MAX},
        {"rtcp", rtcpCompound(), SIZE_MAX, SIZE_MAX},
    };
    for (const Seed& seed : seeds) {
        // The loop includes the full size, so the uncut packet is read as well.
        for (std::size_t n = 0; n <= seed.packet.size(); ++n) {
            SCOPED_TRACE(std::string(seed.name) + " cut to " + std::to_string(n));
            const Verdict v = readEverything(Bytes(seed.packet.begin(), seed.packet.begin() + n));
            if (seed.talkerNeeds != SIZE_MAX) {
                // Payload does not matter to this reader: the talker seed is accepted from 60
                // bytes on, although the whole packet has 68.
                EXPECT_EQ(v.talker, n >= seed.talkerNeeds);
            }
            if (seed.blobNeeds != SIZE_MAX) {
                EXPECT_EQ(v.blob, n >= seed.blobNeeds);
            }
        }
    }
    // The padded seed is only valid whole: its padding count is the last byte.
    EXPECT_TRUE(readEverything(seeds[2].packet).rtp);
    // Two CSRCs, one extension word and two padding bytes are skipped, which leaves the three
    // letters.
    EXPECT_EQ(readEverything(seeds[2].packet).decoded, 3);
    EXPECT_TRUE(readEverything(seeds[3].packet).rtcp);
}

TEST(MalformedInput, ExtensionsThatOverstateTheirFields) {
    struct Case {
        const char* name;
        Bytes packet;
    };
    // The other cases state more than they bring: 11 words are 44 bytes where 4 follow, 15 CSRCs
    // need 60 bytes where 4 follow, and 0xFFFF words are 262140 bytes where 40 follow.
    const std::vector<Case> cases = {
        // Announces all four fields (42 bytes) but declares 2 words and
        // brings 8 bytes: nothing past the declared words may be read.
        {"fields past the declared words", concat({fixedHeader(0x10, 0, 1, 2, 3), bytes({0x07, 0x78, 0, 2}),
                                                   bytes({0, 0, 1, 0x0F, 'a', 'b', 'c', 'd'})})},
        {"declared words past the packet",
         concat({fixedHeader(0x10, 0, 1, 2, 3), bytes({0x07, 0x78, 0, 11}), bytes({0, 0, 1, 0x0F})})},
        {"fifteen CSRCs in a short packet", concat({fixedHeader(0x1F, 0, 1, 2, 3), bytes({0x07, 0x78, 0, 1})})},
        {"maximum word count", concat({fixedHeader(0x10, 0, 1, 2, 3), bytes({0x07, 0x79, 0xFF, 0xFF}), Bytes(40, 1)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict v = readEverything(c.packet);
        EXPECT_FALSE(v.talker);
        EXPECT_FALSE(v.blob);
        // In the first case the two declared words are present but nothing comes after them, so
        // there is no payload to decode.
        EXPECT_EQ(v.decoded, 0);
    }
}

TEST(MalformedInput, RandomPacketsNearTheRtpShape) {
    // The fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 random(20240917);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 90);
    for (int i = 0; i < 20000; ++i) {
        Bytes input(static_cast<std::size_t>(length(random)));
        for (std::uint8_t& b : input) {
            b = static_cast<std::uint8_t>(byte(random));
        }
        // Most inputs look like RTP with an extension of one of our profiles,
        // so the deeper paths are reached.
        if (input.size() > 0 && i % 4 != 0) {
            // Sets the version bits to 2 and keeps the random padding, extension and CSRC bits.
            input[0] = static_cast<std::uint8_t>(0x80 | (input[0] & 0x3F));
        }
        if (input.size() > 15 && i % 2 == 0) {
            // Forces the X bit and clears the CSRC count, so that the extension header starts at
            // byte 12, where the next lines write it.
            input[0] = static_cast<std::uint8_t>((input[0] & 0xF0) | 0x10);
            input[12] = 0x07;
            input[13] = (i % 3 == 0) ? 0x79 : 0x78;
            input[14] = 0;
            // The word count ends up between 0 and 12. That covers the 9 words of a blob and the
            // 11 of a full talker extension, and also 0 and 12, which the talker reader refuses.
            input[15] = static_cast<std::uint8_t>(input[15] % 13);
        }
        // The verdict is ignored because random input has no expected one; the checks inside the
        // call do the work.
        readEverything(input);
    }
}

}  // namespace
