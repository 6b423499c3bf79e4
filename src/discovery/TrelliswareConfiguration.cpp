/*
 * Pairs the radio's channel list with the voice gateway's endpoint list by position, checks each
 * pair and turns the good ones into assets. Trouble with a document as a whole is thrown and
 * becomes nullopt at the public entry point, while trouble with one channel only leaves that
 * channel not valid. The order is fixed: channels are read, then given endpoints, then validated,
 * because validation reads the endpoints and computes the id that the asset is built from.
 */
#include "discovery/TrelliswareConfiguration.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "config/JsonText.h"
#include "config/RecordFields.h"
#include "crypto/Md5.h"
#include "discovery/AudioChannelAsset.h"
#include "discovery/ReportedService.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"

namespace Discovery {
namespace {

constexpr const char* kTag = "TrelliswareParser";

// A failure whose reason has been logged; the parse ends with the closing line.
struct ParseFailure {};

// Throws instead of returning a status, so the callers can go on as if the text had parsed.
nlohmann::json parseDocument(std::string_view text) {
    nlohmann::json document;
    if (!ConfigurationObjects::parseJsonText(text, document)) {
        throw ParseFailure{};
    }
    return document;
}

// Elements of an array, members of an object, 1 for another value, 0 for
// null or absent.
std::size_t elementCount(const nlohmann::json* value) {
    if (value == nullptr || value->is_null()) {
        return 0;
    }
    return value->is_array() || value->is_object() ? value->size() : 1;
}

// A non-object reads as having no members, so wrongly shaped input takes the same path as a
// missing field. The pointer aims into `object`; a member that is present but null gives a
// non-null pointer to a JSON null.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it != object.end() ? &*it : nullptr;
}

// Empty text passes here; an empty channel name is caught later by validate and costs only that
// channel, not the document. The reference is into `object`, so copy it before the document goes
// away.
const std::string& requiredText(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        throw ParseFailure{};
    }
    return value->get_ref<const std::string&>();
}

// Holds one direction while it is being read, so that a half-read endpoint never reaches a
// channel.
struct Endpoint {
    bool enabled = false;
    std::string address;
    std::int32_t port = 0;
};

// On false, `out` may already be partly filled, so the caller has to discard it.
bool readEndpoint(const nlohmann::json* object, Endpoint& out) {
    if (object == nullptr || !object->is_object()) {
        return false;
    }
    const nlohmann::json* enable = member(*object, "enable");
    const nlohmann::json* address = member(*object, "address");
    const nlohmann::json* port = member(*object, "port");
    // Types are not coerced: a port given as the text "5000" or an enable given as 1 makes the
    // endpoint unreadable.
    if (enable == nullptr || !enable->is_boolean() || address == nullptr || !address->is_string() || port == nullptr ||
        !port->is_number()) {
        return false;
    }
    out.enabled = enable->get<bool>();
    out.address = address->get_ref<const std::string&>();
    return ConfigurationObjects::FieldDetail::convert(*port, out.port);
}

// Gateway element `j` onto `channel`, only when it reads whole.
void pairWithGateway(const nlohmann::json& gateway, TrelliswareChannel& channel) {
    if (!gateway.is_object()) {
        return;
    }
    Endpoint ingress;
    Endpoint egress;
    // Both directions are read before anything is written. A good ingress beside a broken egress
    // leaves the channel with both disabled, and validate then rejects it.
    if (!readEndpoint(member(gateway, "ingress"), ingress) || !readEndpoint(member(gateway, "egress"), egress)) {
        return;
    }
    channel.ingressEnabled = ingress.enabled;
    channel.ingressAddress = std::move(ingress.address);
    channel.ingressPort = ingress.port;
    channel.egressEnabled = egress.enabled;
    channel.egressAddress = std::move(egress.address);
    channel.egressPort = egress.port;
}

// The first failing check wins, so a channel logs at most one line. Equality of addresses and
// ports is tested last, when both are known to be present and above 0.
void validate(TrelliswareChannel& channel, RateLimitedLines* lines) {
    if (channel.name.empty()) {
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "internalParse no channel name");
    } else if (channel.encoder == -1) {
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "internalParse bad vocoder");
    } else if (!channel.ingressEnabled || !channel.egressEnabled || channel.ingressAddress.empty() ||
               channel.egressAddress.empty() || channel.ingressPort <= 0 || channel.egressPort <= 0) {
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag,
                                  "internalParse top-level checks for ingress and egress failed");
    } else if (channel.ingressAddress != channel.egressAddress) {
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag,
                                  "internalParse ingress and egress addresses do not match");
    } else if (channel.ingressPort != channel.egressPort) {
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "internalParse ingress and egress ports do not match");
    } else {
        channel.valid = true;
        std::string key;
        key.append(channel.name).append("|").append(channel.comsecKey).append("|");
        key.append(channel.ingressAddress).append("|").append(channel.egressAddress);
        channel.id = md5(key.data(), key.size());
    }
}

TrelliswareConfiguration parse(std::string_view configuration, std::string_view voiceGateway, RateLimitedLines* lines) {
    nlohmann::json radio = parseDocument(configuration);
    if (radio.is_array()) {
        if (radio.empty()) {
            throw ParseFailure{};
        }
        // The first element lives inside the array that the assignment destroys, so it is moved
        // out to its own object first. Any further elements are dropped.
        nlohmann::json first = std::move(radio.front());
        radio = std::move(first);
    }
    TrelliswareConfiguration result;
    result.voiceCodec = requiredText(radio, "voice_codec");
    // Checked before the gateway text is parsed, so an unsupported codec is reported even when the
    // gateway document is broken.
    if (result.voiceCodec != kTrelliswareVoiceCodec) {
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "internalParse Unsupported voice codec");
        throw ParseFailure{};
    }
    // Points into `radio`, which therefore has to stay unchanged until the channel loop is done.
    const nlohmann::json* channels = member(radio, "voice_channels");
    const std::size_t channelCount = elementCount(channels);
    const nlohmann::json gateways = parseDocument(voiceGateway);
    const std::size_t gatewayCount = elementCount(&gateways);
    if (channelCount == 0 || gatewayCount == 0) {
        RateLimitedLines::writeTo(lines, ILogger::kError, kTag,
                                  "internalParse No channels or voice gateway elements found");
        throw ParseFailure{};
    }
    // An object or a plain value also counts as non-zero above, so the type still needs its own
    // test. The pointer cannot be null here, since null counts as 0.
    if (!channels->is_array()) {
        throw ParseFailure{};
    }
    if (channelCount > kMaxTalkGroupsPerDocument) {
        RateLimitedLines::writeTo(lines, ILogger::kWarning, kTag,
                                  "trellisware document names %zu voice channels: the first %zu are taken",
                                  channelCount, kMaxTalkGroupsPerDocument);
    }
    for (const nlohmann::json& element : *channels) {
        // Elements past the limit are not even looked at, so a malformed one there does no harm;
        // before the limit, one missing name or key fails the whole document.
        if (result.channels.size() == kMaxTalkGroupsPerDocument) {
            break;
        }
        TrelliswareChannel& channel = result.channels.emplace_back();
        channel.name = requiredText(element, "name");
        channel.comsecKey = requiredText(element, "comsec_key");
    }
    if (gateways.is_array()) {
        // With three channels and two gateway elements, channel 2 keeps its defaults and fails
        // validation. Surplus gateway elements are ignored. A gateway document that is not an
        // array pairs nothing, yet the parse still succeeds.
        for (std::size_t j = 0; j < result.channels.size() && j < gatewayCount; ++j) {
            pairWithGateway(gateways[j], result.channels[j]);
        }
    }
    for (TrelliswareChannel& channel : result.channels) {
        validate(channel, lines);
    }
    return result;
}

}  // namespace

std::optional<TrelliswareConfiguration> parseTrelliswareConfiguration(std::string_view configuration,
                                                                      std::string_view voiceGateway,
                                                                      RateLimitedLines* lines) {
    try {
        return parse(configuration, voiceGateway, lines);
    } catch (const ParseFailure&) {
    } catch (const std::exception&) {
    }
    RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "internalParse some kind of exception");
    return std::nullopt;
}

bool parseTrelliswareAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, std::string_view configuration,
                            std::string_view voiceGateway, RateLimitedLines* lines) {
    // Cleared first, so a failed parse cannot leave the caller with assets from an earlier call.
    assets.clear();
    const std::optional<TrelliswareConfiguration> parsed =
        parseTrelliswareConfiguration(configuration, voiceGateway, lines);
    if (!parsed) {
        return false;
    }
    try {
        for (const TrelliswareChannel& channel : parsed->channels) {
            if (channel.valid) {
                assets.push_back(makeTrelliswareAsset(channel));
            }
        }
    } catch (const std::exception&) {
        // Keeps the result all or nothing when building an asset throws midway.
        assets.clear();
        return false;
    }
    return true;
}

// The directions are seen from the gateway: its egress is what this side receives, its ingress
// what this side sends to. `valid` is not checked here; a channel that failed validation would
// give an asset with an empty id.
ConfigurationObjects::TalkgroupAsset makeTrelliswareAsset(const TrelliswareChannel& channel) {
    return makeAudioChannelAsset(
        channel.id, channel.name, kTrelliswareGroupSource,
        {channel.egressAddress, channel.egressPort, channel.ingressAddress, channel.ingressPort},
        static_cast<ConfigurationObjects::CodecType>(channel.encoder), channel.framingMs);
}

}  // namespace Discovery
