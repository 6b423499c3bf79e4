// The node's identity record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "RecordTestSupport.h"
#include "config/Identity.h"

namespace {

using ConfigurationObjects::Identity;
using nlohmann::json;

Identity filledIdentity() {
    Identity identity;
    identity.nodeId = "{4a5b6c7d-1111-4222-8333-944455556666}";
    identity.userId = "user@example.org";
    identity.displayName = "Åsa \"Ops\" Lind ☎";
    identity.avatar = "data:image/png;base64,iVBORw0KGgo=";
    return identity;
}

TEST(Identity, WritesFourKeysInByteOrder) {
    EXPECT_EQ(Identity().serialize(-1), R"({"avatar":"","displayName":"","nodeId":"","userId":""})");
    const std::string text = filledIdentity().serialize(-1);
    ConfigTesting::expectCanonicalJson(text);
    EXPECT_EQ(text.find("\"avatar\""), 1u);

    Identity again;
    ASSERT_TRUE(again.deserialize(text.c_str()));
    EXPECT_EQ(again.serialize(-1), text);
    EXPECT_EQ(again.displayName, "Åsa \"Ops\" Lind ☎");

    // Indented text is the same document.
    EXPECT_EQ(json::parse(filledIdentity().serialize(2)), json::parse(text));
    EXPECT_NE(filledIdentity().serialize(2).find("\n  \"avatar\""), std::string::npos);
}

TEST(Identity, EveryReadStartsFromEmptyTexts) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"{}", R"({"avatar":"","displayName":"","nodeId":"","userId":""})"},
        {"[]", R"({"avatar":"","displayName":"","nodeId":"","userId":""})"},
        {R"({"nodeId":5,"userId":null,"displayName":["x"],"avatar":{}})",
         R"({"avatar":"","displayName":"","nodeId":"","userId":""})"},
        {R"({"nodeId":"n","NodeId":"N","userId":"u"})", R"({"avatar":"","displayName":"","nodeId":"n","userId":"u"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Identity identity = filledIdentity();
        ASSERT_TRUE(identity.deserialize(c.text));
        EXPECT_EQ(identity.serialize(-1), c.expected);
    }
}

TEST(Identity, RefusedTextsLeaveTheIdentityAsItWas) {
    Identity identity = filledIdentity();
    const std::string before = identity.serialize(-1);
    EXPECT_FALSE(identity.deserialize(nullptr));
    for (const auto& [name, text] : ConfigTesting::malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(identity.deserialize(text.c_str()));
        EXPECT_EQ(identity.serialize(-1), before);
    }
}

TEST(Identity, DocumentingChangesNothing) {
    Identity identity = filledIdentity();
    identity.initForDocumenting();
    EXPECT_FALSE(identity.isDocumenting());
    EXPECT_EQ(identity.serialize(-1), filledIdentity().serialize(-1));
}

TEST(Identity, ClearAndCopiesKeepTheBasePart) {
    Identity identity = filledIdentity();
    identity.attached = json::object({{"k", 1}});
    Identity copy = identity;
    EXPECT_EQ(copy.attached, identity.attached);
    identity.clear();
    EXPECT_EQ(identity.serialize(-1), Identity().serialize(-1));
    EXPECT_EQ(identity.attached, json::object({{"k", 1}}));
    EXPECT_EQ(copy.nodeId, filledIdentity().nodeId);
}

TEST(Identity, TextThatIsNotUtf8IsNotWritten) {
    Identity identity = filledIdentity();
    identity.avatar = std::string("\x89PNG\r\n\x1a\n", 8);  // raw bytes instead of text
    EXPECT_EQ(identity.serialize(-1), "{}");
}

}  // namespace
