// The records the host hands over to create a bridge, record a file and query
// a timeline: readers, their defaults and their malformed inputs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "RecordTestSupport.h"
#include "config/Bridge.h"
#include "config/FileRecordingRequest.h"
#include "config/TimelineQueryParameters.h"

namespace {

using namespace ConfigurationObjects;
using ConfigTesting::malformedTexts;
using Texts = std::vector<std::string>;

TEST(Bridge, Reader) {
    struct Case {
        const char* text;
        const char* id;
        const char* name;
        Texts groups;
        bool enabled;
        bool active;
    };
    const Case cases[] = {
        {"{}", "", "", {}, true, true},
        {"7", "", "", {}, true, true},
        {R"({"id":"b1","name":"Ops","groups":["a","B"],"enabled":false,"active":false})",
         "b1",
         "Ops",
         {"a", "B"},
         false,
         false},
        // A list holding a non-text keeps the cleared (empty) list.
        {R"({"id":"b1","groups":["a",1]})", "b1", "", {}, true, true},
        {R"({"groups":{"a":"b"}})", "", "", {}, true, true},
        // Optional members take their defaults on a wrong kind.
        {R"({"id":5,"name":null,"enabled":0,"active":"false"})", "", "", {}, true, true},
        {R"({"groups":[]})", "", "", {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Bridge b;
        b.id = "old";
        b.groups = {"x", "y"};
        b.enabled = false;
        ASSERT_TRUE(b.deserialize(c.text));
        EXPECT_EQ(b.id, c.id);
        EXPECT_EQ(b.name, c.name);
        EXPECT_EQ(b.groups, c.groups);
        EXPECT_EQ(b.enabled, c.enabled);
        EXPECT_EQ(b.active, c.active);
    }

    Bridge kept;
    kept.groups = {"g"};
    EXPECT_FALSE(kept.deserialize(nullptr));
    for (const auto& [name, text] : malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kept.deserialize(text.c_str()));
        EXPECT_EQ(kept.groups, Texts{"g"});
    }

    Bridge copy;
    copy = kept;
    EXPECT_EQ(copy.groups, Texts{"g"});
    EXPECT_TRUE(copy.enabled && copy.active);
}

TEST(FileRecordingRequest, RequiredKeys) {
    struct Case {
        const char* text;
        bool ok;
        const char* id;
        const char* fileName;
        std::uint32_t maxMs;
    };
    const Case cases[] = {
        {R"({"id":"r","fileName":"/tmp/a.wav"})", true, "r", "/tmp/a.wav", 60000},
        {R"({"id":"r","fileName":"null","maxMs":2.5})", true, "r", "null", 2},
        {R"({"id":"r","fileName":"f","maxMs":-1})", true, "r", "f", 4294967295u},
        {R"({"id":"r","fileName":"f","maxMs":"100"})", true, "r", "f", 60000},
        // A failure keeps what was read before it; the rest is reset.
        {R"({"fileName":"f"})", false, "", "", 60000},
        {R"({"id":"r","fileName":7,"maxMs":5})", false, "r", "", 60000},
        {R"({"id":"r"})", false, "r", "", 60000},
        {R"({"id":null,"fileName":"f"})", false, "", "", 60000},
        {"{}", false, "", "", 60000},
        {"[]", false, "", "", 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FileRecordingRequest r;
        r.id = "old";
        r.fileName = "old";
        r.maxMs = 1;
        EXPECT_EQ(r.deserialize(c.text), c.ok);
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.fileName, c.fileName);
        EXPECT_EQ(r.maxMs, c.maxMs);
    }

    FileRecordingRequest sample;
    sample.initForDocumenting();
    EXPECT_FALSE(sample.isDocumenting());
    EXPECT_EQ(sample.id, "1-2-3-4-5-6-7-8-9");
    EXPECT_EQ(sample.fileName, "/tmp/test.wav");
    EXPECT_EQ(sample.maxMs, 10000u);
    EXPECT_FALSE(sample.deserialize(nullptr));
    for (const auto& [name, text] : malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(sample.deserialize(text.c_str()));
        EXPECT_EQ(sample.id, "1-2-3-4-5-6-7-8-9");
    }
}

TEST(TimelineQueryParameters, ReaderDefaults) {
    TimelineQueryParameters constructed;
    EXPECT_TRUE(constructed.mostRecentFirst);
    EXPECT_EQ(constructed.maxCount, 50);
    EXPECT_TRUE(constructed.onlyCommitted);

    TimelineQueryParameters q;
    q.onlyAlias = "old";
    q.sql = "old";
    ASSERT_TRUE(q.deserialize("{}"));
    EXPECT_EQ(q.maxCount, 50);
    EXPECT_FALSE(q.mostRecentFirst);
    EXPECT_EQ(q.startedOnOrAfter, 0u);
    EXPECT_EQ(q.endedOnOrBefore, 0u);
    EXPECT_EQ(q.onlyDirection, 0);
    EXPECT_EQ(q.onlyType, 0);
    EXPECT_TRUE(q.onlyCommitted);
    EXPECT_EQ(q.onlyAlias, "");
    EXPECT_EQ(q.onlyNodeId, "");
    EXPECT_EQ(q.onlyTxId, 0);
    EXPECT_EQ(q.sql, "");

    ASSERT_TRUE(q.deserialize(R"({"maxCount":"10","startedOnOrAfter":true,"endedOnOrBefore":18446744073709551615,
        "mostRecentFirst":true,"onlyDirection":2,"onlyType":1.5,"onlyCommitted":false,"onlyAlias":"Ann",
        "onlyNodeId":"{n}","onlyTxId":-1,"sql":"SELECT 1"})"));
    EXPECT_EQ(q.maxCount, 50);          // a text is not a number
    EXPECT_EQ(q.startedOnOrAfter, 0u);  // a 64-bit member takes no boolean
    EXPECT_EQ(q.endedOnOrBefore, 18446744073709551615u);
    EXPECT_TRUE(q.mostRecentFirst);
    EXPECT_EQ(q.onlyDirection, 2);
    EXPECT_EQ(q.onlyType, 1);
    EXPECT_FALSE(q.onlyCommitted);
    EXPECT_EQ(q.onlyAlias, "Ann");
    EXPECT_EQ(q.onlyNodeId, "{n}");
    EXPECT_EQ(q.onlyTxId, -1);
    EXPECT_EQ(q.sql, "SELECT 1");

    EXPECT_FALSE(q.deserialize(nullptr));
    for (const auto& [name, text] : malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(q.deserialize(text.c_str()));
        EXPECT_EQ(q.onlyAlias, "Ann");
    }

    q.clear();
    EXPECT_TRUE(q.mostRecentFirst);
    EXPECT_TRUE(q.onlyAlias.empty());
}

}  // namespace
