// Relay frames as built and as read: header bytes on the wire, stream tokens,
// the payload limit both ways, compact JSON bodies and the typed getters.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/BufferPool.h"
#include "foundation/RecordingLogger.h"
#include "foundation/ReferencedBuffer.h"
#include "relay/IReferencedBufferQueue.h"
#include "relay/ProtocolUtils.h"
#include "relay/RelayFrameBytes.h"

namespace {

using ProtocolUtils::FrameHeader;
using ProtocolUtils::InboundMessage;
using ProtocolUtils::OutboundMessage;
using relaytest::Bytes;

// Keeps a copy of every frame it is given.
class RecordingQueue : public IReferencedBufferQueue {
public:
    // The bytes are copied within the call and no reference is taken, so a recorded frame stays
    // readable whatever the sender later does with its pool buffer.
    void enqueue(ReferencedBuffer* buffer) override {
        const auto& data = buffer->data();
        frames.emplace_back(data.data(), data.data() + data.length());
    }
    bool isEmpty() override { return frames.empty(); }

    // In order of sending, with headers still in host order; tests pass an entry through onWire()
    // before comparing it with wire bytes.
    std::vector<Bytes> frames;
};

// `frame` as the stream writer puts it on the wire.
Bytes onWire(Bytes frame) {
    // The frame came in by value, so only this copy is turned and the caller's recorded frame
    // keeps its host order. It must hold at least the ten header bytes.
    FrameHeader::toNetworkOrder(frame.data());
    return frame;
}

// A bare header as it travels.
Bytes header(std::uint8_t version, std::uint16_t op, std::uint32_t transactionId, std::uint16_t length) {
    // The payload is empty while the length is given separately, so a header can claim bytes that
    // do not follow it. The refusal cases below depend on that.
    return relaytest::wireFrame(version, op, transactionId, "", length);
}

// A literal passed as `b` becomes a std::string and ends at its first zero byte, so payload bytes
// written as literals must not contain \x00.
Bytes concat(Bytes a, const std::string& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The logger is not handed to the messages, yet it sees their lines, so it has to exist before a
// test sends anything.
class OutboundMessageTest : public ::testing::Test {
protected:
    BufferPool pool;
    RecordingQueue queue;
    testsupport::RecordingLogger log;
};

TEST_F(OutboundMessageTest, JsonFrameHasItsHeaderInHostOrderUntilTheWriterTurnsIt) {
    OutboundMessage message(&pool, &queue, ProtocolUtils::opHello);
    message.set("capabilities", std::vector<std::string>{"udp"});
    const std::string body = R"({"capabilities":["udp"]})";
    // The result counts the whole frame, not just the body: 10 header bytes plus 24 bytes of JSON
    // give 34.
    ASSERT_EQ(message.send(7), 10 + body.size());
    ASSERT_EQ(queue.frames.size(), 1u);

    const FrameHeader h = FrameHeader::read(queue.frames[0].data());
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.reserved, 0);
    EXPECT_EQ(h.op, 19);
    EXPECT_EQ(h.transactionId, 7u);
    EXPECT_EQ(h.payloadLength, body.size());
    EXPECT_EQ(onWire(queue.frames[0]), concat(header(1, 0x0013, 7, static_cast<std::uint16_t>(body.size())), body));

    // Turning the header to network order and back must give the recorded frame again, so the two
    // conversions have to undo each other for every field and leave the body alone.
    Bytes back = onWire(queue.frames[0]);
    FrameHeader::toHostOrder(back.data());
    EXPECT_EQ(back, queue.frames[0]);
}

TEST_F(OutboundMessageTest, BodyIsCompactUtf8Json) {
    OutboundMessage message(&pool, &queue, ProtocolUtils::opRegisterStream);
    message.set("streamId", std::string("gr\xC3\xBC\xC3\x9F"));
    message.set("leafId", "L");
    message.set("forwardToUnicastMesh", true);
    // The largest 64-bit value shows a detour through a signed or floating type, since neither
    // could print all of its digits.
    message.set("clientToken", std::uint64_t{18446744073709551615u});
    message.set("list", std::vector<std::string>{"a", "b"});
    message.set("bad", std::string("\xFF"));  // not UTF-8: repaired, never thrown
    ASSERT_NE(message.send(1), 0u);
    const Bytes& frame = queue.frames.at(0);
    // Skipping ten bytes leaves the JSON body. Keys come out in alphabetical order, not in the
    // order they were set: streamId was set first and is written last. The lone \xFF has become
    // the three bytes EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(std::string(frame.begin() + 10, frame.end()),
              "{\"bad\":\"\xEF\xBF\xBD\",\"clientToken\":18446744073709551615,\"forwardToUnicastMesh\":true,"
              "\"leafId\":\"L\",\"list\":[\"a\",\"b\"],\"streamId\":\"gr\xC3\xBC\xC3\x9F\"}");
}

TEST_F(OutboundMessageTest, StreamTokenFollowsTheHeaderInNetworkOrder) {
    const std::string data = "abc";
    OutboundMessage withToken(&pool, &queue, ProtocolUtils::opForwardStreamMessage);
    // A token other than 0 puts two bytes between header and data: 10 + 2 + 3 = 15. Token 0 means
    // that there is none, and the frame is 13 bytes.
    ASSERT_EQ(withToken.send(0, data.data(), data.size(), 0x1234), 15u);
    OutboundMessage withoutToken(&pool, &queue, ProtocolUtils::opForwardStreamMessage);
    ASSERT_EQ(withoutToken.send(0, data.data(), data.size(), 0), 13u);

    // The declared length of 5 includes the token. The literal is split because a, b and c are hex
    // digits: joined, they would become part of the \x34 escape.
    EXPECT_EQ(onWire(queue.frames.at(0)), concat(header(1, 9, 0, 5),
                                                 "\x12\x34"
                                                 "abc"));
    EXPECT_EQ(onWire(queue.frames.at(1)), concat(header(1, 9, 0, 3), "abc"));
}

TEST_F(OutboundMessageTest, NoKeysAndNoDataIsABareHeader) {
    OutboundMessage message(&pool, &queue, ProtocolUtils::opEnableUdpStreaming);
    // Without keys the payload is empty rather than "{}", and the omitted transaction id goes out
    // as 0.
    ASSERT_EQ(message.send(), 10u);
    EXPECT_EQ(onWire(queue.frames.at(0)), header(1, 17, 0, 0));
}

TEST_F(OutboundMessageTest, PayloadsOverTheLimitAreRefusedWithAnErrorLine) {
    // {"k":"..."} is 8 bytes around the value.
    struct Case {
        std::size_t jsonValue;  // 0: send data instead
        std::size_t data;
        std::uint16_t token;
        std::size_t frame;  // 0: refused
    };
    // Each accepted row is paired with one a single byte larger. The token counts towards the
    // limit: 31742 + 2 = 31744 passes, 31743 + 2 = 31745 does not.
    const Case cases[] = {
        {31744 - 8, 0, 0, 10 + 31744}, {31745 - 8, 0, 0, 0}, {0, 31744, 0, 10 + 31744}, {0, 31745, 0, 0},
        {0, 31742, 5, 10 + 31744},     {0, 31743, 5, 0},
    };
    const std::string data(31745, 'd');
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.jsonValue << " " << c.data << " " << c.token);
        // Frames are cleared for each row so that the size check sees this row alone. The log is
        // not cleared, because the count after the loop adds up all refusals.
        queue.frames.clear();
        OutboundMessage message(&pool, &queue, ProtocolUtils::opRoundtrip);
        std::size_t sent = 0;
        if (c.jsonValue != 0) {
            message.set("k", std::string(c.jsonValue, 'v'));
            sent = message.send(3);
        } else {
            sent = message.send(0, data.data(), c.data, c.token);
        }
        EXPECT_EQ(sent, c.frame);
        EXPECT_EQ(queue.frames.size(), c.frame != 0 ? 1u : 0u);
        if (c.frame != 0) {
            EXPECT_EQ(FrameHeader::read(queue.frames[0].data()).payloadLength, 31744);
        }
    }
    EXPECT_TRUE(log.has(ILogger::kError, "Leaf",
                        "outbound op 10 JSON payload of 31745 bytes exceeds the limit of 31744 - not sent"));
    // One line for each refused row: JSON, plain data, and data with a token.
    EXPECT_EQ(log.count("exceeds"), 3u);
}

TEST_F(OutboundMessageTest, NoPoolBufferSendsNothing) {
    pool.setMaxActive(1);
    // This takes the only buffer the pool may have active, so the send below finds none. It must
    // then return 0 and enqueue nothing.
    ReferencedBuffer* held = pool.allocate(nullptr, 1);
    ASSERT_NE(held, nullptr);
    OutboundMessage message(&pool, &queue, ProtocolUtils::opHello);
    message.set("k", "v");
    EXPECT_EQ(message.send(), 0u);
    EXPECT_TRUE(queue.frames.empty());
    // The buffer was allocated as a raw pointer, so its reference has to be given back by hand.
    held->release();
}

TEST(FrameHeaderTest, VersionIsCheckedFirstThenTheNetworkOrderLength) {
    struct Case {
        Bytes bytes;
        const char* error;  // null: accepted
    };
    // The row with version 2 and length 31745 breaks both rules and must report the version, which
    // fixes the order of the checks. 0xFF00 is 65280 in network order but would pass as 255 if its
    // bytes were swapped.
    const Case cases[] = {
        {header(1, 2, 0, 0), nullptr},
        {header(1, 2, 0, 31744), nullptr},
        {header(1, 2, 0, 31745), "invalid payload size"},
        // 0x7C01 is 31745 in network order, 380 read the other way round.
        {{1, 0, 0, 2, 0, 0, 0, 0, 0x7C, 0x01}, "invalid payload size"},
        {{1, 0, 0, 2, 0, 0, 0, 0, 0xFF, 0x00}, "invalid payload size"},
        {header(2, 2, 0, 31745), "invalid protocol version"},
        {header(0, 2, 0, 5), "invalid protocol version"},
    };
    for (const Case& c : cases) {
        // A preset text shows that an accepted header leaves `error` as it was, instead of
        // clearing it.
        std::string error = "untouched";
        EXPECT_EQ(FrameHeader::check(c.bytes.data(), error), c.error == nullptr);
        EXPECT_EQ(error, c.error != nullptr ? c.error : "untouched");
    }
}

TEST(FrameChecksTest, DatagramAndWholeFramesAreBoundedByTheirBytes) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool datagram;
        bool whole;
    };
    // The two checks differ in both directions. A datagram may carry bytes past its payload but
    // needs the full two-byte token for op 9; a whole frame must match its declared length
    // exactly, but its token is not looked at.
    const Case cases[] = {
        {"nine bytes", {1, 0, 0, 2, 0, 0, 0, 0, 0}, false, false},
        {"bare header", header(1, 17, 0, 0), true, true},
        {"payload as declared", concat(header(1, 2, 0, 3), "{}x"), true, true},
        {"payload past the bytes", concat(header(1, 2, 0, 4), "{}x"), false, false},
        {"bytes past the payload", concat(header(1, 2, 0, 2), "{}x"), true, false},
        {"bad version", concat(header(2, 2, 0, 2), "{}"), false, false},
        {"op 9 without token", header(1, 9, 0, 0), false, true},
        {"op 9 half a token", concat(header(1, 9, 0, 1), "\x01"), false, true},
        {"op 9 token only", concat(header(1, 9, 0, 2), "\x01\x02"), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(ProtocolUtils::checkDatagramFrame(c.bytes.data(), c.bytes.size(), error), c.datagram);
        EXPECT_EQ(error.empty(), c.datagram);
        // Needed because a frame can fail the first check and pass the second, as op 9 without a
        // token does; the old text would then look like an error of the second.
        error.clear();
        EXPECT_EQ(ProtocolUtils::checkWholeFrame(c.bytes.data(), c.bytes.size(), error), c.whole);
        EXPECT_EQ(error.empty(), c.whole);
    }
    std::string error;
    // The size has to be judged before the pointer is used, as there is no byte to read here.
    EXPECT_FALSE(ProtocolUtils::checkDatagramFrame(nullptr, 0, error));
}

class InboundMessageTest : public ::testing::Test {
protected:
    // A received frame (header in network order) holding `payload`, declared
    // with `declared` bytes.
    RefPtr<ReferencedBuffer> frame(const std::string& payload, std::uint16_t declared,
                                   std::uint32_t transactionId = 0) {
        const Bytes bytes = concat(header(1, 2, transactionId, declared), payload);
        // adopt() takes over the reference that allocate() returns without adding another. The
        // reference counts of 1 and 2 checked in ReadsTheHeaderAndReleasesTheFrame rest on this.
        return RefPtr<ReferencedBuffer>::adopt(pool.allocate(bytes.data(), bytes.size()));
    }
    RefPtr<ReferencedBuffer> frame(const std::string& payload) {
        return frame(payload, static_cast<std::uint16_t>(payload.size()));
    }

    BufferPool pool;
};

TEST_F(InboundMessageTest, GettersReadOnlyKeysOfTheirTypeAndRange) {
    InboundMessage message(
        frame(R"({"u16":65535,"over16":65536,"neg":-1,"i32":-2147483648,"over32":2147483648,"s":"t","b":true,)"
              R"("u64":18446744073709551615,"f":1.5,"numText":"5","nul":null})"));
    ASSERT_TRUE(message.parse());

    // The start values differ from what the keys hold, so a getter that returned true without
    // writing would be noticed.
    std::uint16_t u16 = 9;
    std::int32_t i32 = 9;
    std::uint64_t u64 = 9;
    std::string s = "untouched";
    bool b = false;
    EXPECT_TRUE(message.getUint16("u16", u16));
    EXPECT_EQ(u16, 65535);
    EXPECT_TRUE(message.getInt32("i32", i32));
    EXPECT_EQ(i32, INT32_MIN);
    EXPECT_TRUE(message.getInt32("neg", i32));
    EXPECT_EQ(i32, -1);
    EXPECT_TRUE(message.getUint64("u64", u64));
    EXPECT_EQ(u64, UINT64_MAX);
    // Range is judged by the value, not by the key's name or the smallest type that fits: 65535
    // reads as 64 bits too.
    EXPECT_TRUE(message.getUint64("u16", u64));
    EXPECT_EQ(u64, 65535u);
    EXPECT_TRUE(message.getString("s", s));
    EXPECT_EQ(s, "t");
    EXPECT_TRUE(message.getBool("b", b));
    EXPECT_TRUE(b);

    // Reset before the refusals, so that the checks at the end prove that no failed getter wrote
    // to its output.
    u16 = 9;
    i32 = 9;
    u64 = 9;
    s = "untouched";
    b = false;
    // None of these may be converted: -1 must not wrap to 65535, 1.5 must not be cut to 1, and the
    // text "5" is not a number.
    for (const char* key : {"missing", "over16", "neg", "f", "numText", "nul", "s"}) {
        EXPECT_FALSE(message.getUint16(key, u16)) << key;
    }
    // 2147483648 is one past the largest int32, and the u64 value would turn into -1 if it were
    // merely cut to 32 bits.
    for (const char* key : {"missing", "over32", "u64", "f", "numText", "b"}) {
        EXPECT_FALSE(message.getInt32(key, i32)) << key;
    }
    for (const char* key : {"missing", "neg", "f", "numText", "b"}) {
        EXPECT_FALSE(message.getUint64(key, u64)) << key;
    }
    for (const char* key : {"missing", "u16", "nul", "b"}) {
        EXPECT_FALSE(message.getString(key, s)) << key;
    }
    for (const char* key : {"missing", "u16", "s", "nul"}) {
        EXPECT_FALSE(message.getBool(key, b)) << key;
    }
    EXPECT_EQ(u16, 9);
    EXPECT_EQ(i32, 9);
    EXPECT_EQ(u64, 9u);
    EXPECT_EQ(s, "untouched");
    EXPECT_FALSE(b);
}

TEST_F(InboundMessageTest, ParseRefusesEmptyAndInvalidPayloads) {
    struct Case {
        std::string payload;
        std::uint16_t declared;
        bool parses;
    };
    // The declared length decides what is parsed: {"a":1} has 7 bytes, and declaring 4 leaves
    // {"a", which is not JSON. In "{} {}" the first value is complete, but what follows it makes
    // the payload invalid.
    const Case cases[] = {
        {"", 0, false},         {"{}", 0, false},         // declared empty: the bytes are not read
        {"{\"a\":", 5, false},  {"{\"a\":1}", 4, false},  // cut by its declared length
        {"not json", 8, false}, {"{} {}", 5, false},
        {"{\"a\":1}", 7, true}, {"[1,2]", 5, true},  // parses; getters then find no keys
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        InboundMessage message(frame(c.payload, c.declared));
        EXPECT_EQ(message.parse(), c.parses);
        std::int32_t value = 0;
        // Asked even when parse() has failed or found an array, so a getter must return false in
        // those states too.
        EXPECT_FALSE(message.getInt32("b", value));
    }
}

TEST_F(InboundMessageTest, ReadsTheHeaderAndReleasesTheFrame) {
    const RefPtr<ReferencedBuffer> buffer = frame("{\"a\":1}", 7, 0xA1B2C3D4);
    {
        InboundMessage message(buffer);
        EXPECT_EQ(message.header().op, 2);
        // Four different bytes with the top bit set make a wrong byte order or a sign extension
        // visible.
        EXPECT_EQ(message.header().transactionId, 0xA1B2C3D4u);
        EXPECT_EQ(message.payloadSize(), 7u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.payload()), 7), "{\"a\":1}");
        // The message holds its own reference next to the test's; leaving the block must bring the
        // count back to 1.
        EXPECT_EQ(buffer->getReferenceCount(), 2);
    }
    EXPECT_EQ(buffer->getReferenceCount(), 1);

    // A frame claiming more than it holds is read only as far as it goes.
    InboundMessage shortFrame(frame("{}", 40));
    // The frame has 12 bytes, so 12 - 10 = 2 are left for the payload, and that wins over the
    // declared 40.
    EXPECT_EQ(shortFrame.payloadSize(), 2u);
    EXPECT_TRUE(shortFrame.parse());
}

}  // namespace
