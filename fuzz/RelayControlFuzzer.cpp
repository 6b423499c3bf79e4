// JSON bodies of the control messages the relay link reads on receipt, each
// through the reader its handler uses (relay/RelayControlMessages.h) after
// InboundMessage::parse: registration answers (op 2; op 4 is only parsed),
// round-trip answers (op 11) with the round trip and its rating worked out
// at several receive times, the server's UDP offer (op 16) with the values
// the streamer would get, peer-authentication requests (op 24); and the
// frame of an op 17, whose body is never read. What a reader took from a
// body is written back as JSON and must read back the same.
//
// Input: the whole input is the payload (cut to the largest a frame
// carries), framed as each op with a transaction id.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "foundation/BufferPool.h"
#include "foundation/ReferencedBuffer.h"
#include "group/WireBytes.h"
#include "relay/ProtocolUtils.h"
#include "relay/RelayControlMessages.h"

namespace {

using ProtocolUtils::InboundMessage;

// A received frame (header in network order, as the dispatcher hands it
// over) holding `body`.
RefPtr<ReferencedBuffer> frameOf(std::uint16_t op, const std::uint8_t* body, std::size_t size) {
    // One pool serves each frame built here, both the received ones and those written back, and it
    // lives from the first call until the process ends.
    static BufferPool pool;
    // The vector starts zeroed, so header bytes not set below, such as byte 1, go out as 0. Byte 0
    // holds the version, bytes 2-3 the op, 4-7 the transaction id and 8-9 the payload length.
    std::vector<std::uint8_t> frame(ProtocolUtils::kHeaderSize + size);
    frame[0] = 1;
    Wire::storeBe16(frame.data() + 2, op);
    // Four different bytes, so a header reader with the wrong offset or byte order could not give
    // this value back in the entry point's check.
    Wire::storeBe32(frame.data() + 4, 0x01020304u);
    // The field has 16 bits, so it states the true size only up to 65535 bytes. The entry point
    // cuts the received body to kMaxPayload before it comes here.
    Wire::storeBe16(frame.data() + 8, static_cast<std::uint16_t>(size));
    // An empty body may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size != 0) {
        std::memcpy(frame.data() + ProtocolUtils::kHeaderSize, body, size);
    }
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(pool.allocate(frame.data(), frame.size()));
    FUZZ_CHECK(buffer, "an unlimited pool always gives a buffer");
    return buffer;
}

// Compares field by field, both for the read-back and against a default offer. A field added to
// the offer has to be added here and to the JSON in checkMediaStreamingOffer, or its loss would go
// unnoticed.
bool sameOffer(const RelayControl::MediaStreamingOffer& a, const RelayControl::MediaStreamingOffer& b) {
    return a.cryptoType == b.cryptoType && a.sessionId == b.sessionId && a.lastCtr == b.lastCtr &&
           a.address == b.address && a.keepaliveIntervalSecs == b.keepaliveIntervalSecs && a.port == b.port &&
           a.streamingPwd == b.streamingPwd && a.bytesInIvField == b.bytesInIvField;
}

// The message a reader's result writes back to.
RefPtr<ReferencedBuffer> writtenBack(std::uint16_t op, const nlohmann::json& body) {
    // Nothing in these checks catches that exception, so a reader that returned such text would
    // end the run as a failure.
    const std::string text = body.dump();  // throws on text that is not UTF-8
    return frameOf(op, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Takes the message after its parse was tried, with the outcome in `parsed`. The reader is called
// either way: after a failed parse it must give empty and zero values, otherwise what it gave must
// survive being written, parsed and read once more.
void checkRegisterAnswer(const InboundMessage& message, bool parsed) {
    const RelayControl::RegisterAnswer answer = RelayControl::readRegisterAnswer(message);
    if (!parsed) {
        FUZZ_CHECK(answer.result.empty() && answer.clientToken == 0 && answer.serverToken == 0,
                   "nothing is read before a parse");
        return;
    }
    InboundMessage back(writtenBack(ProtocolUtils::opRegisterStreamResponse,
                                    {{"result", answer.result},
                                     {"clientToken", answer.clientToken},
                                     {"serverToken", answer.serverToken}}));
    FUZZ_CHECK(back.parse(), "a written answer parses");
    const RelayControl::RegisterAnswer again = RelayControl::readRegisterAnswer(back);
    FUZZ_CHECK(again.result == answer.result && again.clientToken == answer.clientToken &&
                   again.serverToken == answer.serverToken,
               "a registration answer reads back as written");
}

// Checks the read-back as for a registration answer, then works out the round trip at receive
// times derived from the clientTs that was read, so the input also steers the arithmetic near the
// top of the 64-bit range.
void checkRoundtripAnswer(const InboundMessage& message, bool parsed) {
    const RelayControl::RoundtripAnswer answer = RelayControl::readRoundtripAnswer(message);
    if (!parsed) {
        FUZZ_CHECK(answer.clientTs == 0 && answer.serverIoRxTsNs == 0 && answer.serverIoTxTsNs == 0,
                   "nothing is read before a parse");
        return;
    }
    InboundMessage back(writtenBack(ProtocolUtils::opRoundtripResponse,
                                    {{"clientTs", answer.clientTs},
                                     {"serverIoRxTsNs", answer.serverIoRxTsNs},
                                     {"serverIoTxTsNs", answer.serverIoTxTsNs}}));
    FUZZ_CHECK(back.parse(), "a written answer parses");
    const RelayControl::RoundtripAnswer again = RelayControl::readRoundtripAnswer(back);
    FUZZ_CHECK(again.clientTs == answer.clientTs && again.serverIoRxTsNs == answer.serverIoRxTsNs &&
                   again.serverIoTxTsNs == answer.serverIoTxTsNs,
               "a round-trip answer reads back as written");

    static constexpr std::uint32_t kRatings[] = {100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 5, 1};
    // Starts at the highest rating in the table, so the first round trip may take any rating; each
    // later one may only keep or lower it.
    std::uint32_t lastRating = 100;
    // Kept in ascending order, which the rating comparison relies on. The last two are the largest
    // 32-bit value and one that no longer fits 32 bits.
    for (const std::uint64_t elapsed : {0ull, 1ull, 2ull, 99ull, 100ull, 0xFFFFFFFFull, 0x100000005ull}) {
        const std::uint64_t now = answer.clientTs + elapsed;
        RelayControl::RoundtripResult result;
        // The unsigned sum can wrap: with clientTs at 2^64 - 1, an elapsed 1 gives now = 0, which
        // lies before clientTs and must be refused, while an elapsed 0 is still taken.
        if (now < answer.clientTs) {
            FUZZ_CHECK(!RelayControl::evaluateRoundtrip(answer, now, result), "a wrapped time is refused");
            continue;
        }
        FUZZ_CHECK(RelayControl::evaluateRoundtrip(answer, now, result), "a time at or after clientTs is taken");
        // The result keeps the low 32 bits: 0x100000005 is reported as 5 ms.
        FUZZ_CHECK(result.ms == static_cast<std::uint32_t>(elapsed), "the round trip is now - clientTs");
        FUZZ_CHECK(std::find(std::begin(kRatings), std::end(kRatings), result.rating) != std::end(kRatings),
                   "a rating from the table");
        // A truncated round trip is left out of the ordering: 0x100000005 counts as 5 ms and may
        // rightly rate higher than the 0xFFFFFFFF before it.
        if (elapsed <= 0xFFFFFFFFull) {
            FUZZ_CHECK(result.rating <= lastRating, "a longer round trip never rates higher");
            lastRating = result.rating;
        }
        // A server time of 0 counts as missing, and one missing is enough for -1. With both
        // present the result must not be negative, even when the sent time is before the received
        // one.
        const bool serverTimes = answer.serverIoRxTsNs != 0 && answer.serverIoTxTsNs != 0;
        FUZZ_CHECK(serverTimes ? result.serverProcessingMs >= 0.0f : result.serverProcessingMs == -1.0f,
                   "server time -1 exactly when a server time is missing");
    }
    // With clientTs at 0 the subtraction would wrap to the largest time, which is after clientTs
    // and not before it.
    if (answer.clientTs != 0) {
        RelayControl::RoundtripResult result;
        FUZZ_CHECK(!RelayControl::evaluateRoundtrip(answer, answer.clientTs - 1, result),
                   "an answer from the future is refused");
    }
}

void checkMediaStreamingOffer(const InboundMessage& message, bool parsed) {
    const RelayControl::MediaStreamingOffer offer = RelayControl::readMediaStreamingOffer(message);
    // Checked before the parse outcome is looked at, so the limits must hold for a default offer
    // as well as for whatever interval the server sent.
    const std::uint32_t keepalive = offer.keepaliveSecs();
    FUZZ_CHECK(keepalive >= 5 && keepalive <= 60, "the streamer's keepalive stays within 5 to 60 s");
    FUZZ_CHECK(offer.complete() == (offer.sessionId != 0 && offer.port != 0 && !offer.streamingPwd.empty()),
               "an offer is complete with a session, a port and a password");
    if (!parsed) {
        FUZZ_CHECK(sameOffer(offer, RelayControl::MediaStreamingOffer{}), "nothing is read before a parse");
        return;
    }
    // The interval is written as received, not as keepaliveSecs() gives it: a received 3 becomes
    // at least 5 there and would no longer compare equal.
    InboundMessage back(writtenBack(ProtocolUtils::opServerMediaStreamingInfo,
                                    {{"cryptoType", offer.cryptoType},
                                     {"sessionId", offer.sessionId},
                                     {"lastCtr", offer.lastCtr},
                                     {"address", offer.address},
                                     {"keepaliveIntervalSecs", offer.keepaliveIntervalSecs},
                                     {"port", offer.port},
                                     {"streamingPwd", offer.streamingPwd},
                                     {"bytesInIvField", offer.bytesInIvField}}));
    FUZZ_CHECK(back.parse(), "a written offer parses");
    FUZZ_CHECK(sameOffer(RelayControl::readMediaStreamingOffer(back), offer), "an offer reads back as written");
}

void checkPeerAuthRequest(const InboundMessage& message, bool parsed) {
    const std::string material = RelayControl::readPeerAuthMaterial(message);
    if (!parsed) {
        FUZZ_CHECK(material.empty(), "nothing is read before a parse");
        return;
    }
    // The inner braces make one key and value, which the JSON library turns into an object; with a
    // single pair of braces it would be an array of two strings.
    InboundMessage back(writtenBack(ProtocolUtils::opPeerAuthRequest, {{"material", material}}));
    FUZZ_CHECK(back.parse(), "a written request parses");
    // The comparison covers the whole string, including NUL characters, which JSON carries as
    // escapes.
    FUZZ_CHECK(RelayControl::readPeerAuthMaterial(back) == material, "the material reads back byte for byte");
}

}  // namespace

// The same bytes are framed once for each op, so one input reaches all the readers. Each op gets
// its own buffer and message, and no parse can affect the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    // A longer input loses its tail rather than being skipped.
    const std::size_t bodySize = std::min(size, ProtocolUtils::kMaxPayload);

    for (const std::uint16_t op : {ProtocolUtils::opRegisterStreamResponse, ProtocolUtils::opUnregisterStreamResponse,
                                   ProtocolUtils::opRoundtripResponse, ProtocolUtils::opServerMediaStreamingInfo,
                                   ProtocolUtils::opEnableUdpStreaming, ProtocolUtils::opPeerAuthRequest}) {
        InboundMessage message(frameOf(op, data, bodySize));
        const ProtocolUtils::FrameHeader header = message.header();
        FUZZ_CHECK(header.version == 1 && header.op == op && header.transactionId == 0x01020304u &&
                       header.payloadLength == bodySize && message.payloadSize() == bodySize,
                   "the frame reads back as built");
        if (op == ProtocolUtils::opEnableUdpStreaming) {
            continue;  // the body of this op is never read
        }
        // Has to come before the readers, which take their values from the parsed body. Failure is
        // an ordinary outcome here, since the input need not be JSON, and is passed on for the
        // checks to judge.
        const bool parsed = message.parse();
        FUZZ_CHECK(!parsed || bodySize != 0, "an empty body never parses");
        switch (op) {
            case ProtocolUtils::opRegisterStreamResponse:
                checkRegisterAnswer(message, parsed);
                break;
            case ProtocolUtils::opRoundtripResponse:
                checkRoundtripAnswer(message, parsed);
                break;
            case ProtocolUtils::opServerMediaStreamingInfo:
                checkMediaStreamingOffer(message, parsed);
                break;
            case ProtocolUtils::opPeerAuthRequest:
                checkPeerAuthRequest(message, parsed);
                break;
            // Of the ops listed above, opUnregisterStreamResponse is the one that ends here.
            default:
                break;  // only parsed
        }
    }
    return 0;
}
