// Relay frames cut out of a byte stream that arrives in pieces of any size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "relay/ProtocolUtils.h"
#include "relay/RelayFrameAssembler.h"
#include "relay/RelayFrameBytes.h"

namespace {

using relaytest::Bytes;
using relaytest::wireFrame;
using Step = RelayFrameAssembler::Step;

// Holds copies, so a collected frame does not depend on the assembler's buffer once later bytes
// are read.
struct Received {
    ProtocolUtils::FrameHeader header;
    std::string payload;
};

// Feeds `stream` in reads of at most `chunk` bytes: each read either asks
// for no more than wanted() (commit) or is handed over whole (feed). Collects
// the frames, stops at a refused header.
std::vector<Received> feed(RelayFrameAssembler& assembler, const Bytes& stream, std::size_t chunk, bool whole,
                           std::string* error = nullptr) {
    std::vector<Received> frames;
    std::size_t offset = 0;
    while (offset < stream.size()) {
        Step step = Step::more;
        if (whole) {
            std::size_t used = 0;
            // A feed ends at the first complete frame or refused header, so it may use less than
            // it was handed. Only `used` bytes are skipped, and the next round offers the rest
            // again.
            step = assembler.feed(stream.data() + offset, std::min(chunk, stream.size() - offset), used);
            offset += used;
        } else {
            // Capped by wanted(), a read never runs into the following frame: with a chunk of 64,
            // a 12-byte frame takes one read of 10 for the header and one of 2. The bytes must be
            // in place at writePosition() before commit() counts them.
            const std::size_t n = std::min({chunk, assembler.wanted(), stream.size() - offset});
            std::memcpy(assembler.writePosition(), stream.data() + offset, n);
            offset += n;
            step = assembler.commit(n);
        }
        if (step == Step::frame) {
            const std::uint8_t* data = assembler.frameData();
            // The payload starts behind the 10 header bytes, which are still in network order
            // here.
            Received r{ProtocolUtils::FrameHeader::readNetworkOrder(data),
                       std::string(reinterpret_cast<const char*>(data) + 10, assembler.frameSize() - 10)};
            EXPECT_EQ(assembler.frameSize(), 10u + r.header.payloadLength);
            frames.push_back(r);
        } else if (step == Step::badHeader) {
            if (error != nullptr) {
                *error = assembler.errorText();
            }
            // Frames completed before the refused header are still returned.
            break;
        }
    }
    return frames;
}

TEST(RelayFrameAssemblerTest, FramesComeWholeWhateverTheReadSizes) {
    // The largest payload accepted; one byte more is refused in
    // RefusedHeadersStopBeforeTheirPayload.
    const std::string big(31744, 'b');
    Bytes stream = wireFrame(ProtocolUtils::opRegisterStreamResponse, 0x01020304, R"({"result":"OK"})");
    const Bytes empty = wireFrame(ProtocolUtils::opEnableUdpStreaming, 0, "");
    const Bytes largest = wireFrame(ProtocolUtils::opForwardStreamMessage, 0, big);
    // A frame without payload is complete with its header alone. One stands before the largest
    // frame and one after it, so a leftover count or position from either neighbour would show.
    stream.insert(stream.end(), empty.begin(), empty.end());
    stream.insert(stream.end(), largest.begin(), largest.end());
    stream.insert(stream.end(), empty.begin(), empty.end());

    for (const bool whole : {false, true}) {
        // 1 and 3 split the header, 9 stops one byte short of it and 10 matches it exactly. 16384
        // needs two reads for the big payload, and 65536 holds the whole stream of 31799 bytes, so
        // when fed whole all four frames come out of one read.
        for (const std::size_t chunk : {1u, 3u, 9u, 10u, 1024u, 16384u, 65536u}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << (whole ? " fed whole" : " read as wanted"));
            RelayFrameAssembler assembler;
            EXPECT_FALSE(assembler.headerSeen());
            const std::vector<Received> frames = feed(assembler, stream, chunk, whole);
            ASSERT_EQ(frames.size(), 4u);
            EXPECT_EQ(frames[0].header.op, 2);
            EXPECT_EQ(frames[0].header.transactionId, 0x01020304u);
            EXPECT_EQ(frames[0].payload, R"({"result":"OK"})");
            EXPECT_EQ(frames[1].header.op, 17);
            EXPECT_EQ(frames[1].payload, "");
            EXPECT_EQ(frames[2].header.payloadLength, 31744);
            EXPECT_EQ(frames[2].payload, big);
            EXPECT_EQ(frames[3].header.op, 17);
            EXPECT_TRUE(assembler.headerSeen());
            // After the last frame the assembler is back to waiting for a full header.
            EXPECT_EQ(assembler.wanted(), 10u);
        }
    }
}

TEST(RelayFrameAssemblerTest, AFrameStaysIntactWhileTheNextHeaderIsRead) {
    RelayFrameAssembler assembler;
    const Bytes first = wireFrame(ProtocolUtils::opHello, 5, "{}");
    ASSERT_EQ(feed(assembler, first, 64, false).size(), 1u);
    const Bytes kept(assembler.frameData(), assembler.frameData() + assembler.frameSize());

    const Bytes next = wireFrame(ProtocolUtils::opHello, 6, "[]");
    // Writes the next header where a socket read would put it, without committing it. wanted() is
    // 10 here, so the payload is left out. If the header landed on the finished frame, its
    // transaction 6 would replace the 5 in `kept`.
    std::memcpy(assembler.writePosition(), next.data(), assembler.wanted());
    EXPECT_EQ(Bytes(assembler.frameData(), assembler.frameData() + assembler.frameSize()), kept);
}

TEST(RelayFrameAssemblerTest, RefusedHeadersStopBeforeTheirPayload) {
    struct Case {
        Bytes header;
        const char* error;
    };
    // The second row breaks both rules and must report the version, which fixes the order of the
    // checks. No payload follows any of these headers, so the refusal has to come from the 10
    // header bytes alone.
    const Case cases[] = {
        {wireFrame(2, 2, 0, "", 0), "invalid protocol version"},
        {wireFrame(2, 2, 0, "", 31745), "invalid protocol version"},
        {wireFrame(1, 2, 0, "", 31745), "invalid payload size"},
        {wireFrame(1, 2, 0, "", 0xFFFF), "invalid payload size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        RelayFrameAssembler assembler;
        std::string error;
        // Reads of at most 4 bytes bring the header in as 4, 4 and 2, and it is judged only once
        // complete.
        EXPECT_TRUE(feed(assembler, c.header, 4, false, &error).empty());
        EXPECT_EQ(error, c.error);
        // A refused header does not count as seen, and the assembler wants a new one from its
        // first byte.
        EXPECT_FALSE(assembler.headerSeen());
        EXPECT_EQ(assembler.wanted(), 10u);
    }

    // Fed a chunk holding a good frame, a refused header and its payload:
    // the good frame comes out, the feed stops right after the refused
    // header, and nothing of the payload behind it is taken in.
    Bytes chunk = wireFrame(ProtocolUtils::opHello, 1, "{}");
    // 12 bytes: the header and "{}". The refused frame behind it adds 50, so the first feed is
    // handed 62 bytes and must stop after 12.
    const std::size_t good = chunk.size();
    const Bytes refused = wireFrame(1, 2, 0, std::string(40, 'x'), 31745);
    chunk.insert(chunk.end(), refused.begin(), refused.end());
    {
        RelayFrameAssembler fed;
        std::size_t used = 0;
        ASSERT_EQ(fed.feed(chunk.data(), chunk.size(), used), Step::frame);
        EXPECT_EQ(used, good);
        ASSERT_EQ(fed.feed(chunk.data() + good, chunk.size() - good, used), Step::badHeader);
        // `used` counts from the start of each call, so this is 10 and not 22; the 40 payload
        // bytes stay with the caller.
        EXPECT_EQ(used, 10u);
        EXPECT_EQ(fed.errorText(), "invalid payload size");
        EXPECT_EQ(fed.wanted(), 10u);
    }

    // A header seen once stays seen until the connection is reset.
    RelayFrameAssembler assembler;
    // All but the last byte of a 12-byte frame is fed, which leaves the header accepted and 1 byte
    // wanted.
    const Bytes partial = wireFrame(ProtocolUtils::opHello, 0, "{}");
    feed(assembler, Bytes(partial.begin(), partial.end() - 1), 64, true);
    EXPECT_TRUE(assembler.headerSeen());
    EXPECT_EQ(assembler.wanted(), 1u);
    // The reset also drops the half-read frame: the next byte is taken as the start of a header,
    // not as the missing payload byte.
    assembler.resetConnection();
    EXPECT_FALSE(assembler.headerSeen());
    EXPECT_EQ(assembler.wanted(), 10u);
}

}  // namespace
