// Entries of the policy's "externalCodecs": the free configuration value, its
// in-place reset and the writer that leaves an empty one out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RecordRoundTrip.h"
#include "config/ExternalModule.h"
#include "config/RecordFields.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::canonicalByPython;
using ConfigTesting::readRecord;
using ConfigTesting::writtenText;
using nlohmann::json;

TEST(ExternalModule, ReaderAndWriter) {
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"{}", R"({"file":"","name":""})"},
        {"5", R"({"file":"","name":""})"},
        {"\"codec\"", R"({"file":"","name":""})"},
        {"[{\"name\":\"x\"}]", R"({"file":"","name":""})"},
        {R"({"name":5,"file":null})", R"({"file":"","name":""})"},
        // Null, an empty object and an empty array are not written.
        {R"({"name":"x","file":"y","configuration":{}})", R"({"file":"y","name":"x"})"},
        {R"({"name":"x","file":"y","configuration":[]})", R"({"file":"y","name":"x"})"},
        {R"({"name":"x","file":"y","configuration":null})", R"({"file":"y","name":"x"})"},
        // Every other value is, whatever its kind.
        {R"({"configuration":false})", R"({"configuration":false,"file":"","name":""})"},
        {R"({"configuration":0})", R"({"configuration":0,"file":"","name":""})"},
        {R"({"configuration":""})", R"({"configuration":"","file":"","name":""})"},
        {R"({"configuration":[{}]})", R"({"configuration":[{}],"file":"","name":""})"},
        {R"({"configuration":{"b":{},"a":[1,2]}})", R"({"configuration":{"a":[1,2],"b":{}},"file":"","name":""})"},
        {R"({"configuration":-1.5e-7})", R"({"configuration":-1.5e-07,"file":"","name":""})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(writtenText(readRecord<ExternalModule>(c.text)), c.written) << c.text;
    }

    constexpr char kPopulated[] = R"({"name": "opus-x", "file": "/opt/codecs/libx\u00e9.so",
        "configuration": {"z": null, "bitrate": 24000, "mode": "voip", "list": [true, 0.5, "\u2713"]}})";
    const ExternalModule entry = readRecord<ExternalModule>(kPopulated);
    EXPECT_EQ(writtenText(entry), canonicalByPython(kPopulated));
    // The module receives its configuration as compact text.
    EXPECT_EQ(entry.configuration.dump(), R"({"bitrate":24000,"list":[true,0.5,"✓"],"mode":"voip","z":null})");
}

TEST(ExternalModule, ReaderEmptiesTheConfigurationInPlace) {
    struct Case {
        json previous;
        json afterReset;  // read from an object without the key
    };
    const Case cases[] = {
        {nullptr, nullptr},
        {json::object({{"a", 1}}), json::object()},
        {json::array({1, 2}), json::array()},
        {"text", ""},
        {42, 0},
        {-2.5, 0.0},
        {true, false},
    };
    for (const Case& c : cases) {
        ExternalModule used;
        used.name = "n";
        used.configuration = c.previous;
        const ExternalModule entry = readRecord(R"({"file":"f"})", used);
        EXPECT_EQ(entry.configuration, c.afterReset) << c.previous;
        EXPECT_EQ(entry.configuration.type(), c.afterReset.type()) << c.previous;
        EXPECT_EQ(entry.name, "");
        EXPECT_EQ(entry.file, "f");

        // A present key replaces the value whole, null included.
        EXPECT_EQ(readRecord(R"({"configuration":null})", used).configuration, nullptr);
        EXPECT_EQ(readRecord(R"({"configuration":[3]})", used).configuration, json::array({3}));
    }
}

TEST(ExternalModule, ListThroughThePolicyRoad) {
    // The policy reads "externalCodecs" element by element into new entries,
    // writes the list and reads its own text again.
    const json host = json::parse(R"({"externalCodecs":[{"name":"a","configuration":{}},
        {"name":"b","configuration":[]},{"name":"c","configuration":{"k":1}},7]})");
    std::vector<ExternalModule> list;
    ASSERT_TRUE(getIfPresent("externalCodecs", list, host));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].configuration, json::object());

    json written;
    putValue(written, list);
    EXPECT_EQ(written.dump(), R"([{"file":"","name":"a"},{"file":"","name":"b"},)"
                              R"({"configuration":{"k":1},"file":"","name":"c"},{"file":"","name":""}])");
    std::vector<ExternalModule> engineList;
    ASSERT_TRUE(getIfPresent("externalCodecs", engineList, json::object({{"externalCodecs", written}})));
    ASSERT_EQ(engineList.size(), 4u);
    // An empty object or array from the host reaches a module as the text null.
    EXPECT_EQ(engineList[0].configuration.dump(), "null");
    EXPECT_EQ(engineList[1].configuration.dump(), "null");
    EXPECT_EQ(engineList[2].configuration.dump(), R"({"k":1})");

    // Anything but an array leaves the list as it was.
    EXPECT_FALSE(getIfPresent("externalCodecs", engineList, json::parse(R"({"externalCodecs":{"name":"x"}})")));
    EXPECT_EQ(engineList.size(), 4u);
}

}  // namespace
