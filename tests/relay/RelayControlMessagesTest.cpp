// The relay control messages the link reads: the round-trip rating at every
// step of its scale, the round trip worked out from an answer, and the UDP
// offer's values as the streamer gets them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/BufferPool.h"
#include "foundation/ReferencedBuffer.h"
#include "relay/ProtocolUtils.h"
#include "relay/RelayControlMessages.h"
#include "relay/RelayFrameBytes.h"

namespace {

using RelayControl::roundtripRating;

TEST(RoundtripRatingTest, BothSidesOfEveryStepOfTheScale) {
    // Each band is tried at its first and last millisecond, so a limit moved by one fails a row:
    // 14 must still give 70 and 15 already 60. 0 shares the top rating with 1, and UINT32_MAX
    // shows that the lowest band has no upper end.
    const struct {
        std::uint32_t ms;
        std::uint32_t rating;
    } cases[] = {{0, 100},  {1, 100},  {2, 90},  {4, 90},  {5, 80},  {9, 80},         {10, 70}, {14, 70},
                 {15, 60},  {19, 60},  {20, 50}, {24, 50}, {25, 40}, {29, 40},        {30, 30}, {39, 30},
                 {40, 20},  {49, 20},  {50, 10}, {74, 10}, {75, 5},  {99, 5},         {100, 1}, {UINT32_MAX, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(roundtripRating(c.ms), c.rating) << c.ms << " ms";
    }
}

TEST(RoundtripRatingTest, AnswerGivesTheTimeItsRatingAndTheServersShare) {
    struct Case {
        RelayControl::RoundtripAnswer answer;
        std::uint64_t now;
        bool taken;
        std::uint32_t ms;
        std::uint32_t rating;
        float serverMs;
    };
    // The first number of an answer is compared with now: 1001 - 1000 gives 1 ms. The other two
    // are the server's own clock in nanoseconds: 9500000 - 7000000 is 2.5 ms. A 0 in either makes
    // the server's share unknown, reported as -1, while two equal non-zero readings are a real
    // share of 0.
    const Case cases[] = {
        {{1000, 7000000, 9500000}, 1001, true, 1, 100, 2.5f},
        {{1000, 0, 9500000}, 1002, true, 2, 90, -1.0f},
        {{1000, 7000000, 0}, 1099, true, 99, 5, -1.0f},
        {{1000, 1, 1}, 1100, true, 100, 1, 0.0f},
        {{1000, 1, 1}, 999, false, 0, 0, 0.0f},  // sent after it came back
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        RelayControl::RoundtripResult result;
        ASSERT_EQ(RelayControl::evaluateRoundtrip(c.answer, c.now, result), c.taken);
        // For a refused answer only the return value counts; the zeros in that row are never
        // compared.
        if (c.taken) {
            EXPECT_EQ(result.ms, c.ms);
            EXPECT_EQ(result.rating, c.rating);
            EXPECT_FLOAT_EQ(result.serverProcessingMs, c.serverMs);
        }
    }
}

// The offer read from the body the server sends, header in network order.
RelayControl::MediaStreamingOffer offerFrom(const std::string& body) {
    // Static, so the pool outlives every message whose buffer came from it.
    static BufferPool pool;
    const relaytest::Bytes frame = relaytest::wireFrame(1, ProtocolUtils::opServerMediaStreamingInfo, 0, body,
                                                        static_cast<std::uint16_t>(body.size()));
    ProtocolUtils::InboundMessage message(RefPtr<ReferencedBuffer>::adopt(pool.allocate(frame.data(), frame.size())));
    // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
    EXPECT_TRUE(message.parse()) << body;
    return RelayControl::readMediaStreamingOffer(message);
}

TEST(MediaStreamingOfferTest, ValuesOutOfRangeReadAsAbsentAndTheKeepaliveFallsBackTo15) {
    const RelayControl::MediaStreamingOffer offer = offerFrom(
        R"({"cryptoType":3,"sessionId":1234605616436508552,"keepaliveIntervalSecs":60,"port":40000,)"
        R"("bytesInIvField":64,"lastCtr":-1,"address":"::1","streamingPwd":"00ff"})");
    EXPECT_EQ(offer.cryptoType, 3);
    // The decimal number in the body, with a different byte in each place. It needs more than the
    // 53 bits a double keeps, so a detour through floating point would change its low byte.
    EXPECT_EQ(offer.sessionId, 0x1122334455667788u);
    EXPECT_EQ(offer.lastCtr, -1);
    EXPECT_EQ(offer.address, "::1");
    EXPECT_EQ(offer.port, 40000);
    EXPECT_EQ(offer.bytesInIvField, 64);
    EXPECT_EQ(offer.streamingPwd, "00ff");
    EXPECT_EQ(offer.keepaliveSecs(), 60u);
    EXPECT_TRUE(offer.complete());

    // 65536 is one above the largest 16-bit port, 2147483648 one above the largest signed 32-bit
    // counter, and the session is a string where a number is expected.
    const RelayControl::MediaStreamingOffer odd =
        offerFrom(R"({"sessionId":"7","keepaliveIntervalSecs":4,"port":65536,"lastCtr":2147483648})");
    EXPECT_EQ(odd.sessionId, 0u);
    EXPECT_EQ(odd.port, 0);
    EXPECT_EQ(odd.lastCtr, 0);
    EXPECT_EQ(odd.keepaliveSecs(), 15u);
    EXPECT_FALSE(odd.complete());
    // Both ends of the accepted range, 5 and 60, are used as offered, while 0 and 61 give 15. The
    // field is set directly, so this tests keepaliveSecs() apart from the JSON reading.
    for (const auto& [offered, used] : {std::pair{0, 15u}, {5, 5u}, {60, 60u}, {61, 15u}}) {
        RelayControl::MediaStreamingOffer o;
        o.keepaliveIntervalSecs = static_cast<std::uint16_t>(offered);
        EXPECT_EQ(o.keepaliveSecs(), used) << offered;
    }
}

}  // namespace
