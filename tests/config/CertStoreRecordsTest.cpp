// The certificate-store records: the store document and the descriptor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "RecordTestSupport.h"
#include "config/CertStoreRecords.h"
#include "config/RecordFields.h"

namespace {

using ConfigurationObjects::CertStore;
using ConfigurationObjects::CertStoreCertificate;
using ConfigurationObjects::CertStoreCertificateElement;
using ConfigurationObjects::CertStoreDescriptor;
using ConfigurationObjects::KvPair;
using nlohmann::json;

constexpr char kPem[] = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
constexpr char kKeyPem[] = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqG\n-----END PRIVATE KEY-----\n";

CertStoreDescriptor filledDescriptor() {
    CertStoreDescriptor d;
    d.id = "{6f1c2d3e-0000-4000-8000-00000000abcd}";
    d.fileName = "/var/lib/ondrix/store.ocs";
    d.version = 1;
    d.flags = -2;
    CertStoreCertificateElement& withPem = d.certificates.emplace_back();
    withPem.id = "rtsCA";
    withPem.tags = "ca, root";
    withPem.certificatePem = kPem;
    CertStoreCertificateElement& withKey = d.certificates.emplace_back();
    withKey.id = "node-é";
    withKey.hasPrivateKey = true;
    withKey.tags = "";
    KvPair& pair = d.kvp.emplace_back();
    pair.key = "created";
    pair.value = "2024-01-01";
    return d;
}

TEST(CertStoreDescriptor, RoundTripThroughCanonicalText) {
    const CertStoreDescriptor original = filledDescriptor();
    const std::string text = original.serialize(-1);
    ConfigTesting::expectCanonicalJson(text);
    EXPECT_EQ(json::parse(text)["certificates"][0].size(), 4u);
    EXPECT_FALSE(json::parse(text)["certificates"][1].contains("certificatePem"));

    CertStoreDescriptor again;
    again.certificates.emplace_back().id = "stale";
    ASSERT_TRUE(again.deserialize(text.c_str()));
    EXPECT_EQ(again.serialize(-1), text);
    ASSERT_EQ(again.certificates.size(), 2u);
    EXPECT_EQ(again.certificates[0].certificatePem, kPem);
    EXPECT_EQ(again.certificates[1].certificatePem, "");
    EXPECT_TRUE(again.certificates[1].hasPrivateKey);
    ASSERT_EQ(again.kvp.size(), 1u);
    EXPECT_EQ(again.kvp[0].value, "2024-01-01");
    EXPECT_EQ(again.flags, -2);
}

TEST(CertStoreDescriptor, WritesEveryKeyOfAnEmptyDescriptor) {
    EXPECT_EQ(CertStoreDescriptor().serialize(-1),
              R"({"certificates":[],"fileName":"","flags":0,"id":"","kvp":[],"version":0})");
    EXPECT_EQ(CertStoreCertificateElement().hasPrivateKey, false);
}

TEST(CertStoreDescriptor, MemberConversions) {
    struct Case {
        const char* text;
        const char* expected;  // the descriptor as written after the read
    };
    const Case cases[] = {
        {R"({"version":true,"flags":2.7})",
         R"({"certificates":[],"fileName":"","flags":2,"id":"","kvp":[],"version":1})"},
        {R"({"version":"3","flags":null,"id":5,"fileName":["f"]})",
         R"({"certificates":[],"fileName":"","flags":0,"id":"","kvp":[],"version":0})"},
        {R"({"certificates":[{"id":"a","hasPrivateKey":1},{"hasPrivateKey":"true"},{"hasPrivateKey":true}]})",
         R"({"certificates":[{"hasPrivateKey":false,"id":"a","tags":""},{"hasPrivateKey":false,"id":"","tags":""},)"
         R"({"hasPrivateKey":true,"id":"","tags":""}],"fileName":"","flags":0,"id":"","kvp":[],"version":0})"},
        {R"({"certificates":[7]})",
         R"({"certificates":[{"hasPrivateKey":false,"id":"","tags":""}],"fileName":"","flags":0,"id":"",)"
         R"("kvp":[],"version":0})"},
        {R"({"certificates":[{"certificatePem":""}],"kvp":[{"key":5,"value":"v"}]})",
         R"({"certificates":[{"hasPrivateKey":false,"id":"","tags":""}],"fileName":"","flags":0,"id":"",)"
         R"("kvp":[{"key":"","value":"v"}],"version":0})"},
        {R"({"kvp":null})", R"({"certificates":[],"fileName":"","flags":0,"id":"","kvp":[],"version":0})"},
        {R"({"kvp":{"key":"k"}})", R"({"certificates":[],"fileName":"","flags":0,"id":"","kvp":[],"version":0})"},
        {"[]", R"({"certificates":[],"fileName":"","flags":0,"id":"","kvp":[],"version":0})"},
        {"5", R"({"certificates":[],"fileName":"","flags":0,"id":"","kvp":[],"version":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CertStoreDescriptor d = filledDescriptor();  // a read leaves nothing of an earlier one
        ASSERT_TRUE(d.deserialize(c.text));
        EXPECT_EQ(d.serialize(-1), c.expected);
    }
}

TEST(CertStoreDescriptor, RefusedTextsLeaveTheDescriptorAsItWas) {
    CertStoreDescriptor d = filledDescriptor();
    d.attached = json::object({{"k", 1}});
    const std::string before = d.serialize(-1);
    EXPECT_FALSE(d.deserialize(nullptr));
    for (const auto& [name, text] : ConfigTesting::malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(d.deserialize(text.c_str()));
        EXPECT_EQ(d.serialize(-1), before);
    }
    EXPECT_EQ(d.attached, json::object({{"k", 1}}));
}

TEST(CertStoreDescriptor, TextThatIsNotUtf8IsNotWritten) {
    CertStoreDescriptor d;
    d.id = "bad\xc3";
    EXPECT_EQ(d.serialize(-1), "{}");
    d.id.clear();
    d.certificates.emplace_back().tags = "\xff";
    EXPECT_EQ(d.serialize(-1), "{}");
}

TEST(CertStoreDescriptor, ClearKeepsTheBasePart) {
    CertStoreDescriptor d = filledDescriptor();
    d.attached = "x";
    d.documenting = true;
    d.clear();
    EXPECT_EQ(d.serialize(-1), CertStoreDescriptor().serialize(-1));
    EXPECT_EQ(d.attached, "x");
    EXPECT_TRUE(d.isDocumenting());
}

// The document of a store file.

CertStore filledStore() {
    CertStore store;
    store.id = "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}";
    CertStoreCertificate& first = store.certificates.emplace_back();
    first.id = "engine";
    first.certificatePem = kPem;
    first.privateKeyPem = kKeyPem;
    first.tags = "a, b;c";
    CertStoreCertificate& second = store.certificates.emplace_back();
    second.id = "ca";
    second.certificatePem = kPem;
    KvPair& pair = store.kvp.emplace_back();
    pair.key = "owner";
    pair.value = "ops \"team\"";
    return store;
}

TEST(CertStore, DocumentRoundTripsWithEveryKeyWritten) {
    const CertStore original = filledStore();
    const std::string text = original.serialize(-1);
    ConfigTesting::expectCanonicalJson(text);
    const json value = json::parse(text);
    EXPECT_EQ(value.size(), 3u);
    EXPECT_EQ(value["certificates"][1],
              json({{"id", "ca"}, {"certificatePem", kPem}, {"privateKeyPem", ""}, {"tags", ""}}));

    CertStore again;
    ASSERT_TRUE(again.deserialize(text.c_str()));
    EXPECT_EQ(again.serialize(-1), text);
    EXPECT_EQ(again.certificates[0].privateKeyPem, kKeyPem);
    EXPECT_EQ(again.kvp[0].value, "ops \"team\"");

    EXPECT_EQ(CertStore().serialize(-1), R"({"certificates":[],"id":"","kvp":[]})");
}

TEST(CertStore, OptionalPartsOfTheDocument) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"{}", R"({"certificates":[],"id":"","kvp":[]})"},
        {"[]", R"({"certificates":[],"id":"","kvp":[]})"},
        {R"({"id":7,"extra":1})", R"({"certificates":[],"id":"","kvp":[]})"},
        {R"({"certificates":[{"id":"a","certificatePem":"p","privateKeyPem":3}]})",
         R"({"certificates":[{"certificatePem":"p","id":"a","privateKeyPem":"","tags":""}],"id":"","kvp":[]})"},
        {R"({"kvp":[{},5,{"key":"k","value":"v"}]})",
         R"({"certificates":[],"id":"","kvp":[{"key":"","value":""},{"key":"","value":""},{"key":"k","value":"v"}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CertStore store = filledStore();
        ASSERT_TRUE(store.deserialize(c.text));
        EXPECT_EQ(store.serialize(-1), c.expected);
    }
}

// A document with a list that does not read whole is refused, so a store
// never opens (and later saves) it without the part it could not read.
TEST(CertStore, UnreadableListRefusesTheDocument) {
    struct Case {
        const char* text;
        const char* expected;  // what the record holds after the refusal
    };
    const Case cases[] = {
        {R"({"id":"s","certificates":[{"id":"a","certificatePem":"p"},{"id":"b"}],"kvp":[{"key":"k"}]})",
         R"({"certificates":[],"id":"s","kvp":[{"key":"k","value":""}]})"},
        {R"({"id":"s","certificates":[{"certificatePem":"p"}]})", R"({"certificates":[],"id":"s","kvp":[]})"},
        {R"({"certificates":[{"id":5,"certificatePem":"p"}]})", R"({"certificates":[],"id":"","kvp":[]})"},
        {R"({"certificates":[{"id":"a","certificatePem":null}]})", R"({"certificates":[],"id":"","kvp":[]})"},
        {R"({"certificates":[7]})", R"({"certificates":[],"id":"","kvp":[]})"},
        {R"({"certificates":{"id":"a","certificatePem":"p"}})", R"({"certificates":[],"id":"","kvp":[]})"},
        {R"({"certificates":null})", R"({"certificates":[],"id":"","kvp":[]})"},
        {R"({"certificates":[{"id":"a","certificatePem":"p"}],"kvp":"none"})",
         R"({"certificates":[{"certificatePem":"p","id":"a","privateKeyPem":"","tags":""}],"id":"","kvp":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CertStore store = filledStore();
        EXPECT_FALSE(store.deserialize(c.text));
        EXPECT_EQ(store.serialize(-1), c.expected);
    }
}

TEST(CertStore, MalformedTextsLeaveTheDocumentAsItWas) {
    CertStore store = filledStore();
    const std::string before = store.serialize(-1);
    EXPECT_FALSE(store.deserialize(nullptr));
    for (const auto& [name, text] : ConfigTesting::malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(store.deserialize(text.c_str()));
        EXPECT_EQ(store.serialize(-1), before);
    }
}

TEST(CertStore, DocumentThatIsNotUtf8IsNotWritten) {
    CertStore store = filledStore();
    store.certificates[1].privateKeyPem = "\xc3(";
    EXPECT_EQ(store.serialize(-1), "{}");
}

TEST(CertStoreCertificate, RequiredKeysFailADirectRead) {
    CertStoreCertificate element;
    EXPECT_THROW(from_json(json::parse(R"({"id":"a"})"), element), ConfigurationObjects::RequiredKeyMissing);
    EXPECT_EQ(element.id, "a");  // read as far as the failure
    EXPECT_THROW(from_json(json::array(), element), ConfigurationObjects::RequiredKeyMissing);
    from_json(json::parse(R"({"id":"b","certificatePem":"p","tags":"t"})"), element);
    EXPECT_EQ(element.certificatePem, "p");
    EXPECT_EQ(element.tags, "t");
    EXPECT_EQ(element.privateKeyPem, "");
}

}  // namespace
