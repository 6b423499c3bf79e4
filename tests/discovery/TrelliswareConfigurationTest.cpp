/*
 * Checks how a radio document and a voice gateway document, both JSON text, are combined into
 * talkgroup assets. The small builders below make the JSON, and the tests pass it to
 * parseTrelliswareConfiguration, which keeps invalid channels and marks them, or to
 * parseTrelliswareAssets, which returns the valid ones as groups. Two levels of failure are kept
 * apart throughout: a bad channel costs only itself and an error line, while a bad document makes
 * the call return false with no assets.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/TrelliswareConfiguration.h"
#include "foundation/RecordingLogger.h"
#include "support/PythonOracle.h"

namespace {

using ConfigurationObjects::TalkgroupAsset;
using nlohmann::json;

// Enable and port are taken as json rather than bool and int, so that cases can pass values of the
// wrong type, such as 1 for enable or "5000" for port.
json endpoint(const json& enable, const std::string& address, const json& port) {
    return {{"enable", enable}, {"address", address}, {"port", port}};
}

json gateway(const json& ingress, const json& egress) {
    return {{"ingress", ingress}, {"egress", egress}};
}

// The channels may be any JSON value, which lets the failure cases pass null, an object or a text
// where an array belongs.
json radio(const json& channels) {
    return {{"voice_codec", "GSM-AMR 5.9"}, {"voice_channels", channels}, {"name", "radio-7"}};
}

// The index is 1 for every channel built here, yet channels still get different endpoints, because
// pairing goes by position in the two arrays.
json channel(const std::string& name, const std::string& key) {
    return {{"name", name}, {"comsec_key", key}, {"index", 1}};
}

// Ids computed by python3's hashlib from name|comsec key|ingress|egress.
std::vector<std::string> pythonIds() {
    // Gives an independent check of the id: the upper-case hex MD5 of the four parts joined by
    // "|". The ports are not part of the key, so two channels differing only in port would share
    // an id.
    std::istringstream printed(testsupport::runPython(R"(
import hashlib
for key in (b'Alpha|K1|239.1.1.1|239.1.1.1', b'Bravo|K2|239.2.2.2|239.2.2.2'):
    print(hashlib.md5(key).hexdigest().upper())
)",
                                                      ""));
    std::vector<std::string> ids;
    // Reads one id per printed line; empty output leaves the list empty, which the caller must
    // allow for.
    for (std::string id; printed >> id;) {
        ids.push_back(id);
    }
    return ids;
}

TEST(TrelliswareConfiguration, PairsChannelsWithGatewayEndpoints) {
    const std::string configuration = radio(json::array({channel("Alpha", "K1"), channel("Bravo", "K2")})).dump();
    const std::string voiceGateway =
        json::array({gateway(endpoint(true, "239.1.1.1", 5000), endpoint(true, "239.1.1.1", 5000)),
                     gateway(endpoint(true, "239.2.2.2", 6000), endpoint(true, "239.2.2.2", 6000))})
            .dump();
    testsupport::RecordingLogger log;
    // Starts with five elements so that a size of two afterwards proves the parser replaces the
    // contents instead of appending.
    std::vector<TalkgroupAsset> assets(5);
    ASSERT_TRUE(Discovery::parseTrelliswareAssets(assets, configuration, voiceGateway));
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_TRUE(log.lines().empty());

    const std::vector<std::string> ids = pythonIds();
    // The ids are compared with Python's only when both were printed; otherwise the rest of the
    // test still runs.
    if (ids.size() == 2) {
        EXPECT_EQ(assets[0].id, ids[0]);
        EXPECT_EQ(assets[1].id, ids[1]);
    }
    // Checks the first group in its serialized form, the way a consumer of the JSON would see it.
    // The group carries the same id as its asset.
    const json group = json::parse(assets[0].group.serialize(-1));
    EXPECT_EQ(group["id"], assets[0].id);
    EXPECT_EQ(group["type"], 1);
    EXPECT_EQ(group["name"], "Alpha");
    EXPECT_EQ(group["source"], "com.veskalab.ondrix.koravel.trellisware");
    EXPECT_EQ(group["rx"], json::parse(R"({"address":"239.1.1.1","port":5000})"));
    // Ingress and egress have to match for a channel to be valid, so a group receives and sends on
    // one address and port.
    EXPECT_EQ(group["tx"], group["rx"]);
    EXPECT_EQ(group["txAudio"]["encoder"], 12);
    EXPECT_EQ(group["txAudio"]["framingMs"], 20);
    EXPECT_EQ(group["cryptoPassword"], "");
    EXPECT_EQ(assets[1].group.rx.port, 6000);

    // The same documents give the same ids; a radio document that is an array
    // of one configuration reads as that configuration.
    std::vector<TalkgroupAsset> again;
    ASSERT_TRUE(Discovery::parseTrelliswareAssets(again, "[" + configuration + "]", voiceGateway));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].id, assets[0].id);
    EXPECT_EQ(again[1].id, assets[1].id);
}

// An invalid channel does not fail the parse: it stays in the result with valid false and an empty
// id, and leaves exactly one error line.
TEST(TrelliswareConfiguration, ChannelValidation) {
    const json same = endpoint(true, "239.1.1.1", 5000);
    // Port 0 and the empty address are given on both sides, so ingress and egress agree and the
    // rejection must come from the top-level checks, not from the comparison. Enable must be a
    // JSON true, and port a JSON number: 5000.7 is cut to 5000 and then matches the other side.
    const struct {
        const char* what;
        std::string name;
        json gatewayElement;
        const char* line;  // null: the channel is valid
    } cases[] = {
        {"one address and port", "A", gateway(same, same), nullptr},
        {"a fractional port is truncated", "A", gateway(endpoint(true, "239.1.1.1", 5000.7), same), nullptr},
        {"ports differ", "A", gateway(same, endpoint(true, "239.1.1.1", 5002)),
         "internalParse ingress and egress ports do not match"},
        {"addresses differ", "A", gateway(same, endpoint(true, "239.1.1.2", 5000)),
         "internalParse ingress and egress addresses do not match"},
        {"ingress disabled", "A", gateway(endpoint(false, "239.1.1.1", 5000), same),
         "internalParse top-level checks for ingress and egress failed"},
        {"enable given as 1", "A", gateway(endpoint(1, "239.1.1.1", 5000), same),
         "internalParse top-level checks for ingress and egress failed"},
        {"port 0", "A", gateway(endpoint(true, "239.1.1.1", 0), endpoint(true, "239.1.1.1", 0)),
         "internalParse top-level checks for ingress and egress failed"},
        {"port as text", "A", gateway(same, endpoint(true, "239.1.1.1", "5000")),
         "internalParse top-level checks for ingress and egress failed"},
        {"empty address", "A", gateway(endpoint(true, "", 5000), endpoint(true, "", 5000)),
         "internalParse top-level checks for ingress and egress failed"},
        {"no egress", "A", json{{"ingress", same}}, "internalParse top-level checks for ingress and egress failed"},
        {"element not an object", "A", json(7), "internalParse top-level checks for ingress and egress failed"},
        {"empty name", "", gateway(same, same), "internalParse no channel name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RecordingLogger log;
        // Wraps one channel and one gateway element in arrays, so the element at position 0
        // decides the result of channel 0.
        const auto parsed = Discovery::parseTrelliswareConfiguration(radio(json::array({channel(c.name, "K")})).dump(),
                                                                     json::array({c.gatewayElement}).dump());
        ASSERT_TRUE(parsed);
        // Has to hold before channels[0] is taken below.
        ASSERT_EQ(parsed->channels.size(), 1u);
        EXPECT_EQ(parsed->voiceCodec, "GSM-AMR 5.9");
        const Discovery::TrelliswareChannel& result = parsed->channels[0];
        EXPECT_EQ(result.valid, c.line == nullptr);
        // The id doubles as a sign of validity: it is filled for a valid channel and empty for an
        // invalid one.
        EXPECT_EQ(result.id.empty(), c.line != nullptr);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(ILogger::kError, "TrelliswareParser", c.line));
        }
        EXPECT_EQ(log.lines().size(), c.line != nullptr ? 1u : 0u);
        // The comsec key never reaches a log line.
        EXPECT_FALSE(log.mentions("\"K\""));
    }
}

// A pairs with the single gateway element and B has none, so B fails the same checks as a channel
// with a broken element, while the call still succeeds.
TEST(TrelliswareConfiguration, ChannelsBeyondTheGatewayElementsStayOut) {
    const json same = endpoint(true, "239.1.1.1", 5000);
    testsupport::RecordingLogger log;
    std::vector<TalkgroupAsset> assets;
    ASSERT_TRUE(Discovery::parseTrelliswareAssets(assets,
                                                  radio(json::array({channel("A", "K1"), channel("B", "K2")})).dump(),
                                                  json::array({gateway(same, same)}).dump()));
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ(assets[0].group.name, "A");
    EXPECT_TRUE(
        log.has(ILogger::kError, "TrelliswareParser", "internalParse top-level checks for ingress and egress failed"));

    // A gateway document that is an object pairs nothing: success, no asset.
    EXPECT_TRUE(
        Discovery::parseTrelliswareAssets(assets, radio(json::array({channel("A", "K1")})).dump(), R"({"x": 1})"));
    // The vector still held channel A from the first call, so this also shows that a success
    // without assets clears old contents.
    EXPECT_TRUE(assets.empty());
}

// A radio naming 2000 channels: the first 1024 are read (and validated,
// each with its line), with a warning.
TEST(TrelliswareConfiguration, AtMost1024ChannelsAreTakenFromADocument) {
    json channels = json::array();
    json gateways = json::array();
    for (int i = 0; i < 2000; ++i) {
        channels.push_back(channel(std::string("C").append(std::to_string(i)), "K"));
        const json same = endpoint(true, "239.9." + std::to_string(i / 250) + "." + std::to_string(i % 250), 5000);
        gateways.push_back(gateway(same, same));
    }
    testsupport::RecordingLogger log;
    std::vector<TalkgroupAsset> assets;
    ASSERT_TRUE(Discovery::parseTrelliswareAssets(assets, radio(channels).dump(), gateways.dump()));
    // Counting starts at C0, so the 1024th and last channel taken is C1023. The surplus is cut off
    // with a warning and does not fail the document.
    ASSERT_EQ(assets.size(), 1024u);
    EXPECT_EQ(assets.back().group.name, "C1023");
    EXPECT_TRUE(log.has(ILogger::kWarning, "TrelliswareParser",
                        "trellisware document names 2000 voice channels: the first 1024 are taken"));
}

// Document-level failures: the call returns false, empties the vector and ends with one closing
// error line, whatever went wrong before it.
TEST(TrelliswareConfiguration, Failures) {
    const std::string oneChannel = radio(json::array({channel("A", "K")})).dump();
    const std::string oneGateway =
        json::array({gateway(endpoint(true, "239.1.1.1", 5000), endpoint(true, "239.1.1.1", 5000))}).dump();
    const char* const kNoElements = "internalParse No channels or voice gateway elements found";
    // The codec must match exactly, so a trailing blank is enough to fail. Missing, null or empty
    // channels get the "No channels" line, but channels of another type give the closing line
    // alone. A channel lacking its name field fails the whole document, whereas an empty name only
    // makes that channel invalid. An empty gateway object fails too, unlike the object with a
    // member in the test of unpaired channels, which succeeds with no asset.
    const struct {
        const char* what;
        std::string configuration;
        std::string voiceGateway;
        const char* reason;  // null: only the closing line
    } cases[] = {
        {"codec with a trailing blank",
         R"({"voice_codec": "GSM-AMR 5.9 ", "voice_channels": [{"name": "A", "comsec_key": "K"}]})", oneGateway,
         "internalParse Unsupported voice codec"},
        {"codec missing", R"({"voice_channels": [{"name": "A", "comsec_key": "K"}]})", oneGateway, nullptr},
        {"codec a number", R"({"voice_codec": 5.9, "voice_channels": [{"name": "A", "comsec_key": "K"}]})", oneGateway,
         nullptr},
        {"no channels", radio(json::array()).dump(), oneGateway, kNoElements},
        {"channels missing", R"({"voice_codec": "GSM-AMR 5.9"})", oneGateway, kNoElements},
        {"channels null", radio(nullptr).dump(), oneGateway, kNoElements},
        {"no gateway elements", oneChannel, "[]", kNoElements},
        {"gateway document an empty object", oneChannel, "{}", kNoElements},
        {"configuration not JSON", "{\"voice_codec\": ", oneGateway, nullptr},
        {"gateway not JSON", oneChannel, "[{]", nullptr},
        {"empty documents", "", "", nullptr},
        {"configuration an empty array", "[]", oneGateway, nullptr},
        {"channel without a name", radio(json::array({json{{"comsec_key", "K"}}})).dump(), oneGateway, nullptr},
        {"comsec key a number", radio(json::array({json{{"name", "A"}, {"comsec_key", 7}}})).dump(), oneGateway,
         nullptr},
        {"channels an object", radio(json{{"a", channel("A", "K")}}).dump(), oneGateway, nullptr},
        {"channels a text", radio("A").dump(), oneGateway, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RecordingLogger log;
        // One element is put in beforehand, since an empty vector could not show that a failure
        // clears it.
        std::vector<TalkgroupAsset> assets(1);
        EXPECT_FALSE(Discovery::parseTrelliswareAssets(assets, c.configuration, c.voiceGateway));
        EXPECT_TRUE(assets.empty());
        const auto lines = log.lines();
        // Two lines are expected when a row names its own reason, one otherwise. The assertion
        // also protects the accesses to the first and last line below.
        ASSERT_EQ(lines.size(), c.reason != nullptr ? 2u : 1u);
        if (c.reason != nullptr) {
            EXPECT_EQ(lines[0].message, c.reason);
        }
        EXPECT_EQ(lines.back().message, "internalParse some kind of exception");
        EXPECT_EQ(lines.back().level, ILogger::kError);
        EXPECT_EQ(lines.back().tag, "TrelliswareParser");
    }
}

}  // namespace
