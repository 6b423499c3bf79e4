// The bodies of the JSON control messages a relay link receives, read into
// plain structs (registration answers, round-trip answers, the server's UDP
// offer, peer-authentication requests), and the pure arithmetic done on
// them. No I/O, no logging and no link state, so the link's handlers and the
// fuzz target read bodies through the very same code.
//
// Every reader takes a message that parsed (InboundMessage::parse returned
// true) and reads its keys as the handlers do: a key that is absent or of
// the wrong kind reads as 0 or an empty text. Any thread; nothing is kept
// between calls.
#pragma once

#include <cstdint>
#include <string>

namespace ProtocolUtils {
class InboundMessage;
}

namespace RelayControl {

// Answer to a stream registration.
struct RegisterAnswer {
    std::string result;  // "OK" on success
    std::uint16_t clientToken = 0;
    std::uint16_t serverToken = 0;
};
RegisterAnswer readRegisterAnswer(const ProtocolUtils::InboundMessage& message);

// Answer to a round-trip request: our own send time echoed, and the
// server's receive and send times (ns, its clock).
struct RoundtripAnswer {
    std::uint64_t clientTs = 0;
    std::uint64_t serverIoRxTsNs = 0;
    std::uint64_t serverIoTxTsNs = 0;
};
RoundtripAnswer readRoundtripAnswer(const ProtocolUtils::InboundMessage& message);

// The rating reported for a round trip of `ms` milliseconds: 100 (fastest)
// down to 1 (100 ms and more).
std::uint32_t roundtripRating(std::uint32_t ms);

struct RoundtripResult {
    std::uint32_t ms = 0;
    std::uint32_t rating = 0;
    float serverProcessingMs = -1.0f;  // -1 when the server left a time out
};
// The round trip of `answer` received at monotonic time `nowMs`; false when
// the answer claims to have been sent after now.
bool evaluateRoundtrip(const RoundtripAnswer& answer, std::uint64_t nowMs, RoundtripResult& out);

// The server's offer of the shared-key UDP path, as sent.
struct MediaStreamingOffer {
    std::int32_t cryptoType = 0;
    std::uint64_t sessionId = 0;
    std::int32_t lastCtr = 0;
    std::string address;  // empty: the relay server's own host
    std::uint16_t keepaliveIntervalSecs = 0;
    std::uint16_t port = 0;
    std::string streamingPwd;
    std::uint16_t bytesInIvField = 0;

    // The keepalive interval the streamer gets: as offered when 5 to 60 s,
    // else 15 s.
    std::uint32_t keepaliveSecs() const;
    // An offer that can start a streamer: a session, a port and a password.
    bool complete() const { return sessionId != 0 && port != 0 && !streamingPwd.empty(); }
};
MediaStreamingOffer readMediaStreamingOffer(const ProtocolUtils::InboundMessage& message);

// The challenge of a peer-authentication request, as received (never
// decoded: the server checks the signature over these very bytes).
std::string readPeerAuthMaterial(const ProtocolUtils::InboundMessage& message);

}  // namespace RelayControl
