// Trellisware radio and voice-gateway documents as discovery reads them
// (Discovery::parseTrelliswareConfiguration, parseTrelliswareAssets):
// parsing, pairing, validation and the assets of valid channels.
//
// Input: bytes 0 and 1 the length of the radio document (big-endian, cut to
// what follows), then that document, then the voice-gateway document.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/TrelliswareConfiguration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::vector<std::uint8_t> first = input.bytes(input.u16());
    const std::string configuration(first.begin(), first.end());
    const std::string voiceGateway(input.restAsText());

    const auto parsed = Discovery::parseTrelliswareConfiguration(configuration, voiceGateway);
    std::vector<ConfigurationObjects::TalkgroupAsset> assets(1);
    const bool read = Discovery::parseTrelliswareAssets(assets, configuration, voiceGateway);
    FUZZ_CHECK(read == parsed.has_value(), "both readers agree");
    FUZZ_CHECK(read || assets.empty(), "a failure leaves no assets");
    if (!parsed) {
        return 0;
    }
    FUZZ_CHECK(parsed->voiceCodec == Discovery::kTrelliswareVoiceCodec, "the one codec");
    FUZZ_CHECK(!parsed->channels.empty(), "at least one channel");
    std::size_t valid = 0;
    for (const Discovery::TrelliswareChannel& channel : parsed->channels) {
        if (!channel.valid) {
            FUZZ_CHECK(channel.id.empty(), "no id without validity");
            continue;
        }
        FUZZ_CHECK(channel.ingressEnabled && channel.egressEnabled, "both endpoints enabled");
        FUZZ_CHECK(channel.ingressAddress == channel.egressAddress && !channel.ingressAddress.empty(), "one address");
        FUZZ_CHECK(channel.ingressPort == channel.egressPort && channel.ingressPort > 0, "one port");
        FUZZ_CHECK(channel.id.size() == 32, "an MD5 id");
        FUZZ_CHECK(assets.size() > valid && assets[valid].id == channel.id, "assets in channel order");
        FUZZ_CHECK(assets[valid].group.serialize(-1) != "{}", "the asset writes");
        ++valid;
    }
    FUZZ_CHECK(assets.size() == valid, "one asset per valid channel");
    return 0;
}
