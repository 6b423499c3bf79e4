// The streaming reader of event texts (EventEnvelope::read, and
// TimelineEvent::fromEnvelope over it), with which a rebuild reads every
// event file and WAVE "json" chunk, against the document reader
// (ConfigurationObjects::parseJsonText with the nesting of event texts,
// TimelineEvent::fromJson): the same verdict on every text; a reduction that
// holds exactly the members asked for, with the document's last values
// (containers as empty ones of their kind); and the same plain members of
// every event both accept.
//
// Input: the whole input is the text.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "config/JsonText.h"
#include "timeline/EventEnvelopeReader.h"
#include "timeline/TimelineEvent.h"

namespace {

constexpr std::string_view kMembers[] = {"id", "type", "started", "ended", "alias", "uri", "x"};

bool asked(const std::string& key) {
    for (const std::string_view member : kMembers) {
        if (key == member) {
            return true;
        }
    }
    return false;
}

// The reduction EventEnvelope::read promises, made from the document.
nlohmann::json reductionOf(const nlohmann::json& document) {
    if (!document.is_object()) {
        return nullptr;
    }
    const auto wrapper = document.find(std::string(EventEnvelope::kWrapperKey));
    if (wrapper == document.end()) {
        return nlohmann::json::object();
    }
    nlohmann::json event = nullptr;
    if (wrapper->is_object()) {
        event = nlohmann::json::object();
        for (const auto& [key, value] : wrapper->items()) {
            if (asked(key)) {
                event[key] = value.is_structured() ? nlohmann::json(value.type()) : value;
            }
        }
    }
    return {{std::string(EventEnvelope::kWrapperKey), event}};
}

template <typename T>
bool sameField(const TimelineEventField<T>& a, const TimelineEventField<T>& b) {
    return a.present == b.present && a.value == b.value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::string_view text = input.restAsText();

    nlohmann::json document;
    nlohmann::json reduced;
    const bool parsed = ConfigurationObjects::parseJsonText(text, document, EventEnvelope::kMaxEventNestingDepth);
    FUZZ_CHECK(EventEnvelope::read(text, kMembers, reduced) == parsed, "the stream's verdict is the document's");
    if (parsed) {
        FUZZ_CHECK(reduced == reductionOf(document), "the reduction holds the members asked for, as the document");
    }

    TimelineEvent built;
    TimelineEvent streamed;
    const bool accepted = built.fromJson(text);
    FUZZ_CHECK(streamed.fromEnvelope(text) == accepted, "an event text is accepted by both readers or neither");
    if (!accepted) {
        return 0;
    }
    FUZZ_CHECK(streamed.id == built.id && streamed.type == built.type && streamed.started == built.started &&
                   streamed.ended == built.ended && streamed.inProgress == built.inProgress &&
                   streamed.archived == built.archived && streamed.uri == built.uri,
               "both readers give the event's identity, times, flags and uri");
    FUZZ_CHECK(
        sameField(streamed.thisNodeId, built.thisNodeId) && sameField(streamed.direction, built.direction) &&
            sameField(streamed.groupId, built.groupId) && sameField(streamed.groupName, built.groupName) &&
            sameField(streamed.alias, built.alias) && sameField(streamed.nodeId, built.nodeId) &&
            sameField(streamed.rxTxFlags, built.rxTxFlags) && sameField(streamed.rxTxPriority, built.rxTxPriority) &&
            sameField(streamed.rxTxSubchannelTag, built.rxTxSubchannelTag) && sameField(streamed.txId, built.txId),
        "both readers give the event's talker details");
    FUZZ_CHECK(streamed.metadata() == nullptr && streamed.payloadType == TimelineEvent::kPayloadNone,
               "the streaming reader builds no document");
    return 0;
}
