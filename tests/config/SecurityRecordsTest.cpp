// Certificate-and-key, signature, FIPS and RIFF descriptor records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "RecordTestSupport.h"
#include "config/FipsCryptoSettings.h"
#include "config/RiffDescriptor.h"
#include "config/SecureSignature.h"
#include "config/SecurityCertificate.h"

namespace {

using ConfigurationObjects::CertificateDescriptor;
using ConfigurationObjects::FipsCryptoSettings;
using ConfigurationObjects::RiffDescriptor;
using ConfigurationObjects::SecureSignature;
using ConfigurationObjects::SecurityCertificate;
using nlohmann::json;

json written(const SecurityCertificate& record) {
    json value;
    to_json(value, record);
    return value;
}

TEST(SecurityCertificate, ReadsBothTextsOrEmpties) {
    struct Case {
        const char* text;
        const char* certificate;
        const char* key;
    };
    const Case cases[] = {
        {R"({"certificate":"@certstore://engine","key":"@file:///etc/k.pem"})", "@certstore://engine",
         "@file:///etc/k.pem"},
        {R"({"certificate":null})", "", ""},
        {R"({"certificate":5,"key":["k"]})", "", ""},
        {"{}", "", ""},
        {"\"text\"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SecurityCertificate record;
        record.certificate = "old";
        record.key = "old";
        ASSERT_TRUE(record.deserialize(c.text));
        EXPECT_EQ(record.certificate, c.certificate);
        EXPECT_EQ(record.key, c.key);
        EXPECT_EQ(written(record), json({{"certificate", c.certificate}, {"key", c.key}}));
    }

    SecurityCertificate kept;
    kept.key = "k";
    for (const auto& [name, text] : ConfigTesting::malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kept.deserialize(text.c_str()));
        EXPECT_EQ(kept.key, "k");
    }
    EXPECT_FALSE(kept.deserialize(nullptr));
}

TEST(SecureSignature, WritesBothKeysAndRoundTrips) {
    EXPECT_EQ(SecureSignature().serialize(-1), R"({"certificate":"","signature":""})");

    SecureSignature signature;
    signature.certificate = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    signature.signature = "3045022100AB";
    const std::string text = signature.serialize(-1);
    ConfigTesting::expectCanonicalJson(text);
    SecureSignature again;
    ASSERT_TRUE(again.deserialize(text.c_str()));
    EXPECT_EQ(again.certificate, signature.certificate);
    EXPECT_EQ(again.signature, "3045022100AB");

    ASSERT_TRUE(again.deserialize(R"({"signature":12})"));
    EXPECT_EQ(again.serialize(-1), R"({"certificate":"","signature":""})");
    for (const auto& [name, bad] : ConfigTesting::malformedTexts()) {
        SCOPED_TRACE(name);
        again.signature = "AA";
        EXPECT_FALSE(again.deserialize(bad.c_str()));
        EXPECT_EQ(again.signature, "AA");
    }
}

TEST(FipsCryptoSettings, ReadsOnlyValuesOfTheMembersKind) {
    struct Case {
        const char* text;
        bool enabled;
        const char* path;
        bool debug;
        const char* curves;
        const char* ciphers;
    };
    const Case cases[] = {
        {R"({"enabled":true,"path":"/usr/lib/ossl-modules","debug":true,"curves":"secp384r1",
             "ciphers":"TLS_AES_256_GCM_SHA384"})",
         true, "/usr/lib/ossl-modules", true, "secp384r1", "TLS_AES_256_GCM_SHA384"},
        {R"({"enabled":1})", false, "", false, "", ""},
        {R"({"enabled":"true","debug":0,"path":7,"curves":null,"ciphers":[]})", false, "", false, "", ""},
        {"{}", false, "", false, "", ""},
        {"[true]", false, "", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FipsCryptoSettings settings;  // a used record: nothing of it survives a read
        settings.enabled = true;
        settings.debug = true;
        settings.path = settings.curves = settings.ciphers = "old";
        ASSERT_TRUE(settings.deserialize(c.text));
        EXPECT_EQ(settings.enabled, c.enabled);
        EXPECT_EQ(settings.path, c.path);
        EXPECT_EQ(settings.debug, c.debug);
        EXPECT_EQ(settings.curves, c.curves);
        EXPECT_EQ(settings.ciphers, c.ciphers);
    }

    FipsCryptoSettings kept;
    kept.enabled = true;
    for (const auto& [name, bad] : ConfigTesting::malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(kept.deserialize(bad.c_str()));
        EXPECT_TRUE(kept.enabled);
    }
}

TEST(FipsCryptoSettings, DocumentingResetsWithoutTheFlag) {
    FipsCryptoSettings settings;
    settings.enabled = true;
    settings.ciphers = "x";
    settings.initForDocumenting();
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.ciphers, "");
    EXPECT_FALSE(settings.isDocumenting());
}

TEST(RiffDescriptor, MissingFileIsWrittenWithDefaults) {
    RiffDescriptor descriptor;
    descriptor.file = "/tmp/none.wav";
    const std::string text = descriptor.serialize(-1);
    ConfigTesting::expectCanonicalJson(text);
    const json expected = {
        {"file", "/tmp/none.wav"},
        {"verified", false},
        {"channels", 0},
        {"sampleCount", 0},
        {"meta", ""},
        {"certPem", ""},
        {"signature", ""},
        {"certDescriptor", json::parse(CertificateDescriptor().serialize(-1))},
    };
    EXPECT_EQ(json::parse(text), expected);
}

TEST(RiffDescriptor, FilledDescriptorIsCanonical) {
    RiffDescriptor descriptor;
    descriptor.file = "timelines/ü/event.wav";
    descriptor.verified = true;
    descriptor.channels = 2;
    descriptor.sampleCount = 96000;
    descriptor.meta = R"({"alias":"unit 7","ts":1700000000000})";
    descriptor.certPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    descriptor.certDescriptor.subject = "/CN=signer";
    descriptor.certDescriptor.version = 3;
    descriptor.signature = "ABCDEF";
    const std::string text = descriptor.serialize(-1);
    ConfigTesting::expectCanonicalJson(text);
    EXPECT_EQ(json::parse(text)["certDescriptor"]["subject"], "/CN=signer");
    EXPECT_EQ(json::parse(text)["meta"], descriptor.meta);

    descriptor.meta = "\xff";
    EXPECT_EQ(descriptor.serialize(-1), "{}");
}

}  // namespace
