// RFC 6455 server frames as the client reads them: frames across and within
// reads, masking, length forms, and heads refused before their payload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "relay/WebSocketFrameReader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Result = WebSocketFrameReader::Result;
using Error = WebSocketFrameReader::Error;

// A frame with the shortest length form, masked with `key` when given.
Bytes wsFrame(std::uint8_t first, const std::string& payload, const Bytes& key = {}) {
    // The caller gives the whole first byte, so a test can set or clear FIN and choose any opcode:
    // 0x82 is FIN with opcode 2, 0x01 is opcode 1 without FIN.
    Bytes bytes{first};
    // The mask bit is the top bit of the second byte and shares it with the 7-bit length, hence
    // the OR in each branch below.
    const std::uint8_t mask = key.empty() ? 0 : 0x80;
    const std::size_t n = payload.size();
    if (n <= 125) {
        bytes.push_back(static_cast<std::uint8_t>(mask | n));
    } else if (n <= 0xFFFF) {
        // The length goes out high byte first, the casts keeping the low eight bits: 300 is
        // 0x012C, so the bytes are 126, 0x01, 0x2C.
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(mask | 126), static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n)});
    } else {
        bytes.push_back(static_cast<std::uint8_t>(mask | 127));
        // Widened to 64 bits before the shift, because shifting a 32-bit size_t by 56 would be
        // undefined.
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> shift));
        }
    }
    bytes.insert(bytes.end(), key.begin(), key.end());
    for (std::size_t i = 0; i < n; ++i) {
        // A key must be empty or have four bytes, since i % 4 indexes it unchecked. XOR is its own
        // inverse, so unmasking with the same key gives the payload back.
        bytes.push_back(static_cast<std::uint8_t>(payload[i]) ^ (key.empty() ? 0 : key[i % 4]));
    }
    return bytes;
}

std::string text(const WebSocketFrameReader::Frame& frame) {
    // Built from pointer and size, so a zero byte in a payload would not cut the text short.
    return std::string(reinterpret_cast<const char*>(frame.payload), frame.size);
}

// Feeds the half-open range [from, to), so one call's `to` is the next call's `from`.
void append(WebSocketFrameReader& reader, const Bytes& bytes, std::size_t from, std::size_t to) {
    reader.append(bytes.data() + from, to - from);
}

TEST(WebSocketFrameReaderTest, AFrameSplitOverThreeReadsComesOnceWhole) {
    const std::string payload(300, 'p');
    // 300 bytes need the 16-bit length form: 4 head bytes and 300 of payload, 304 in all.
    const Bytes bytes = wsFrame(0x82, payload);
    WebSocketFrameReader reader;
    WebSocketFrameReader::Frame frame;
    Error error = Error::none;

    // FIN and opcode are in, but no length byte yet.
    append(reader, bytes, 0, 1);
    EXPECT_EQ(reader.next(frame, error), Result::needMore);
    // Now the head is complete with 146 of the 300 payload bytes, so the reader must hold back a
    // frame whose size it already knows.
    append(reader, bytes, 1, 150);
    EXPECT_EQ(reader.next(frame, error), Result::needMore);
    append(reader, bytes, 150, bytes.size());
    ASSERT_EQ(reader.next(frame, error), Result::frame);
    EXPECT_TRUE(frame.fin);
    EXPECT_EQ(frame.opcode, 2);
    EXPECT_EQ(text(frame), payload);
    // The frame is handed out once; asking again must not repeat it.
    EXPECT_EQ(reader.next(frame, error), Result::needMore);
    EXPECT_EQ(reader.buffered(), 0u);
    EXPECT_EQ(error, Error::none);
}

TEST(WebSocketFrameReaderTest, FramesOfOneReadComeInOrderAndMaskedOnesUnmasked) {
    Bytes bytes = wsFrame(0x82, "first");
    // The payload has 14 bytes, so the 4-byte key repeats and stops midway through its fourth
    // round.
    const Bytes masked = wsFrame(0x89, "second, masked", {0x11, 0x22, 0x33, 0x44});
    const Bytes wide = wsFrame(0x01, std::string(126, 'w'));  // text frames are read too; the link drops them
    // Written by hand because wsFrame would give a length of 3 the one-byte form. The reader is
    // expected to take the 64-bit form for it too.
    const Bytes longForm{0x82, 127, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
    for (const Bytes* more : {&masked, &wide, &longForm}) {
        bytes.insert(bytes.end(), more->begin(), more->end());
    }
    bytes.push_back(0x82);  // the head of a fifth frame

    WebSocketFrameReader reader;
    reader.append(bytes.data(), bytes.size());
    WebSocketFrameReader::Frame frame;
    Error error = Error::none;
    const std::vector<std::pair<std::uint8_t, std::string>> expected{
        {2, "first"}, {9, "second, masked"}, {1, std::string(126, 'w')}, {2, "abc"}};
    // The opcode is the low four bits of the first byte: 0x89 gives 9.
    for (const auto& [opcode, payload] : expected) {
        ASSERT_EQ(reader.next(frame, error), Result::frame);
        EXPECT_EQ(frame.opcode, opcode);
        EXPECT_EQ(text(frame), payload);
    }
    EXPECT_EQ(reader.next(frame, error), Result::needMore);
    EXPECT_EQ(reader.buffered(), 1u);
    reader.clear();
    EXPECT_EQ(reader.buffered(), 0u);
}

TEST(WebSocketFrameReaderTest, BrokenRulesAreSeenFromTheHeadAlone) {
    struct Case {
        const char* name;
        // Only head bytes, never payload. The 64-bit pong even lacks its eight length bytes, as
        // 127 in the 7-bit field already exceeds the 125 a control frame may have.
        Bytes head;
        Error error;
    };
    // Each head breaks one rule: the RSV and FIN cases have length 0, so no length limit can
    // refuse them first. 0x7C0B is 31755, one more than the largest data frame accepted below. The
    // huge lengths would wrap if a head size were added before the limit check.
    const Case cases[] = {
        {"RSV1", {0xC2, 0x00}, Error::rsvBits},
        {"RSV2", {0xA2, 0x00}, Error::rsvBits},
        {"RSV3", {0x92, 0x00}, Error::rsvBits},
        {"ping without FIN", {0x09, 0x00}, Error::fragmentedControl},
        {"close without FIN", {0x08, 0x00}, Error::fragmentedControl},
        {"ping of 126 bytes", {0x89, 0x7E, 0x00, 0x7E}, Error::controlTooLong},
        {"pong with a 64-bit length", {0x8A, 0x7F}, Error::controlTooLong},
        {"binary one past a relay frame", {0x82, 0x7E, 0x7C, 0x0B}, Error::dataTooLong},
        {"binary of 64 KB", {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}, Error::dataTooLong},
        {"huge 64-bit length", {0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Error::dataTooLong},
        {"continuation too long", {0x00, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}, Error::dataTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused head stays buffered, so a shared reader would meet the previous case's head
        // again.
        WebSocketFrameReader reader;
        reader.append(c.head.data(), c.head.size());
        WebSocketFrameReader::Frame frame;
        Error error = Error::none;
        // A reader that waited for the payload, or for the key the huge length announces, would
        // answer needMore here.
        EXPECT_EQ(reader.next(frame, error), Result::error);
        EXPECT_EQ(error, c.error);
    }
}

// A long stream of frames of every size class, cut into reads of many sizes
// and taken after each read: every frame comes out whole and in order,
// whichever way the bytes came in and however the storage had to grow or
// move its leftover to make room.
TEST(WebSocketFrameReaderTest, LongStreamsComeOutWholeWhateverTheReadSizes) {
    Bytes stream;
    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < 400; ++i) {
        // The first match wins: i = 49 gives 31705 bytes, i = 6 gives 192 and i = 0 an empty
        // payload.
        const std::size_t size = i % 50 == 49 ? 31754 - i : i % 7 == 6 ? 126 + i * 11 : i % 120;
        // Neighbouring frames get different letters, so a swapped or repeated one shows up unless
        // both are empty.
        payloads.emplace_back(size, static_cast<char>('a' + i % 26));
        const Bytes frame = i % 3 == 0 ? wsFrame(0x82, payloads.back(), {static_cast<std::uint8_t>(i), 2, 3, 4})
                                       : wsFrame(0x82, payloads.back());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (const bool direct : {false, true}) {
        // One byte at a time stops at every possible split; 65536 exceeds the largest frame, so
        // one read can bring several.
        for (const std::size_t readSize : {std::size_t{1}, std::size_t{13}, std::size_t{1024}, std::size_t{65536}}) {
            SCOPED_TRACE(std::string(direct ? "writePosition" : "append") + " " + std::to_string(readSize));
            WebSocketFrameReader reader;
            std::size_t taken = 0;
            for (std::size_t at = 0; at < stream.size();) {
                const std::size_t n = std::min(readSize, stream.size() - at);
                if (direct) {
                    // Room is asked for the full read size, but the last read may bring less;
                    // commit tells the reader how many bytes were really written.
                    std::memcpy(reader.writePosition(readSize), stream.data() + at, n);
                    reader.commit(n);
                } else {
                    reader.append(stream.data() + at, n);
                }
                at += n;
                WebSocketFrameReader::Frame frame;
                Error error = Error::none;
                Result result;
                while ((result = reader.next(frame, error)) == Result::frame) {
                    // Checked before payloads is indexed, so a surplus frame fails the test
                    // instead of reading past the end.
                    ASSERT_LT(taken, payloads.size());
                    ASSERT_EQ(text(frame), payloads[taken]) << "frame " << taken;
                    ++taken;
                }
                // The loop also ends on an error, which must not pass for a lack of bytes.
                ASSERT_EQ(result, Result::needMore);
            }
            // Without this, a reader that never gave a frame would pass the loop.
            EXPECT_EQ(taken, payloads.size());
            EXPECT_EQ(reader.buffered(), 0u);
        }
    }
}

// The refused frame stays at the front, where the caller can describe it.
TEST(WebSocketFrameReaderTest, ARefusedFrameHeadIsAtTheFront) {
    Bytes bytes = wsFrame(0x82, "ok");
    const Bytes refused{0x89, 0x7E, 0x00, 0x7E};
    bytes.insert(bytes.end(), refused.begin(), refused.end());
    WebSocketFrameReader reader;
    reader.append(bytes.data(), bytes.size());
    WebSocketFrameReader::Frame frame;
    Error error = Error::none;
    ASSERT_EQ(reader.next(frame, error), Result::frame);
    ASSERT_EQ(reader.next(frame, error), Result::error);
    ASSERT_EQ(reader.buffered(), refused.size());
    // The accepted frame is also four bytes long, so the size alone would not show which of the
    // two is left.
    EXPECT_EQ(Bytes(reader.front(), reader.front() + reader.buffered()), refused);
}

TEST(WebSocketFrameReaderTest, LargestFramesOfEachKindAreAccepted) {
    // These are the upper limits, 125 for control and 31754 for data; one byte more of either is
    // refused in BrokenRulesAreSeenFromTheHeadAlone.
    for (const Bytes& bytes : {wsFrame(0x89, std::string(125, 'c')), wsFrame(0x82, std::string(31754, 'd'))}) {
        WebSocketFrameReader reader;
        reader.append(bytes.data(), bytes.size());
        WebSocketFrameReader::Frame frame;
        Error error = Error::none;
        ASSERT_EQ(reader.next(frame, error), Result::frame);
        EXPECT_EQ(frame.size, bytes[0] == 0x89 ? 125u : 31754u);
    }
}

}  // namespace
