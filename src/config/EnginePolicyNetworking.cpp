/*
 * Ties the policy's networking section, its UDP streaming part and the codec map entries to their
 * JSON form. Each record has one constexpr schema, and the from_json and to_json overloads, like
 * the catalog descriptions, simply hand the record to it. A key is therefore added or changed in
 * the schema, not in the functions. The built-in codec map is kept as JSON text and goes through
 * the same element reader as any other entry.
 */
#include "config/EnginePolicyNetworking.h"

#include "config/JsonText.h"
#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Streaming = EngineNetworkingVpUdpStreaming;
using Networking = EnginePolicyNetworking;

// clang-format off
constexpr auto kStreamingSchema = recordSchema<Streaming>(
    optionalField("enabled", &Streaming::enabled, false),
    optionalField("port", &Streaming::port, 0),
    optionalField("keepaliveIntervalSecs", &Streaming::keepaliveIntervalSecs, 15),
    optionalField("priority", &Streaming::priority, qpDefault)
        .means("QoS class: 0 best effort, 1 assured, 2 expedited, 3 default (marked as expedited)."),
    optionalField("ttl", &Streaming::ttl, 64));

// The defaults given here repeat the member initialisers in the header. Keep the two equal, or a
// section read without a key would differ from a freshly constructed one; multicastRejoinSecs, for
// example, is 8 in both places. The two nested records use ifPresentField instead: without their
// key they keep what they held, and with it their own reader decides the defaults.
constexpr auto kNetworkingSchema = recordSchema<Networking>(
    optionalField("defaultNic", &Networking::defaultNic)
        .means("The network interface groups use when they name none. Empty: ondrixInitialize picks the "
               "first IPv4 interface that is up, is not loopback and (with \"requireMulticast\") supports "
               "multicast."),
    optionalField("multicastRejoinSecs", &Networking::multicastRejoinSecs, 8)
        .means("Seconds between rejoins of multicast groups."),
    optionalField("veskapointRtTestIntervalMs", &Networking::veskapointRtTestIntervalMs, 60000)
        .means("Interval of the round-trip test on each relay link, ms."),
    optionalField("logRtpJitterBufferStats", &Networking::logRtpJitterBufferStats, false),
    optionalField("preventMulticastFailover", &Networking::preventMulticastFailover, false),
    optionalField("requireMulticast", &Networking::requireMulticast, true)
        .means("The interface chosen for an empty \"defaultNic\" must support multicast."),
    ifPresentField("vpUdpStreaming", &Networking::vpUdpStreaming),
    ifPresentField("rtpProfile", &Networking::rtpProfile)
        .means("The jitter-buffer profile of every group that has none of its own."),
    optionalField("addressResolutionPolicy", &Networking::addressResolutionPolicy, arpIpv6ThenIpv4)
        .means("How host names resolve: 4 IPv4 only, 6 IPv6 only, 46 IPv4 then IPv6, 64 IPv6 then IPv4."));

// Both numbers default to -1 because 0 is a real payload type, the one ctG711ulaw uses below. An
// entry that lacks "rtpPayloadType" thus stays distinguishable from one that names 0.
constexpr auto kRtpMapEntrySchema = recordSchema<RtpMapEntry>(
    optionalField("name", &RtpMapEntry::name)
        .means("Codec type name, e.g. \"ctOpus8000\"."),
    optionalField("ondrixType", &RtpMapEntry::ondrixType, -1)
        .means("The engine's codec type number, as in the transmit audio settings."),
    optionalField("rtpPayloadType", &RtpMapEntry::rtpPayloadType, -1));

// Several codec types may share one payload type: ondrixType 20 to 29, the Opus rates, map to 118,
// 10 to 17 to 122 and 30 to 37 to 97. The way back is therefore ambiguous, since 118 alone does
// not tell ctOpus8000 (21) from ctOpus24000 (29). The ondrixType values are unique and should stay
// so when an entry is added.
constexpr char kBuiltInRtpMapJson[] = R"([
    {"name":"ctG711ulaw","ondrixType":1,"rtpPayloadType":0},
    {"name":"ctG711alaw","ondrixType":2,"rtpPayloadType":8},
    {"name":"ctGsm610","ondrixType":3,"rtpPayloadType":3},
    {"name":"ctG729a","ondrixType":4,"rtpPayloadType":18},
    {"name":"ctPcm","ondrixType":5,"rtpPayloadType":99},
    {"name":"ctAmrNb4750","ondrixType":10,"rtpPayloadType":122},
    {"name":"ctAmrNb5150","ondrixType":11,"rtpPayloadType":122},
    {"name":"ctAmrNb5900","ondrixType":12,"rtpPayloadType":122},
    {"name":"ctAmrNb6700","ondrixType":13,"rtpPayloadType":122},
    {"name":"ctAmrNb7400","ondrixType":14,"rtpPayloadType":122},
    {"name":"ctAmrNb7950","ondrixType":15,"rtpPayloadType":122},
    {"name":"ctAmrNb10200","ondrixType":16,"rtpPayloadType":122},
    {"name":"ctAmrNb12200","ondrixType":17,"rtpPayloadType":122},
    {"name":"ctOpus6000","ondrixType":20,"rtpPayloadType":118},
    {"name":"ctOpus8000","ondrixType":21,"rtpPayloadType":118},
    {"name":"ctOpus10000","ondrixType":22,"rtpPayloadType":118},
    {"name":"ctOpus12000","ondrixType":23,"rtpPayloadType":118},
    {"name":"ctOpus14000","ondrixType":24,"rtpPayloadType":118},
    {"name":"ctOpus16000","ondrixType":25,"rtpPayloadType":118},
    {"name":"ctOpus18000","ondrixType":26,"rtpPayloadType":118},
    {"name":"ctOpus20000","ondrixType":27,"rtpPayloadType":118},
    {"name":"ctOpus22000","ondrixType":28,"rtpPayloadType":118},
    {"name":"ctOpus24000","ondrixType":29,"rtpPayloadType":118},
    {"name":"ctSpxNb2150","ondrixType":30,"rtpPayloadType":97},
    {"name":"ctSpxNb3950","ondrixType":31,"rtpPayloadType":97},
    {"name":"ctSpxNb5950","ondrixType":32,"rtpPayloadType":97},
    {"name":"ctSpxNb8000","ondrixType":33,"rtpPayloadType":97},
    {"name":"ctSpxNb11000","ondrixType":34,"rtpPayloadType":97},
    {"name":"ctSpxNb15000","ondrixType":35,"rtpPayloadType":97},
    {"name":"ctSpxNb18200","ondrixType":36,"rtpPayloadType":97},
    {"name":"ctSpxNb24600","ondrixType":37,"rtpPayloadType":97},
    {"name":"ctMelpe600","ondrixType":50,"rtpPayloadType":79},
    {"name":"ctMelpe1200","ondrixType":51,"rtpPayloadType":78},
    {"name":"ctMelpe2400","ondrixType":52,"rtpPayloadType":77},
    {"name":"ctCvsd","ondrixType":60,"rtpPayloadType":98}
])";
// clang-format on

}  // namespace

// The values come from the member initialisers, not from the schema, so afterwards defaultNic is
// empty again and has to be filled in anew before the engine core uses it.
void EnginePolicyNetworking::clear() {
    resetToConstructed(*this);
}

// Parses the text anew on each call and returns a vector the caller owns, so changing the result
// affects nobody else. If the text did not parse or were no array, the result would be an empty
// map rather than an error.
std::vector<RtpMapEntry> builtInRtpMap() {
    nlohmann::json entries;
    std::vector<RtpMapEntry> map;
    // The text is a constant of this file (a test reads it whole).
    if (parseJsonText(kBuiltInRtpMapJson, entries) && entries.is_array()) {
        // One allocation for the whole table, so that appending does not move the entries already
        // read.
        map.reserve(entries.size());
        for (const nlohmann::json& entry : entries) {
            // The new element starts with both numbers at -1 and is filled in place. The reference
            // from emplace_back is used for this one call, before the next append could invalidate
            // it. Entries keep the order of the text.
            from_json(entry, map.emplace_back());
        }
    }
    return map;
}

void from_json(const nlohmann::json& source, EngineNetworkingVpUdpStreaming& record) {
    kStreamingSchema.read(source, record);
}
void to_json(nlohmann::json& target, const EngineNetworkingVpUdpStreaming& record) {
    kStreamingSchema.write(target, record);
}

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of their records and keep this signature.
void from_json(const nlohmann::json& source, EnginePolicyNetworking& record) {
    kNetworkingSchema.read(source, record);
}
void to_json(nlohmann::json& target, const EnginePolicyNetworking& record) {
    kNetworkingSchema.write(target, record);
}

// Serves builtInRtpMap above as well, so a change to the entry's keys or defaults must still suit
// the built-in text.
void from_json(const nlohmann::json& source, RtpMapEntry& record) {
    kRtpMapEntrySchema.read(source, record);
}
void to_json(nlohmann::json& target, const RtpMapEntry& record) {
    kRtpMapEntrySchema.write(target, record);
}

void describeEnginePolicyNetworkingRecords(RecordCatalog& catalog) {
    kRtpMapEntrySchema.describeTo(
        catalog, "RtpMapEntry",
        "One element of the policy's \"rtpMap\": the RTP payload type that carries one codec type. The "
        "built-in map is the codec table of docs/host-guide.md.");
    kNetworkingSchema.describeTo(catalog, "EnginePolicyNetworking", "Networking (policy key \"networking\").");
    kStreamingSchema.describeTo(
        catalog, "EngineNetworkingVpUdpStreaming",
        "Media over UDP beside the relay links, when the relay offers it (key \"vpUdpStreaming\").");
}

}  // namespace ConfigurationObjects
