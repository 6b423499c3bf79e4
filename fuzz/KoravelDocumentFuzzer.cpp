// Koravel talk-group documents as discovery reads them
// (Discovery::parseKoravelTalkGroups).
//
// Input: the document text.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/KoravelTalkGroups.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    // Starts with one default entry, so the check after a failed parse shows that the parser
    // empties the list and not merely that it added nothing.
    std::vector<ConfigurationObjects::TalkgroupAsset> assets(1);
    const bool parsed = Discovery::parseKoravelTalkGroups(assets, input.restAsText());
    FUZZ_CHECK(parsed || assets.empty(), "a failure leaves no assets");
    for (const ConfigurationObjects::TalkgroupAsset& asset : assets) {
        // An asset's group has to survive writing and reading into a fresh record, but only its id
        // is compared afterwards.
        const std::string json = asset.group.serialize(-1);
        FUZZ_CHECK(json != "{}", "every asset's group writes");
        ConfigurationObjects::Group back;
        FUZZ_CHECK(back.deserialize(json.c_str()) && back.id == asset.group.id, "and reads back");
    }
    return 0;
}
