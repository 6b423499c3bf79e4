/*
 * Covers the RTP packet object through its whole life: building a header around a payload, taking
 * bytes from the wire, decoding, walking the decoded samples, resetting and sealing. On the
 * sending side buildSkeleton fixes the sizes and places the payload, buildHeader fills in the
 * front, and transform then replaces the whole wire. On the receiving side assignWire checks
 * little more than the length, and it is decodeAudio that finds the payload and refuses a broken
 * layout. Wire bytes and PCM are held side by side, and reset empties both but keeps their storage
 * for reuse.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/Transformer.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpPacket.h"
#include "group/RtpTestSupport.h"

namespace {

using rtptest::Bytes;
using rtptest::bytes;
using rtptest::concat;
using rtptest::fixedHeader;
using rtptest::RecordingDecoder;
using rtptest::text;

Bytes wireOf(const RtpPacket& packet) {
    return Bytes(packet.data(), packet.data() + packet.size());
}

Bytes build(std::uint8_t pt, bool marker, std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts,
            const Bytes& extension, std::uint16_t profile, const Bytes& payload) {
    RtpPacket packet;
    EXPECT_TRUE(packet.buildSkeleton(extension.size(), payload.data(), payload.size()));
    // The extension size must match the one given to buildSkeleton, or the header would not fit
    // the room in front of the payload.
    EXPECT_TRUE(packet.buildHeader(pt, marker, ssrc, seq, ts, extension.empty() ? nullptr : extension.data(),
                                   extension.size(), profile));
    return wireOf(packet);
}

TEST(RtpPacketBuild, HeaderWithoutExtensionIsTwelveBytesInNetworkOrder) {
    const Bytes wire = build(0, false, 0x11223344, 0x5566, 0x778899AA, {}, 0, text("abc"));
    EXPECT_EQ(wire,
              concat({bytes({0x80, 0x00, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0x11, 0x22, 0x33, 0x44}), text("abc")}));
}

TEST(RtpPacketBuild, MarkerAndPayloadTypeShareByteOne) {
    // Only the low 7 bits of the payload type are used and the marker takes the top bit. So 0x85
    // without the marker becomes 0x05, and 0x7F with it becomes 0xFF.
    EXPECT_EQ(build(0x85, true, 1, 2, 3, {}, 0, {})[1], 0x85);
    EXPECT_EQ(build(0x85, false, 1, 2, 3, {}, 0, {})[1], 0x05);
    EXPECT_EQ(build(0x7F, true, 1, 2, 3, {}, 0, {})[1], 0xFF);
}

TEST(RtpPacketBuild, ShortExtensionIsPaddedToAWord) {
    const Bytes wire = build(8, false, 0x01020304, 7, 9, bytes({0xA1, 0xA2, 0xA3}), 1912, text("P"));
    // 12 fixed bytes, 4 of extension header and 3 data bytes padded to 4 make 20, plus one byte of
    // payload. Profile 1912 shows up as 0x07 0x78.
    ASSERT_EQ(wire.size(), 21u);
    EXPECT_EQ(RtpPacket::headerLength(3), 20u);
    EXPECT_EQ(wire, concat({bytes({0x90, 0x08, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 0x01, 0x02,
                                   0x03, 0x04, 0x07, 0x78, 0x00, 0x01, 0xA1, 0xA2, 0xA3, 0x00}),
                            text("P")}));
}

TEST(RtpPacketBuild, TalkerExtensionWithEveryFieldTakesElevenWords) {
    std::uint8_t ext[Rtp::kHeaderExtensionBufferSize] = {};
    std::uint8_t alias[16];
    std::uint8_t node[16];
    for (int i = 0; i < 16; ++i) {
        alias[i] = static_cast<std::uint8_t>('a' + i);
        node[i] = static_cast<std::uint8_t>(0xF0 + i);
    }
    const std::size_t length = Rtp::writeHeaderExtension(0x0001, 200, 0x0F, ext, alias, node, 0xBEEF, 0xCAFEF00D);
    ASSERT_EQ(length, 42u);
    const Bytes wire = build(118, true, 5, 6, 7, Bytes(ext, ext + length), Rtp::kTalkerProfile, text("xyz"));
    ASSERT_EQ(wire.size(), 12u + 4 + 44 + 3);
    EXPECT_EQ(wire[0], 0x90);
    EXPECT_EQ(wire[14], 0x00);
    EXPECT_EQ(wire[15], 11);
    // The extension data starts at 16 and is 42 bytes long, so the padding falls on 58 and 59,
    // just before the payload.
    EXPECT_EQ(wire[58], 0x00);  // the two pad bytes
    EXPECT_EQ(wire[59], 0x00);
    EXPECT_EQ(Bytes(wire.end() - 3, wire.end()), text("xyz"));
}

TEST(RtpPacketBuild, SkeletonDiscardsEarlierContentsAndHeaderNeedsItsRoom) {
    RtpPacket packet;
    const Bytes big(300, 0x55);
    ASSERT_TRUE(packet.buildSkeleton(0, big.data(), big.size()));
    ASSERT_TRUE(packet.buildSkeleton(0, nullptr, 4));
    // Twelve header bytes and the new 4-byte payload; nothing of the 300 bytes before it counts
    // any more.
    EXPECT_EQ(packet.size(), 16u);
    // Sized for no extension: a header with an extension does not fit.
    EXPECT_FALSE(packet.buildHeader(0, false, 1, 1, 1, big.data(), 8, 1912));
    EXPECT_FALSE(packet.buildSkeleton(RtpPacket::kMaxExtensionLength + 1, nullptr, 0));
}

TEST(RtpPacketReceive, AssignWireNeedsAFixedHeader) {
    RtpPacket packet;
    const Bytes eleven(11, 0x80);
    // Eleven bytes are one short of a fixed header, and the refused packet stays empty.
    EXPECT_FALSE(packet.assignWire(eleven.data(), eleven.size()));
    EXPECT_EQ(packet.size(), 0u);
    EXPECT_FALSE(packet.assignWire(nullptr, 40));
    const Bytes twelve(12, 0x80);
    EXPECT_TRUE(packet.assignWire(twelve.data(), twelve.size()));
    EXPECT_EQ(wireOf(packet), twelve);
}

struct PayloadCase {
    const char* name;
    Bytes wire;
    Bytes payload;  // what the decoder must receive; empty: not called
};

TEST(RtpPacketReceive, DecodeAudioHandsTheDecoderOnlyThePayload) {
    const Bytes body = text("payload");
    // Two CSRCs of 4 bytes each move the payload from offset 12 to 20.
    const Bytes csrcs = bytes({1, 1, 1, 1, 2, 2, 2, 2});
    const Bytes extension = concat({bytes({0x07, 0x78, 0x00, 0x02}), Bytes(8, 0xEE)});
    // The last byte of a padded packet counts the padding including itself, so 0, 0, 3 removes
    // three bytes. A count of 0 is invalid because it leaves out the count byte, and 9 exceeds the
    // three bytes present. A count that takes up the whole payload leaves nothing to decode. In
    // all of these cases the decoder must not be called.
    const std::vector<PayloadCase> cases = {
        {"plain", concat({fixedHeader(0, 0, 1, 2, 3), body}), body},
        {"two CSRCs start at 20", concat({fixedHeader(0x02, 0, 1, 2, 3), csrcs, body}), body},
        {"extension", concat({fixedHeader(0x10, 0, 1, 2, 3), extension, body}), body},
        {"CSRCs and extension", concat({fixedHeader(0x12, 0, 1, 2, 3), csrcs, extension, body}), body},
        {"padding is dropped", concat({fixedHeader(0x20, 0, 1, 2, 3), body, bytes({0, 0, 3})}), body},
        {"padding after an extension", concat({fixedHeader(0x30, 0, 1, 2, 3), extension, body, bytes({9, 9, 9, 4})}),
         body},
        {"padding count 0", concat({fixedHeader(0x20, 0, 1, 2, 3), body, bytes({0})}), {}},
        {"padding longer than the payload", concat({fixedHeader(0x20, 0, 1, 2, 3), bytes({1, 2, 9})}), {}},
        {"padding is the whole payload", concat({fixedHeader(0x20, 0, 1, 2, 3), bytes({1, 2, 3})}), {}},
        {"no payload", fixedHeader(0, 0, 1, 2, 3), {}},
        {"CSRCs past the end", concat({fixedHeader(0x0F, 0, 1, 2, 3), body}), {}},
        {"extension words past the end",
         concat({fixedHeader(0x10, 0, 1, 2, 3), bytes({0x07, 0x78, 0x00, 0x09}), body}),
         {}},
        {"extension header past the end", concat({fixedHeader(0x10, 0, 1, 2, 3), bytes({0x07, 0x78})}), {}},
        {"not version 2", concat({bytes({0x40}), Bytes(11, 0), body}), {}},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        RtpPacket packet;
        // Broken layouts are accepted too at this point, even version 1, because each wire here
        // has at least 12 bytes. The refusal comes from decodeAudio.
        ASSERT_TRUE(packet.assignWire(c.wire.data(), c.wire.size()));
        RecordingDecoder decoder;
        const std::int32_t result = packet.decodeAudio(&decoder);
        // An empty expected payload stands for two situations, a refused layout and a valid packet
        // without payload, and both must look the same to the caller.
        if (c.payload.empty()) {
            EXPECT_EQ(decoder.calls, 0);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(packet.unreadSamples(), 0u);
            EXPECT_EQ(packet.pcm(), nullptr);
        } else {
            EXPECT_EQ(decoder.calls, 1);
            EXPECT_EQ(decoder.received, c.payload);
            ASSERT_EQ(result, static_cast<std::int32_t>(c.payload.size()));
            ASSERT_EQ(packet.unreadSamples(), c.payload.size());
            EXPECT_EQ(packet.decodedSamples(), result);
            // The recording decoder turns each payload byte into one sample, so the first sample
            // shows that decoding began at the right offset.
            EXPECT_EQ(packet.pcm()[0], c.payload[0]);
        }
    }
}

TEST(RtpPacketReceive, DecoderResultsWithoutAudioLeaveNoPcm) {
    const Bytes wire = concat({fixedHeader(0, 0, 1, 2, 3), text("abcd")});
    // A negative result is an error code and is passed on. The two large values claim more samples
    // than the scratch area holds, the last by just one, and must be reported as 0.
    for (std::int32_t forced : {-3, 0x7FFFFFFF, static_cast<std::int32_t>(RtpPacket::kDecodeScratchSamples + 1)}) {
        SCOPED_TRACE(forced);
        RtpPacket packet;
        ASSERT_TRUE(packet.assignWire(wire.data(), wire.size()));
        RecordingDecoder good;
        // A good decode comes first, so that samples left over from it would show up if the failed
        // one did not clear them.
        ASSERT_EQ(packet.decodeAudio(&good), 4);
        RecordingDecoder decoder;
        decoder.forcedResult = forced;
        const std::int32_t result = packet.decodeAudio(&decoder);
        EXPECT_EQ(result, forced < 0 ? forced : 0);
        EXPECT_EQ(packet.unreadSamples(), 0u);
        EXPECT_EQ(packet.decodedSamples(), 0);
        EXPECT_EQ(packet.pcm(), nullptr);
    }
    RtpPacket packet;
    ASSERT_TRUE(packet.assignWire(wire.data(), wire.size()));
    EXPECT_EQ(packet.decodeAudio(nullptr), 0);
}

TEST(RtpPacketPcm, SetAndDiscardWalkTheUnreadSamples) {
    RtpPacket packet;
    const std::vector<std::int16_t> pcm = {10, 20, 30, 40, 50};
    packet.setPcm(pcm.data(), pcm.size());
    EXPECT_EQ(packet.decodedSamples(), 5);
    // Returns how many samples were really dropped: asked for 10 with 3 left, the call below
    // returns 3.
    EXPECT_EQ(packet.discardPcm(2), 2u);
    EXPECT_EQ(packet.unreadSamples(), 3u);
    EXPECT_EQ(packet.pcm()[0], 30);
    EXPECT_EQ(packet.discardPcm(10), 3u);
    EXPECT_EQ(packet.unreadSamples(), 0u);
    EXPECT_EQ(packet.discardPcm(1), 0u);
    // Discarding moves the read position only; the decoded total stays as it was set.
    EXPECT_EQ(packet.decodedSamples(), 5);

    // A null source empties the PCM whatever count comes with it.
    packet.setPcm(nullptr, 4);
    EXPECT_EQ(packet.pcm(), nullptr);
    EXPECT_EQ(packet.unreadSamples(), 0u);
    EXPECT_EQ(packet.decodedSamples(), 0);
}

TEST(RtpPacketPcm, ResetEmptiesButKeepsStorage) {
    RtpPacket packet;
    const Bytes payload(100, 1);
    ASSERT_TRUE(packet.buildSkeleton(0, payload.data(), payload.size()));
    const std::vector<std::int16_t> pcm(50, 7);
    packet.setPcm(pcm.data(), pcm.size());
    const std::uint64_t footprint = packet.footprint();
    // The wire takes 12 + 100 bytes and the 50 samples take 2 bytes each. It is a lower bound
    // because the buffers may be larger than their contents.
    EXPECT_GE(footprint, sizeof(RtpPacket) + 112 + 2 * 50);
    packet.reset();
    EXPECT_EQ(packet.size(), 0u);
    EXPECT_EQ(packet.unreadSamples(), 0u);
    EXPECT_EQ(packet.pcm(), nullptr);
    EXPECT_EQ(packet.footprint(), footprint);
}

TEST(RtpPacketTransform, EncryptsAndDecryptsTheWholeWire) {
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<std::uint8_t>(i * 3 + 1);
    }
    auto encryptor =
        Crypto::Transformer::create(Crypto::Transformer::kEncrypt, Crypto::Transformer::kAes256Cbc, key, 256);
    auto decryptor =
        Crypto::Transformer::create(Crypto::Transformer::kDecrypt, Crypto::Transformer::kAes256Cbc, key, 256);
    ASSERT_TRUE(encryptor && decryptor);
    RtpPacket packet;
    const Bytes payload = text("secret speech");
    ASSERT_TRUE(packet.buildSkeleton(0, payload.data(), payload.size()));
    ASSERT_TRUE(packet.buildHeader(0, false, 1, 2, 3, nullptr, 0, 0));
    const Bytes clear = wireOf(packet);
    // Both directions use the same scratch buffer, so its contents from one call must not affect
    // the next.
    SmartBuffer<std::uint8_t> scratch;

    ASSERT_TRUE(packet.transform(encryptor.get(), scratch));
    // The RTP header is sealed along with the payload, so the packet cannot be parsed again until
    // it has been decrypted.
    EXPECT_NE(wireOf(packet), clear);
    // Sealing makes the wire longer, and decrypting must bring back the exact original length as
    // well as the bytes.
    EXPECT_GT(packet.size(), clear.size());
    ASSERT_TRUE(packet.transform(decryptor.get(), scratch));
    EXPECT_EQ(wireOf(packet), clear);

    EXPECT_FALSE(packet.transform(nullptr, scratch));
    // A damaged sealed buffer fails and leaves the bytes as they were.
    const Bytes garbage(40, 0x11);
    packet.assign(garbage.data(), garbage.size());
    EXPECT_FALSE(packet.transform(decryptor.get(), scratch));
    EXPECT_EQ(wireOf(packet), garbage);
}

// A pooled packet that carried one frame of a stream carries the next ones,
// with the talker extension and sealed, in the storage it already has.
TEST(RtpPacketTransform, LaterFramesOfAStreamFitTheFirstFramesStorage) {
    std::uint8_t key[32] = {};
    auto encryptor =
        Crypto::Transformer::create(Crypto::Transformer::kEncrypt, Crypto::Transformer::kAes256Cbc, key, 256);
    ASSERT_TRUE(encryptor);
    RtpPacket packet;
    const Bytes frame(160, 0x55);
    ASSERT_TRUE(packet.buildSkeleton(0, frame.data(), frame.size()));
    // Taken after a frame without extension and before any sealing, so the storage must already
    // include spare room for both.
    const std::uint64_t footprint = packet.footprint();
    SmartBuffer<std::uint8_t> scratch;
    const Bytes extension(Rtp::kHeaderExtensionBufferSize, 0x01);
    // The first pass has no extension and the second has the largest one that the talker writer's
    // buffer can hold.
    for (std::size_t extensionLength : {std::size_t{0}, extension.size()}) {
        packet.reset();
        ASSERT_TRUE(packet.buildSkeleton(extensionLength, frame.data(), frame.size()));
        ASSERT_TRUE(packet.buildHeader(0, false, 1, 2, 3, extension.data(), extensionLength, Rtp::kTalkerProfile));
        ASSERT_TRUE(packet.transform(encryptor.get(), scratch));
        // An unchanged footprint means that neither the longer header nor the growth from sealing
        // made the packet allocate again.
        EXPECT_EQ(packet.footprint(), footprint) << "extension of " << extensionLength << " bytes";
    }
}

}  // namespace
