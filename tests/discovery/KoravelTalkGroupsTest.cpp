/*
 * Feeds small JSON documents to parseKoravelTalkGroups and checks the assets it fills, its return
 * value and the lines it logs. Four outcomes are told apart: talk groups read, elements skipped
 * quietly with success, a long list cut at a cap with a warning, and a document refused with an
 * empty result. A RecordingLogger is created before the parse in the tests that look at log lines,
 * so what the parser writes can be inspected afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/KoravelTalkGroups.h"
#include "foundation/RecordingLogger.h"

namespace {

using ConfigurationObjects::TalkgroupAsset;
using Discovery::parseKoravelTalkGroups;

TEST(KoravelTalkGroups, EveryTalkGroupBecomesAnAssetOfTheDevice) {
    const std::string document = R"({
        "thingInfo": {"id": "D1", "model": "k9"},
        "talkGroups": [
            {"type": 1, "id": "{AAA}", "name": "Ops", "rx": {"address": "239.1.1.1", "port": 5000},
             "txAudio": {"encoder": 25, "framingMs": 60}},
            {"type": 2, "id": "{BBB}", "name": "Presence", "blockAdvertising": true}
        ]})";
    // Starts with three default assets, so the size of 2 checked below shows that the parser
    // replaces what the vector held and does not append to it.
    std::vector<TalkgroupAsset> assets(3);
    ASSERT_TRUE(parseKoravelTalkGroups(assets, document));
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets[0].id, "D1");
    EXPECT_EQ(assets[0].group.id, "{AAA}");
    EXPECT_EQ(assets[0].group.type, ConfigurationObjects::gtAudio);
    EXPECT_EQ(assets[0].group.rx.address, "239.1.1.1");
    EXPECT_EQ(assets[0].group.rx.port, 5000);
    // The number 25 in the document is read as the enum value ctOpus16000.
    EXPECT_EQ(assets[0].group.txAudio.encoder, ConfigurationObjects::ctOpus16000);
    EXPECT_EQ(assets[1].id, "D1");
    EXPECT_EQ(assets[1].group.id, "{BBB}");
    EXPECT_TRUE(assets[1].group.blockAdvertising);
    // Keys the element does not give keep the group's defaults.
    EXPECT_EQ(assets[1].group.timeline.maxAudioTimeMs, ConfigurationObjects::Group().timeline.maxAudioTimeMs);
}

// Success here does not mean that assets were found: five of the six cases end with none. An empty
// object for talkGroups succeeds, whereas an empty array is refused in the last test.
TEST(KoravelTalkGroups, SkipsWhatDoesNotReadAndSucceeds) {
    const struct {
        const char* what;
        const char* document;
        std::vector<std::string> groupIds;
    } cases[] = {
        {"no thingInfo", R"({"talkGroups": [{"type": 1, "id": "A"}]})", {}},
        {"thingInfo id not a text", R"({"thingInfo": {"id": 7}, "talkGroups": [{"type": 1, "id": "A"}]})", {}},
        {"elements without a type or id, or not objects",
         R"({"thingInfo": {"id": "D"}, "talkGroups": [{"id": "A"}, {"type": 1}, 5, null, {"type": 1, "id": "B"}]})",
         {"B"}},
        {"talkGroups an object", R"({"thingInfo": {"id": "D"}, "talkGroups": {"a": {"type": 1, "id": "A"}}})", {}},
        {"talkGroups an empty object", R"({"thingInfo": {"id": "D"}, "talkGroups": {}})", {}},
        {"talkGroups a text", R"({"thingInfo": {"id": "D"}, "talkGroups": "A"})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RecordingLogger log;
        std::vector<TalkgroupAsset> assets;
        ASSERT_TRUE(parseKoravelTalkGroups(assets, c.document));
        std::vector<std::string> ids;
        for (const TalkgroupAsset& asset : assets) {
            ids.push_back(asset.group.id);
        }
        EXPECT_EQ(ids, c.groupIds);
        // Skipping is quiet: elements that are passed over leave no log line, not even a warning.
        EXPECT_TRUE(log.lines().empty());
    }
}

// A device naming 2000 talk groups: the first 1024 become assets, with a
// warning; a document of exactly 1024 gives all of them quietly.
TEST(KoravelTalkGroups, AtMost1024TalkGroupsAreTakenFromADocument) {
    const struct {
        int groups;
        std::size_t assets;
        bool warns;
    } cases[] = {{1024, 1024, false}, {2000, 1024, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.groups);
        std::string groups;
        for (int i = 0; i < c.groups; ++i) {
            // The comma goes before each element but the first, which keeps the array valid JSON.
            // Ids count from 0, so the 1024th element is tg-1023.
            groups += (i == 0 ? "" : ",") + std::string(R"({"type": 1, "id": "tg-)") + std::to_string(i) + "\"}";
        }
        testsupport::RecordingLogger log;
        std::vector<TalkgroupAsset> assets;
        ASSERT_TRUE(parseKoravelTalkGroups(assets, R"({"thingInfo": {"id": "D"}, "talkGroups": [)" + groups + "]}"));
        ASSERT_EQ(assets.size(), c.assets);
        // The last asset kept is the same for both sizes, which shows that the cut drops the tail
        // of the list and keeps document order.
        EXPECT_EQ(assets.back().group.id, "tg-1023");
        EXPECT_EQ(log.has(ILogger::kWarning, "KoravelParser",
                          "koravel document names 2000 talk groups: the first 1024 are taken"),
                  c.warns);
        // Counting the lines as well shows that the warning comes once for the document, not once
        // for each dropped group.
        EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u);
    }
}

TEST(KoravelTalkGroups, RefusesDocumentsWithoutTalkGroups) {
    const struct {
        const char* what;
        std::string document;
        // Separates two kinds of refusal: text that cannot be parsed fails without a log line,
        // while valid JSON that yields no talk group list logs one error.
        bool logsNoElements;
    } cases[] = {
        {"empty", "", false},
        {"not JSON", "{\"talkGroups\": [", false},
        {"invalid UTF-8", "{\"talkGroups\": [{\"type\": 1, \"id\": \"\xff\"}]}", false},
        {"no talkGroups", R"({"thingInfo": {"id": "D"}})", true},
        {"talkGroups null", R"({"thingInfo": {"id": "D"}, "talkGroups": null})", true},
        {"talkGroups an empty array", R"({"thingInfo": {"id": "D"}, "talkGroups": []})", true},
        {"a document that is an array", R"([{"talkGroups": [{"type": 1, "id": "A"}]}])", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RecordingLogger log;
        // Two assets are there beforehand, so the empty vector below proves that a refusal also
        // clears old content.
        std::vector<TalkgroupAsset> assets(2);
        EXPECT_FALSE(parseKoravelTalkGroups(assets, c.document));
        EXPECT_TRUE(assets.empty());
        EXPECT_EQ(log.has(ILogger::kError, "KoravelParser", "no talk group elements found"), c.logsNoElements);
        EXPECT_EQ(log.lines().size(), c.logsNoElements ? 1u : 0u);
    }
}

}  // namespace
