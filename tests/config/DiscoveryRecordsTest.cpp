// What discovery finds: discovered platform services, discovered groups and
// talk-group assets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordTestSupport.h"
#include "config/OndrixDiscoveredGroup.h"
#include "config/PlatformDiscoveredService.h"
#include "config/TalkgroupAsset.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::asJsonArray;
using ConfigTesting::expectCanonicalJson;
using ConfigTesting::malformedTexts;

TEST(PlatformDiscoveredService, Reader) {
    struct Case {
        const char* text;
        std::string written;  // serialize(-1) after the read
    };
    // The text of a record with nothing set. Cases that expect it show that every seeded value was
    // reset, the nested address included.
    const std::string fresh =
        R"({"address":{"address":"","port":0},"configurationVersion":0,"id":"","name":"","type":"","uri":""})";
    // configurationVersion is an unsigned 32-bit number, so -1 comes back as 4294967295. The
    // mixed-case "HTTPS" in the uri is kept as given; the reader does not normalise it.
    const Case cases[] = {
        {"{}", fresh},
        {"null", fresh},
        {R"({"address":5})", fresh},
        {R"({"configurationVersion":-1})",
         R"({"address":{"address":"","port":0},"configurationVersion":4294967295,"id":"","name":"","type":"",)"
         R"("uri":""})"},
        {R"({"id":"uuid:1","type":"_vklkoravelcore._tcp","name":"SSDP Device",
            "address":{"address":"10.0.0.5","port":8443},"uri":"HTTPS://10.0.0.5/cfg","configurationVersion":3})",
         R"({"address":{"address":"10.0.0.5","port":8443},"configurationVersion":3,"id":"uuid:1",)"
         R"("name":"SSDP Device","type":"_vklkoravelcore._tcp","uri":"HTTPS://10.0.0.5/cfg"})"},
        // Wrong kinds keep the cleared values; a text version takes the default.
        {R"({"id":1,"type":null,"name":["n"],"address":{"port":"80"},"uri":{},"configurationVersion":"3"})", fresh},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PlatformDiscoveredService s;
        // Stale values in a text, in the nested address and in a number, so that a reset missing
        // in any of the three shows in the written text.
        s.id = "old";
        s.address.address = "old";
        s.configurationVersion = 9;
        ASSERT_TRUE(s.deserialize(c.text));
        const std::string written = s.serialize(-1);
        EXPECT_EQ(written, c.written);
        // The written texts are collected and checked together as one JSON array after the loop,
        // not one by one.
        texts.push_back(written);
    }
    expectCanonicalJson(asJsonArray(texts));

    PlatformDiscoveredService kept;
    kept.uri = "u";
    EXPECT_FALSE(kept.deserialize(nullptr));
    for (const auto& [name, text] : malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kept.deserialize(text.c_str()));
        EXPECT_EQ(kept.uri, "u");
    }
    // A lone c3 byte starts a two-byte UTF-8 character that never ends, so the record cannot be
    // written as JSON. serialize() then returns "{}" rather than throwing or giving partial text,
    // and a caller cannot tell this from an empty object.
    kept.name = "\xc3";
    EXPECT_EQ(kept.serialize(-1), "{}");
}

TEST(OndrixDiscoveredGroup, WrittenText) {
    OndrixDiscoveredGroup discovered;
    EXPECT_EQ(discovered.serialize(-1),
              R"({"id":"","rx":{"address":"","port":0},"tx":{"address":"","port":0},"type":0})");

    discovered.id = "{A1B2}";
    discovered.type = gtPresence;
    discovered.rx.address = "239.1.2.3";
    discovered.rx.port = 49152;
    // tx starts as a copy of rx and then gets its own port. The expected text has 49152 for rx and
    // -1 for tx, so the two do not share state, and a negative port is written unchanged.
    discovered.tx = discovered.rx;
    discovered.tx.port = -1;
    const std::string compact = discovered.serialize(-1);
    EXPECT_EQ(compact, R"({"id":"{A1B2}","rx":{"address":"239.1.2.3","port":49152},)"
                       R"("tx":{"address":"239.1.2.3","port":-1},"type":2})");
    expectCanonicalJson(compact);

    // Taken before clear(), so that the later comparison shows the copy keeps its strings when the
    // source is emptied.
    const OndrixDiscoveredGroup copy = discovered;
    discovered.clear();
    EXPECT_EQ(discovered.serialize(-1), OndrixDiscoveredGroup().serialize(-1));
    EXPECT_EQ(copy.serialize(-1), compact);

    // The byte ff cannot occur in UTF-8, so an id holding it makes the whole record come out as
    // "{}", not just that member.
    discovered.id = "\xff";
    EXPECT_EQ(discovered.serialize(-1), "{}");
}

TEST(TalkgroupAsset, CarriesAWholeGroup) {
    TalkgroupAsset asset;
    EXPECT_TRUE(asset.id.empty());
    // A new asset must hold a group equal to a newly constructed one; the comparison goes through
    // the written text, which covers the written members in one step.
    EXPECT_EQ(asset.group.serialize(-1), Group().serialize(-1));

    asset.id = "asset-1";
    ASSERT_TRUE(
        asset.group.deserialize(R"({"type":1,"id":"{g}","name":"Ops","rx":{"address":"239.0.0.1","port":7000}})"));
    // The copy has to be made before the move on the next line, because asset holds unspecified
    // contents afterwards. The loop therefore looks at the copy and the move target, never at
    // asset.
    TalkgroupAsset copy = asset;
    TalkgroupAsset moved = std::move(asset);
    for (const TalkgroupAsset* a : {&copy, &moved}) {
        EXPECT_EQ(a->id, "asset-1");
        EXPECT_EQ(a->group.type, gtAudio);
        EXPECT_EQ(a->group.name, "Ops");
        EXPECT_EQ(a->group.rx.port, 7000);
    }
}

}  // namespace
