// A Trellisware radio's voice channels, from the two documents its voice
// gateway serves: the radio configuration (voice codec and channels) and the
// gateway configuration (per channel, ingress and egress endpoints, element j
// for channel j). parseTrelliswareConfiguration pairs and validates them;
// parseTrelliswareAssets turns the valid channels into the assets the
// discovery manager reports. Pure: no tables, no I/O. Comsec keys never reach
// a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/TalkgroupAsset.h"

class RateLimitedLines;

namespace Discovery {

inline constexpr const char* kTrelliswareServiceType = "_cheetahs._tcp";
inline constexpr const char* kTrelliswareConfigurationPath = "/raw/tww/configuration";
inline constexpr const char* kTrelliswareVoiceGatewayPath = "/raw/voice_gateway/configuration";
inline constexpr const char* kTrelliswareGroupSource = "com.veskalab.ondrix.koravel.trellisware";
inline constexpr const char* kTrelliswareVoiceCodec = "GSM-AMR 5.9";

struct TrelliswareChannel {
    // Upper-case hex MD5 of name|comsecKey|ingressAddress|egressAddress; set
    // only on a valid channel.
    std::string id;
    std::string name;
    std::string comsecKey;
    std::int32_t encoder = 12;  // AMR-NB 5.9 kbit/s
    std::int32_t framingMs = 20;
    bool ingressEnabled = false;
    std::string ingressAddress;
    std::int32_t ingressPort = 0;
    bool egressEnabled = false;
    std::string egressAddress;
    std::int32_t egressPort = 0;
    // Both endpoints enabled, with one address and one port above 0.
    bool valid = false;
};

struct TrelliswareConfiguration {
    std::string voiceCodec;
    // One per element of "voice_channels", in order, valid or not; at most
    // kMaxTalkGroupsPerDocument (ReportedService.h), with the warning
    // "trellisware document names %zu voice channels: the first %zu are
    // taken".
    std::vector<TrelliswareChannel> channels;
};

// Reads the two documents (tag "TrelliswareParser"). The radio document (its
// first element when it is an array) must have "voice_codec" exactly
// kTrelliswareVoiceCodec and a "voice_channels" array whose elements carry
// text "name" and "comsec_key". Gateway element j gives channel j its
// "ingress" and "egress" {"enable": boolean, "address": text, "port": number}
// when it reads whole; otherwise channel j keeps no endpoints. Each channel
// failing validation logs its reason (error) and stays, not valid.
//
// nullopt on failure, after the line of its reason where there is one
// ("internalParse Unsupported voice codec", "internalParse No channels or
// voice gateway elements found") and then "internalParse some kind of
// exception" (error): a document that is not JSON, a missing or wrong
// "voice_codec", "name" or "comsec_key", or no channel or no gateway element.
std::optional<TrelliswareConfiguration> parseTrelliswareConfiguration(std::string_view configuration,
                                                                      std::string_view voiceGateway,
                                                                      RateLimitedLines* lines = nullptr);

// Fills `assets` with the asset of every valid channel, in order (true also
// when none is valid); false with `assets` empty when the documents do not
// parse. The caller logs its own line for a failure. The lines of both go
// through `lines` when given.
bool parseTrelliswareAssets(std::vector<ConfigurationObjects::TalkgroupAsset>& assets, std::string_view configuration,
                            std::string_view voiceGateway, RateLimitedLines* lines = nullptr);

// The asset of a valid channel: a group at its defaults made an audio group
// with id and node id the channel id, the channel's name, source
// kTrelliswareGroupSource, RX at the egress endpoint, TX at the ingress
// endpoint, AMR-NB 5.9 (encoder 12) in 20 ms frames. No crypto password: the
// comsec key only goes into the id.
ConfigurationObjects::TalkgroupAsset makeTrelliswareAsset(const TrelliswareChannel& channel);

}  // namespace Discovery
