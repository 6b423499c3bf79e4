#include "config/Group.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using BridgeOutput = GroupBridgeTargetOutputDetail;
using DefaultPriority = GroupDefaultAudioPriority;
using PriorityTranslation = GroupPriorityTranslation;

bool writesCluster(const Group& group) {
    return group.isDocumenting() || !group.veskapointCluster.veskapoints.empty();
}
bool writesVeskapoints(const Group& group) {
    return group.isDocumenting() || (group.veskapointCluster.veskapoints.empty() && !group.veskapoints.empty());
}

// clang-format off
constexpr auto kBridgeOutputSchema = recordSchema<BridgeOutput>(
    ifPresentField("mode", &BridgeOutput::mode),
    ifPresentField("mixedStreamTxParams", &BridgeOutput::mixedStreamTxParams));

constexpr auto kDefaultPrioritySchema = recordSchema<DefaultPriority>(
    ifPresentField("tx", &DefaultPriority::tx),
    ifPresentField("rx", &DefaultPriority::rx));

constexpr auto kPriorityTranslationSchema = recordSchema<PriorityTranslation>(
    requiredField("rx", &PriorityTranslation::rx),
    requiredField("tx", &PriorityTranslation::tx),
    optionalField("priority", &PriorityTranslation::priority, 0));

constexpr auto kAppTransportSchema = recordSchema<GroupAppTransport>(
    optionalField("enabled", &GroupAppTransport::enabled, false),
    ifPresentField("id", &GroupAppTransport::id));

constexpr auto kTimelineSchema = recordSchema<GroupTimeline>(
    optionalField("enabled", &GroupTimeline::enabled, true),
    optionalField("maxAudioTimeMs", &GroupTimeline::maxAudioTimeMs, 30000),
    optionalField("recordAudio", &GroupTimeline::recordAudio, true));

// The reader's order: a missing "id" leaves "type" and
// "bridgeTargetOutputDetail" read and everything after it cleared.
constexpr auto kGroupSchema = recordSchema<Group>(
    requiredField("type", &Group::type),
    ifPresentField("bridgeTargetOutputDetail", &Group::bridgeTargetOutputDetail),
    requiredField("id", &Group::id),
    ifPresentField("name", &Group::name),
    ifPresentField("spokenName", &Group::spokenName),
    ifPresentField("interfaceName", &Group::interfaceName),
    ifPresentField("rx", &Group::rx),
    ifPresentField("tx", &Group::tx),
    ifPresentField("txOptions", &Group::txOptions),
    ifPresentField("cryptoPassword", &Group::cryptoPassword),
    ifPresentField("alias", &Group::alias),
    ifPresentField("txAudio", &Group::txAudio),
    ifPresentField("presence", &Group::presence),
    ifPresentField("veskapoints", &Group::veskapoints)
        .writtenWhen(writesVeskapoints),
    ifPresentField("veskapointCluster", &Group::veskapointCluster)
        .writtenWhen(writesCluster),
    ifPresentField("audio", &Group::audio),
    ifPresentField("timeline", &Group::timeline),
    optionalField("blockAdvertising", &Group::blockAdvertising, false),
    ifPresentField("source", &Group::source),
    optionalField("maxRxSecs", &Group::maxRxSecs, 0),
    optionalField("enableMulticastFailover", &Group::enableMulticastFailover, false),
    optionalField("multicastFailoverSecs", &Group::multicastFailoverSecs, 10),
    ifPresentField("rtcpPresenceRx", &Group::rtcpPresenceRx),
    ifPresentField("presenceGroupAffinities", &Group::presenceGroupAffinities),
    optionalField("disablePacketEvents", &Group::disablePacketEvents, false),
    optionalField("rfc4733RtpPayloadId", &Group::rfc4733RtpPayloadId, 0),
    ifPresentField("inboundRtpPayloadTypeTranslations", &Group::inboundRtpPayloadTypeTranslations),
    ifPresentField("priorityTranslation", &Group::priorityTranslation),
    ifPresentField("defaultAudioPriority", &Group::defaultAudioPriority),
    optionalField("stickyTidHangSecs", &Group::stickyTidHangSecs, 10),
    ifPresentField("anonymousAlias", &Group::anonymousAlias),
    optionalField("lbCrypto", &Group::lbCrypto, false),
    ifPresentField("appTransport", &Group::appTransport),
    optionalField("allowLoopback", &Group::allowLoopback, false),
    ifPresentWithFlagField("rtpProfile", &Group::rtpProfile, &Group::rtpProfileSpecified)
        .writtenWhen([](const Group& g) { return g.rtpProfileSpecified || g.isDocumenting(); }),
    ifPresentField("rangerPackets", &Group::rangerPackets),
    ifPresentField("txImpairment", &Group::txImpairment),
    ifPresentField("rxImpairment", &Group::rxImpairment),
    ifPresentField("specializerAffinities", &Group::specializerAffinities),
    optionalField("securityLevel", &Group::securityLevel, 0u),
    ifPresentField("ignoreSources", &Group::ignoreSources),
    ifPresentField("languageCode", &Group::languageCode),
    ifPresentField("synVoice", &Group::synVoice),
    ifPresentField("rxCapture", &Group::rxCapture),
    ifPresentField("txCapture", &Group::txCapture),
    optionalField("blobRtpPayloadType", &Group::blobRtpPayloadType, 66),
    optionalField("inboundAliasGenerationPolicy", &Group::inboundAliasGenerationPolicy, iagpAnonymousAlias),
    ifPresentField("gateIn", &Group::gateIn),
    optionalField("ignoreAudioTraffic", &Group::ignoreAudioTraffic, false),
    ifPresentField("_attached", &ConfigurationObjectBase::attached)
        .writtenWhen([](const Group& g) { return !g.attached.is_null(); }));
// clang-format on

}  // namespace

void GroupBridgeTargetOutputDetail::initForDocumenting() {
    resetToConstructed(*this);
}

void GroupDefaultAudioPriority::initForDocumenting() {
    resetToConstructed(*this);
}

void Group::clear() {
    resetToConstructed(*this);
}

void from_json(const nlohmann::json& source, GroupBridgeTargetOutputDetail& record) {
    kBridgeOutputSchema.read(source, record);
}
void to_json(nlohmann::json& target, const GroupBridgeTargetOutputDetail& record) {
    kBridgeOutputSchema.write(target, record);
}

void from_json(const nlohmann::json& source, GroupDefaultAudioPriority& record) {
    kDefaultPrioritySchema.read(source, record);
}
void to_json(nlohmann::json& target, const GroupDefaultAudioPriority& record) {
    kDefaultPrioritySchema.write(target, record);
}

void from_json(const nlohmann::json& source, GroupPriorityTranslation& record) {
    kPriorityTranslationSchema.read(source, record);
}
void to_json(nlohmann::json& target, const GroupPriorityTranslation& record) {
    kPriorityTranslationSchema.write(target, record);
}

void from_json(const nlohmann::json& source, GroupAppTransport& record) {
    kAppTransportSchema.read(source, record);
}
void to_json(nlohmann::json& target, const GroupAppTransport& record) {
    kAppTransportSchema.write(target, record);
}

void from_json(const nlohmann::json& source, GroupTimeline& record) {
    kTimelineSchema.read(source, record);
}
void to_json(nlohmann::json& target, const GroupTimeline& record) {
    kTimelineSchema.write(target, record);
}

void from_json(const nlohmann::json& source, Group& record) {
    kGroupSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Group& record) {
    kGroupSchema.write(target, record);
}

}  // namespace ConfigurationObjects
