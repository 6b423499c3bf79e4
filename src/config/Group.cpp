/*
 * Converts group definitions and the small records nested in them to and from JSON, and describes
 * their keys to a catalogue. One constexpr schema per record type is the table behind all three
 * jobs, so changing a key there changes reading, writing and the description together. The
 * from_json and to_json pairs are the hooks nlohmann/json calls, and they do nothing but hand over
 * to the schema. Field order matters when reading: a missing required key ends the read there, and
 * later members keep their cleared values. The last function words the reason a group text was
 * refused.
 */
#include "config/Group.h"

#include "config/JsonText.h"
#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using BridgeOutput = GroupBridgeTargetOutputDetail;
using DefaultPriority = GroupDefaultAudioPriority;
using PriorityTranslation = GroupPriorityTranslation;

// The cluster goes out when its own list has entries, whatever the plain list holds. With two
// servers in the cluster and one in the plain list, only "veskapointCluster" is written. With both
// lists empty neither key appears, so the strategy of a cluster without servers is not written
// either. A documenting record writes the key regardless, to show its shape.
bool writesCluster(const Group& group) {
    return group.isDocumenting() || !group.veskapointCluster.veskapoints.empty();
}
// The exact counterpart of writesCluster: outside documenting, at most one of the two is true.
// That matters because the engine refuses a group carrying both lists, so a text written with both
// could not be used to create the group again. A documenting record does show both keys and is
// therefore a sample, not a usable definition.
bool writesVeskapoints(const Group& group) {
    return group.isDocumenting() || (group.veskapointCluster.veskapoints.empty() && !group.veskapoints.empty());
}

// clang-format off
constexpr auto kBridgeOutputSchema = recordSchema<BridgeOutput>(
    ifPresentField("mode", &BridgeOutput::mode)
        .means("0 raw: bridged audio is not re-encoded; 1 multistream: each bridged talker is sent as a "
               "stream of its own; 2 mixed: bridged talkers are mixed into one stream."),
    ifPresentField("mixedStreamTxParams", &BridgeOutput::mixedStreamTxParams)
        .means("The transmit parameters of the mixed stream (mode 2)."));

// Zero stands for "not set" on both sides. With "tx" 5, a transmission whose parameters give 0
// goes out at 5, while one that gives 3 keeps 3. With "rx" 0, a newly heard talker is given no
// default priority. A missing key needs no default here because the cleared member is already 0.
constexpr auto kDefaultPrioritySchema = recordSchema<DefaultPriority>(
    ifPresentField("tx", &DefaultPriority::tx)
        .means("Priority of a transmission whose parameters give 0."),
    ifPresentField("rx", &DefaultPriority::rx)
        .means("When not 0, the priority given to a newly heard talker."));

// "priority" stands after both required keys, so it is read only once "rx" and "tx" have been. A
// translation with "rx" and "priority" 5 but no "tx" ends with priority 0. Moving it to the front
// would let a half-given translation keep a priority.
constexpr auto kPriorityTranslationSchema = recordSchema<PriorityTranslation>(
    requiredField("rx", &PriorityTranslation::rx),
    requiredField("tx", &PriorityTranslation::tx),
    optionalField("priority", &PriorityTranslation::priority, 0));

// Both keys are needed to leave UDP: "enabled" turns the host transport on and "id" says which
// one. Neither is marked required, so leaving one out does not fail the record.
constexpr auto kAppTransportSchema = recordSchema<GroupAppTransport>(
    optionalField("enabled", &GroupAppTransport::enabled, false)
        .means("Use the host transport named by \"id\" instead of UDP."),
    ifPresentField("id", &GroupAppTransport::id)
        .means("The id the host registered its network device under (compared without regard to case); "
               "\"blackhole\" opens no connection."));

// The defaults given here repeat the member initialisers in the header and have to stay equal to
// them. A group text without "timeline" keeps the constructed values, while one with an empty
// "timeline" object takes these. If only one side changed, the two texts would give different
// limits instead of 30000 ms in both cases.
constexpr auto kTimelineSchema = recordSchema<GroupTimeline>(
    optionalField("enabled", &GroupTimeline::enabled, true)
        .means("Keep a timeline of this group."),
    optionalField("maxAudioTimeMs", &GroupTimeline::maxAudioTimeMs, 30000)
        .means("Longest audio kept for one timeline event, ms."),
    optionalField("recordAudio", &GroupTimeline::recordAudio, true)
        .means("Keep the audio of each event (a WAVE file); false: a JSON event without audio."));

// The reader's order: a missing "id" leaves "type" and
// "bridgeTargetOutputDetail" read and everything after it cleared.
constexpr auto kGroupSchema = recordSchema<Group>(
    requiredField("type", &Group::type)
        .means("1 audio (push-to-talk speech, blobs, RTP payloads), 2 presence (presence descriptors and "
               "blobs), 3 raw (opaque application payloads)."),
    ifPresentField("bridgeTargetOutputDetail", &Group::bridgeTargetOutputDetail)
        .means("How the group transmits audio that a bridge brings into it."),
    requiredField("id", &Group::id)
        .means("The group's id, which every other call and event names it by."),
    ifPresentField("name", &Group::name)
        .means("A display name; carried."),
    ifPresentField("spokenName", &Group::spokenName)
        .means("A name to speak; carried."),
    ifPresentField("interfaceName", &Group::interfaceName)
        .means("The network interface the group's connections use (for example \"eth0\"); empty: the policy's "
               "\"networking\"/\"defaultNic\"."),
    ifPresentField("rx", &Group::rx)
        .means("Where the group receives: a unicast address of this node (127.0.0.1, 0.0.0.0, ...) or a "
               "multicast group, and the UDP port. With a relay or a host transport, the address registered "
               "for the group's stream."),
    ifPresentField("tx", &Group::tx)
        .means("Where the group sends: the far end's unicast address or the multicast group, and its UDP "
               "port."),
    ifPresentField("txOptions", &Group::txOptions)
        .means("How transmitted packets are marked (priority, time to live)."),
    ifPresentField("cryptoPassword", &Group::cryptoPassword)
        .means("Hex text the group's AES-256 media key is derived from; every member uses the same. Empty: "
               "no encryption."),
    ifPresentField("alias", &Group::alias)
        .means("This node's alias, sent with its transmissions."),
    ifPresentField("txAudio", &Group::txAudio)
        .means("How an audio group encodes and sends speech; `{}` chooses the defaults of its keys (Opus at "
               "8 kbit/s). Absent: the group names no codec, and creating an audio group fails (-9); a group "
               "that only listens gives `{\"enabled\": false}`."),
    ifPresentField("presence", &Group::presence)
        .means("How a presence group announces this node."),
    ifPresentField("veskapoints", &Group::veskapoints)
        .means("Relay servers as a plain list; the engine makes a cluster of them with the policy's "
               "strategy. A group with both this and \"veskapointCluster\" is refused.")
        .writtenWhen(writesVeskapoints),
    ifPresentField("veskapointCluster", &Group::veskapointCluster)
        .means("Relay servers as a cluster with its own strategy. Written only when its list is not empty.")
        .writtenWhen(writesCluster),
    ifPresentField("audio", &Group::audio)
        .means("The group's microphone and speaker and their levels."),
    ifPresentField("timeline", &Group::timeline)
        .means("Whether the group keeps a timeline of its transmissions and talkers (needs the policy's "
               "\"timelines\" on)."),
    optionalField("blockAdvertising", &Group::blockAdvertising, false)
        .means("true: joining does not advertise the group through discovery."),
    ifPresentField("source", &Group::source)
        .means("Where the definition came from; carried, not interpreted."),
    optionalField("maxRxSecs", &Group::maxRxSecs, 0)
        .means("Longest reception, s; carried."),
    optionalField("enableMulticastFailover", &Group::enableMulticastFailover, false)
        .means("On joining, fail over to multicast multicastFailoverSecs later."),
    optionalField("multicastFailoverSecs", &Group::multicastFailoverSecs, 10)
        .means("Seconds after joining at which a group with enableMulticastFailover fails over to "
               "multicast."),
    ifPresentField("rtcpPresenceRx", &Group::rtcpPresenceRx)
        .means("Extra receive connection for RTCP presence, opened when the address is numeric and "
               "the application transport is off."),
    ifPresentField("presenceGroupAffinities", &Group::presenceGroupAffinities)
        .means("Ids of presence groups this group is associated with; carried."),
    optionalField("disablePacketEvents", &Group::disablePacketEvents, false)
        .means("No per-packet sent / send-failed / received events."),
    optionalField("rfc4733RtpPayloadId", &Group::rfc4733RtpPayloadId, 0)
        .means("RTP payload type of RFC 4733 events on an audio group; 0: none."),
    ifPresentField("inboundRtpPayloadTypeTranslations", &Group::inboundRtpPayloadTypeTranslations)
        .means("Payload types of received RTP to read as other payload types."),
    ifPresentField("priorityTranslation", &Group::priorityTranslation)
        .means("An extra connection whose talkers get a fixed priority."),
    ifPresentField("defaultAudioPriority", &Group::defaultAudioPriority)
        .means("Priorities used when a transmission or a talker gives none."),
    optionalField("stickyTidHangSecs", &Group::stickyTidHangSecs, 10)
        .means("Seconds after which a received transaction id no longer carries over to this node's next "
               "transmission."),
    ifPresentField("anonymousAlias", &Group::anonymousAlias)
        .means("Alias given to received talkers that send none (with inboundAliasGenerationPolicy 0)."),
    optionalField("lbCrypto", &Group::lbCrypto, false)
        .means("With a cryptoPassword, also a pool of initialisation vectors derived from it."),
    ifPresentField("appTransport", &Group::appTransport)
        .means("Send and receive through a transport the host registered (ondrixNetworkDeviceRegister) "
               "instead of UDP."),
    optionalField("allowLoopback", &Group::allowLoopback, false)
        .means("Process received packets carrying this group's own transmit SSRC."),
    ifPresentWithFlagField("rtpProfile", &Group::rtpProfile, &Group::rtpProfileSpecified)
        .means("The jitter-buffer profile of this group; absent: the policy's \"networking\"/\"rtpProfile\". "
               "Written only when the definition carried it.")
        .writtenWhen([](const Group& g) { return g.rtpProfileSpecified || g.isDocumenting(); }),
    ifPresentField("rangerPackets", &Group::rangerPackets)
        .means("Periodic ranging packets."),
    ifPresentField("txImpairment", &Group::txImpairment)
        .means("Loss and delay added to sent packets, for testing."),
    ifPresentField("rxImpairment", &Group::rxImpairment)
        .means("Loss and delay added to received packets, for testing."),
    ifPresentField("specializerAffinities", &Group::specializerAffinities)
        .means("Carried."),
    optionalField("securityLevel", &Group::securityLevel, 0u)
        .means("Handed to each relay link when the group registers its stream."),
    ifPresentField("ignoreSources", &Group::ignoreSources)
        .means("Talkers whose traffic the group drops whole, by node id or else alias: not heard, never in "
               "the talker list (onGroupRxSpeakersChanged), no reception events. Read at creation only. To "
               "silence a talker and still see it listed, give it an ondrixSetGroupRules rule with "
               "\"muted\"."),
    ifPresentField("languageCode", &Group::languageCode)
        .means("Carried."),
    ifPresentField("synVoice", &Group::synVoice)
        .means("Carried."),
    ifPresentField("rxCapture", &Group::rxCapture)
        .means("Capture of received packets to a file in the engine's data folder."),
    ifPresentField("txCapture", &Group::txCapture)
        .means("Capture of sent packets to a file in the engine's data folder."),
    optionalField("blobRtpPayloadType", &Group::blobRtpPayloadType, 66)
        .means("RTP payload type that marks a blob carried in RTP."),
    optionalField("inboundAliasGenerationPolicy", &Group::inboundAliasGenerationPolicy, iagpAnonymousAlias)
        .means("The alias of a received talker that sends none: 0 \"anonymousAlias\" (none while that is "
               "empty, the default: the talker is listed with an empty alias), 1 \"SSRC\" and the talker's "
               "SSRC in hex."),
    ifPresentField("gateIn", &Group::gateIn)
        .means("A voice gate on the group's microphone."),
    optionalField("ignoreAudioTraffic", &Group::ignoreAudioTraffic, false)
        .means("An audio group drops every received packet that is not a blob."),
    ifPresentField("_attached", &ConfigurationObjectBase::attached)
        .means("Any value the host attaches; carried with the group and written back when not null.")
        .writtenWhen([](const Group& g) { return !g.attached.is_null(); }));
// clang-format on

}  // namespace

// Gives the same values as a fresh record, so a documented group shows mode 0 (bomRaw) here and
// not an invented sample.
void GroupBridgeTargetOutputDetail::initForDocumenting() {
    resetToConstructed(*this);
}

// Leaves both priorities at 0, the value that means no default is set.
void GroupDefaultAudioPriority::initForDocumenting() {
    resetToConstructed(*this);
}

// Goes back to the initialisers in the header, which are not all zero: stickyTidHangSecs and
// multicastFailoverSecs return to 10, blobRtpPayloadType to 66. Because `attached` survives, a
// record reused for another group still holds the earlier host value until a new "_attached"
// replaces it.
void Group::clear() {
    resetToConstructed(*this);
}

// nlohmann/json finds this function and its siblings by argument-dependent lookup, so they must
// stay in the namespace of their record types. Moved elsewhere, they would no longer be found for
// nested members.
void from_json(const nlohmann::json& source, GroupBridgeTargetOutputDetail& record) {
    kBridgeOutputSchema.read(source, record);
}
void to_json(nlohmann::json& target, const GroupBridgeTargetOutputDetail& record) {
    kBridgeOutputSchema.write(target, record);
}

// The members are std::uint8_t, so a priority can only be held in the range 0 to 255.
void from_json(const nlohmann::json& source, GroupDefaultAudioPriority& record) {
    kDefaultPrioritySchema.read(source, record);
}
void to_json(nlohmann::json& target, const GroupDefaultAudioPriority& record) {
    kDefaultPrioritySchema.write(target, record);
}

// A missing "rx" or "tx" fails this record alone. The group lists "priorityTranslation" as an
// if-present field, so the keys after it are still read and the group is still accepted.
void from_json(const nlohmann::json& source, GroupPriorityTranslation& record) {
    kPriorityTranslationSchema.read(source, record);
}
void to_json(nlohmann::json& target, const GroupPriorityTranslation& record) {
    kPriorityTranslationSchema.write(target, record);
}

// An object holding only "enabled": true reads without failing and leaves `id` empty, which means
// the group stays on UDP.
void from_json(const nlohmann::json& source, GroupAppTransport& record) {
    kAppTransportSchema.read(source, record);
}
void to_json(nlohmann::json& target, const GroupAppTransport& record) {
    kAppTransportSchema.write(target, record);
}

// Absent keys take the schema's defaults one by one: {"recordAudio": false} gives a timeline that
// is enabled, limited to 30000 ms and without audio.
void from_json(const nlohmann::json& source, GroupTimeline& record) {
    kTimelineSchema.read(source, record);
}
void to_json(nlohmann::json& target, const GroupTimeline& record) {
    kTimelineSchema.write(target, record);
}

// What a failed read leaves behind follows from the schema's order. {"type": 1, "name": "Ops"} has
// no "id", so `type` stays 1 while `name` is still empty, although the text gives one. Without
// "type", which comes first, nothing is taken at all. Callers must therefore go by the result of
// deserialize and not by the members.
void from_json(const nlohmann::json& source, Group& record) {
    kGroupSchema.read(source, record);
}
// "rtpProfile" depends on rtpProfileSpecified and not on the profile's content. The engine core
// may have put the policy's profile into the member with the flag false. Writing that out would
// make it the group's own setting on the next read, and later policy changes would no longer reach
// the group.
void to_json(nlohmann::json& target, const Group& record) {
    kGroupSchema.write(target, record);
}

// Hands the catalogue the same schemas that read and write, so the described keys and defaults
// cannot drift from the real ones. The texts are written for hosts. Nested types without a schema
// in this unit, such as TxAudio and Presence, are not added here.
void describeGroupRecords(RecordCatalog& catalog) {
    kGroupSchema.describeTo(
        catalog, "Group",
        "A group definition. Only \"type\" and \"id\" are required. See docs/host-guide.md for a minimal group "
        "on multicast, on unicast and on a host transport.");
    kTimelineSchema.describeTo(catalog, "GroupTimeline", "The group's timeline (key \"timeline\").");
    kAppTransportSchema.describeTo(catalog, "GroupAppTransport", "The group's host transport (key \"appTransport\").");
    // Without "rx" or "tx" the group is still created; only this extra connection is left out.
    kPriorityTranslationSchema.describeTo(
        catalog, "GroupPriorityTranslation",
        "An extra receive and transmit connection whose talkers get a fixed priority, opened when \"rx\" "
        "holds a numeric address and the group uses UDP. Without \"rx\" or \"tx\" it stays unused.");
    kDefaultPrioritySchema.describeTo(catalog, "GroupDefaultAudioPriority",
                                      "Default priorities (key \"defaultAudioPriority\").");
    kBridgeOutputSchema.describeTo(catalog, "GroupBridgeTargetOutputDetail",
                                   "How bridged audio is sent (key \"bridgeTargetOutputDetail\").");
}

// Meant to be called after Group::deserialize has refused the same text. It does not look at the
// two keys itself, so for a complete definition it would still report one as missing. For
// {"type":1} it returns: 10 bytes, "type" (a number) or "id" (a text) is missing.
std::string describeGroupTextFault(std::string_view text) {
    std::string why = describeJsonParseFailure(text);
    // No parse failure means the text is valid JSON, and then only a required key can have made
    // the read fail, as other keys fail alone.
    if (why.empty()) {
        why = "\"type\" (a number) or \"id\" (a text) is missing";
    }
    // The size counts bytes, not characters: a UTF-8 letter such as é adds two.
    return std::to_string(text.size()) + " bytes, " + why;
}

}  // namespace ConfigurationObjects
