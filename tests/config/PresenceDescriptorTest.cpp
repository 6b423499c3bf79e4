// Presence records: Presence, PresenceDescriptor and its parts (group items,
// Location, Connectivity, Power) with the writers that write null.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "RecordRoundTrip.h"
#include "config/PresenceDescriptor.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::canonicalByPython;
using ConfigTesting::readRecord;
using ConfigTesting::writtenText;
using nlohmann::json;

constexpr char kDefaultDescriptor[] = R"({"ts":0,"nextUpdate":0,
    "identity":{"nodeId":"","userId":"","displayName":"","avatar":""},"comment":"","disposition":0,
    "groupAliases":[],"location":null,"custom":"","announceOnReceive":false,"connectivity":null,"power":null})";

constexpr char kPopulatedDescriptor[] = R"({"self":true,"ts":4294967295,"nextUpdate":1700000030,
    "identity":{"nodeId":"{00112233-4455-6677-8899-aabbccddeeff}","userId":"u@example.org",
                "displayName":"\u00c5sa \u260e","avatar":"data:,x"},
    "comment":"on shift","disposition":7,
    "groupAliases":[{"groupId":"{g1}","alias":"ALPHA","status":3},{"groupId":"{g2}","alias":"","status":65535}],
    "location":{"ts":1700000000,"latitude":-33.5,"longitude":151.25,"altitude":12.5,"direction":270.0,"speed":0.0},
    "custom":"{\"k\":[1,2]}","announceOnReceive":true,"connectivity":{"type":2,"strength":-70,"rating":4},
    "power":{"source":1,"state":2,"level":80}})";

PresenceDescriptor descriptorFrom(const char* text) {
    PresenceDescriptor descriptor;
    EXPECT_TRUE(descriptor.deserialize(text)) << text;
    return descriptor;
}

TEST(PresenceDescriptor, DefaultAndPopulatedTexts) {
    const std::string expectedDefault = canonicalByPython(kDefaultDescriptor);
    EXPECT_EQ(PresenceDescriptor().serialize(-1), expectedDefault);
    for (const char* text : {"{}", "[]", "0", R"({"self":false})"}) {
        SCOPED_TRACE(text);
        PresenceDescriptor descriptor = descriptorFrom(kPopulatedDescriptor);
        ASSERT_TRUE(descriptor.deserialize(text));
        EXPECT_EQ(descriptor.serialize(-1), expectedDefault);
    }

    const std::string text = descriptorFrom(kPopulatedDescriptor).serialize(-1);
    EXPECT_EQ(text, canonicalByPython(kPopulatedDescriptor));
    EXPECT_EQ(descriptorFrom(text.c_str()).serialize(-1), text);
}

TEST(PresenceDescriptor, DocumentingSample) {
    PresenceDescriptor sample = descriptorFrom(kPopulatedDescriptor);
    sample.initForDocumenting();
    EXPECT_FALSE(sample.isDocumenting());
    EXPECT_EQ(sample.serialize(-1), canonicalByPython(R"({"self":true,"ts":123,"nextUpdate":0,
        "identity":{"nodeId":"","userId":"","displayName":"","avatar":""},"comment":"This is a comment",
        "disposition":123,"groupAliases":[{"groupId":"{123-456}","alias":"MYALIAS","status":0}],
        "location":{"ts":123456,"latitude":123.456,"longitude":456.789,"altitude":123.0,"direction":1.0,
                    "speed":1234.0},
        "custom":"{}","announceOnReceive":true,"connectivity":{"type":1,"strength":2,"rating":3},"power":null})"));
}

TEST(PresenceDescriptor, NestedReadsAndNullWriters) {
    struct Case {
        const char* text;
        const char* pointer;
        json expected;
    };
    const Case cases[] = {
        // A latitude without a longitude: read so far, then not written.
        {R"({"location":{"latitude":1.5}})", "/location", nullptr},
        {R"({"location":{"latitude":0,"longitude":0}})", "/location",
         json::parse(R"({"latitude":0.0,"longitude":0.0})")},
        {R"({"location":{"latitude":true,"longitude":2}})", "/location", nullptr},
        {R"({"location":{"latitude":1,"longitude":2,"ts":-1,"altitude":-999.999,"speed":"3"}})", "/location",
         json::parse(R"({"latitude":1.0,"longitude":2.0,"ts":4294967295})")},
        {R"({"location":5})", "/location", nullptr},
        {R"({"connectivity":{"strength":5,"rating":1}})", "/connectivity", nullptr},
        {R"({"connectivity":{"type":-1}})", "/connectivity", json::parse(R"({"type":-1,"strength":0,"rating":0})")},
        {R"({"power":{"source":1,"state":1,"level":0}})", "/power", nullptr},
        {R"({"power":{"source":1,"state":1,"level":true}})", "/power",
         json::parse(R"({"source":1,"state":1,"level":1})")},
        {R"({"groupAliases":[{"groupId":"g","status":65537}]})", "/groupAliases",
         json::parse(R"([{"groupId":"g","alias":"","status":1}])")},
        {R"({"groupAliases":[{"groupId":"g"},{"alias":7,"status":"1"},3]})", "/groupAliases",
         json::parse(R"([{"groupId":"g","alias":"","status":0},{"groupId":"","alias":"","status":0},
                         {"groupId":"","alias":"","status":0}])")},
        {R"({"identity":"me"})", "/identity", json::parse(R"({"nodeId":"","userId":"","displayName":"","avatar":""})")},
        {R"({"self":1,"ts":-1,"disposition":true})", "/ts", 4294967295u},
        {R"({"self":1,"ts":-1,"disposition":true})", "/disposition", 1},
    };
    for (const Case& c : cases) {
        const json written = json::parse(descriptorFrom(c.text).serialize(-1));
        EXPECT_EQ(written.at(json::json_pointer(c.pointer)), c.expected) << c.text;
    }

    EXPECT_FALSE(descriptorFrom(R"({"self":1})").self);
    EXPECT_EQ(json::parse(descriptorFrom(R"({"self":true})").serialize(-1)).at("self"), true);

    const PresenceDescriptor halfLocation = descriptorFrom(R"({"location":{"latitude":1.5},"custom":"c"})");
    EXPECT_EQ(halfLocation.location.latitude, 1.5);
    EXPECT_EQ(halfLocation.location.longitude, Location::kMissing);
    EXPECT_EQ(halfLocation.custom, "c");
}

TEST(PresenceDescriptor, RefusedTextsLeaveTheDescriptorAsItWas) {
    PresenceDescriptor descriptor = descriptorFrom(kPopulatedDescriptor);
    const std::string before = descriptor.serialize(-1);
    EXPECT_FALSE(descriptor.deserialize(nullptr));
    for (const auto& [name, text] : ConfigTesting::malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(descriptor.deserialize(text.c_str()));
        EXPECT_EQ(descriptor.serialize(-1), before);
    }
    descriptor.comment = "\xc3";
    EXPECT_EQ(descriptor.serialize(-1), "{}");

    descriptor.attached = 5;
    descriptor.clear();
    EXPECT_EQ(descriptor.serialize(-1), PresenceDescriptor().serialize(-1));
    EXPECT_EQ(descriptor.attached, 5);
}

TEST(Presence, FormatReaderDefaultIsOne) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"{}", R"({"format":1,"intervalSecs":30,"listenOnly":false,"minIntervalSecs":5,"reduceImmediacy":false})"},
        {R"({"format":true,"intervalSecs":"60"})",
         R"({"format":1,"intervalSecs":30,"listenOnly":false,"minIntervalSecs":5,"reduceImmediacy":false})"},
        {R"({"format":0,"intervalSecs":60,"listenOnly":true,"minIntervalSecs":1,"reduceImmediacy":true})",
         R"({"format":0,"intervalSecs":60,"listenOnly":true,"minIntervalSecs":1,"reduceImmediacy":true})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writtenText(readRecord<Presence>(c.text)), canonicalByPython(c.written)) << c.text;
    }
    EXPECT_EQ(writtenText(Presence()),
              R"({"format":0,"intervalSecs":30,"listenOnly":false,"minIntervalSecs":5,"reduceImmediacy":false})");
}

TEST(PresenceParts, DocumentingSamples) {
    Presence presence;
    PresenceDescriptorGroupItem item;
    Location location;
    Connectivity connectivity;
    Power power;
    presence.initForDocumenting();
    item.initForDocumenting();
    location.initForDocumenting();
    connectivity.initForDocumenting();
    power.initForDocumenting();
    EXPECT_TRUE(presence.isDocumenting());
    EXPECT_FALSE(item.isDocumenting() || location.isDocumenting() || connectivity.isDocumenting() ||
                 power.isDocumenting());
    EXPECT_EQ(writtenText(item), R"({"alias":"MYALIAS","groupId":"{123-456}","status":0})");
    EXPECT_EQ(writtenText(power), "null");
}

}  // namespace
