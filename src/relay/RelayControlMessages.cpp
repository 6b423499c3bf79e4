/*
 * Copies the keys of parsed control messages into plain structs and does the arithmetic on them.
 * The read functions report no missing key, so a caller judges the struct it gets, as
 * MediaStreamingOffer::complete() does. A round trip takes two steps: readRoundtripAnswer()
 * fetches the times, then evaluateRoundtrip() checks them and rates the result through
 * roundtripRating().
 */
#include "relay/RelayControlMessages.h"

#include "relay/ProtocolUtils.h"

namespace RelayControl {

RegisterAnswer readRegisterAnswer(const ProtocolUtils::InboundMessage& message) {
    RegisterAnswer answer;
    message.getString("result", answer.result);
    message.getUint16("clientToken", answer.clientToken);
    message.getUint16("serverToken", answer.serverToken);
    return answer;
}

RoundtripAnswer readRoundtripAnswer(const ProtocolUtils::InboundMessage& message) {
    RoundtripAnswer answer;
    message.getUint64("clientTs", answer.clientTs);
    message.getUint64("serverIoRxTsNs", answer.serverIoRxTsNs);
    message.getUint64("serverIoTxTsNs", answer.serverIoTxTsNs);
    return answer;
}

std::uint32_t roundtripRating(std::uint32_t ms) {
    struct Step {
        std::uint32_t below;
        std::uint32_t rating;
    };
    // Sorted by rising bound, since the first bound above `ms` wins: 12 ms passes 2, 5 and 10,
    // then meets 15 and rates 70. A time equal to a bound falls into the next step, so 15 ms rates
    // 60.
    static constexpr Step steps[] = {{2, 100}, {5, 90},  {10, 80}, {15, 70}, {20, 60}, {25, 50},
                                     {30, 40}, {40, 30}, {50, 20}, {75, 10}, {100, 5}};
    for (const Step& s : steps) {
        if (ms < s.below) {
            return s.rating;
        }
    }
    return 1;
}

bool evaluateRoundtrip(const RoundtripAnswer& answer, std::uint64_t nowMs, RoundtripResult& out) {
    // Tested before the unsigned subtraction, which would otherwise wrap to a huge time. `out`
    // stays untouched on this path.
    if (nowMs < answer.clientTs) {
        return false;
    }
    out.ms = static_cast<std::uint32_t>(nowMs - answer.clientTs);
    out.rating = roundtripRating(out.ms);
    // A server clock that ran backwards wraps, as the wire value is unsigned.
    out.serverProcessingMs =
        answer.serverIoRxTsNs == 0 || answer.serverIoTxTsNs == 0
            ? -1.0f
            : static_cast<float>(static_cast<double>(answer.serverIoTxTsNs - answer.serverIoRxTsNs) / 1e6);
    return true;
}

std::uint32_t MediaStreamingOffer::keepaliveSecs() const {
    // Both ends of the range count as valid. An offered 0, which is also how a missing key reads,
    // gives 15.
    return keepaliveIntervalSecs >= 5 && keepaliveIntervalSecs <= 60 ? keepaliveIntervalSecs : 15u;
}

MediaStreamingOffer readMediaStreamingOffer(const ProtocolUtils::InboundMessage& message) {
    MediaStreamingOffer offer;
    message.getInt32("cryptoType", offer.cryptoType);
    message.getUint64("sessionId", offer.sessionId);
    message.getInt32("lastCtr", offer.lastCtr);
    message.getString("address", offer.address);
    message.getUint16("keepaliveIntervalSecs", offer.keepaliveIntervalSecs);
    message.getUint16("port", offer.port);
    message.getString("streamingPwd", offer.streamingPwd);
    message.getUint16("bytesInIvField", offer.bytesInIvField);
    return offer;
}

std::string readPeerAuthMaterial(const ProtocolUtils::InboundMessage& message) {
    std::string material;
    message.getString("material", material);
    return material;
}

}  // namespace RelayControl
