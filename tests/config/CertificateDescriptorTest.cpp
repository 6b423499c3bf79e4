// The description of one X.509 certificate and its name elements.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "RecordTestSupport.h"
#include "config/CertificateDescriptor.h"

namespace {

using ConfigurationObjects::CertificateDescriptor;
using ConfigurationObjects::CertificateSubjectElement;
using nlohmann::json;

CertificateSubjectElement element(const char* name, const char* value) {
    CertificateSubjectElement e;
    e.name = name;
    e.value = value;
    return e;
}

CertificateDescriptor filledCertificateDescriptor() {
    CertificateDescriptor d;
    d.subject = "/C=SE/O=Veskä Lab/CN=node-1";
    d.issuer = "/C=SE/CN=Root CA";
    d.selfSigned = false;
    d.version = 3;
    d.notBefore = "Jan  1 00:00:00 2024 GMT";
    d.notAfter = "Dec 31 23:59:59 2034 GMT";
    d.serial = "01:AF:33";
    d.fingerprint = "9F:86:D0:81:88:4C:7D:65:9A:2F:EA:A0:C5:5A:D0:15:A3:BF:4F:1B";
    d.subjectElements = {element("C", "SE"), element("O", "Veskä Lab"), element("CN", "node-1")};
    d.issuerElements = {element("C", "SE"), element("CN", "Root CA")};
    d.certificatePem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    d.publicKeyPem = "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n";
    return d;
}

TEST(CertificateDescriptor, RoundTripThroughCanonicalText) {
    const std::string text = filledCertificateDescriptor().serialize(-1);
    ConfigTesting::expectCanonicalJson(text);
    EXPECT_EQ(json::parse(text).size(), 12u);
    EXPECT_EQ(json::parse(text)["issuerElements"], json::parse(R"([{"name":"C","value":"SE"},
        {"name":"CN","value":"Root CA"}])"));

    CertificateDescriptor again;
    ASSERT_TRUE(again.deserialize(text.c_str()));
    EXPECT_EQ(again.serialize(-1), text);
    ASSERT_EQ(again.subjectElements.size(), 3u);
    EXPECT_EQ(again.subjectElements[1].value, "Veskä Lab");
}

TEST(CertificateDescriptor, DefaultsAndConversions) {
    const std::string empty =
        R"({"certificatePem":"","fingerprint":"","issuer":"","issuerElements":[],"notAfter":"","notBefore":"",)"
        R"("publicKeyPem":"","selfSigned":false,"serial":"","subject":"","subjectElements":[],"version":0})";
    EXPECT_EQ(CertificateDescriptor().serialize(-1), empty);

    struct Case {
        const char* text;
        json expected;  // the written keys that differ from an empty descriptor
    };
    const Case cases[] = {
        {"{}", json::object()},
        {"null", json::object()},
        {R"({"selfSigned":1,"version":true,"serial":5})", {{"version", 1}}},
        {R"({"selfSigned":true,"version":-2.9})", {{"selfSigned", true}, {"version", -2}}},
        {R"({"version":4294967299})", {{"version", 3}}},
        {R"({"subjectElements":[{"name":"CN"},7,{"value":["x"]}]})",
         {{"subjectElements", json::parse(R"([{"name":"CN","value":""},{"name":"","value":""},
                                              {"name":"","value":""}])")}}},
        {R"({"subjectElements":{"name":"CN"},"issuerElements":"x"})", json::object()},
        {R"({"Subject":"/CN=a","subject":"/CN=b","subject":"/CN=c"})", {{"subject", "/CN=c"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CertificateDescriptor d = filledCertificateDescriptor();
        ASSERT_TRUE(d.deserialize(c.text));
        json expected = json::parse(empty);
        expected.update(c.expected);
        EXPECT_EQ(json::parse(d.serialize(-1)), expected);
    }
}

TEST(CertificateDescriptor, RefusedTextsLeaveTheDescriptorAsItWas) {
    CertificateDescriptor d = filledCertificateDescriptor();
    const std::string before = d.serialize(-1);
    EXPECT_FALSE(d.deserialize(nullptr));
    for (const auto& [name, text] : ConfigTesting::malformedTexts()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(d.deserialize(text.c_str()));
        EXPECT_EQ(d.serialize(-1), before);
    }
}

TEST(CertificateDescriptor, SubjectThatIsNotUtf8IsNotWritten) {
    CertificateDescriptor d = filledCertificateDescriptor();
    d.subject = "/CN=\xe9t\xe9";  // Latin-1, as a badly encoded certificate may carry
    EXPECT_EQ(d.serialize(-1), "{}");
    d = filledCertificateDescriptor();
    d.issuerElements[0].value = "\x80";
    EXPECT_EQ(d.serialize(-1), "{}");
}

TEST(CertificateDescriptor, ClearKeepsTheBasePart) {
    CertificateDescriptor d = filledCertificateDescriptor();
    d.attached = json::array({1});
    d.documenting = true;
    d.clear();
    EXPECT_EQ(d.serialize(-1), CertificateDescriptor().serialize(-1));
    EXPECT_EQ(d.attached, json::array({1}));
    EXPECT_TRUE(d.isDocumenting());
}

}  // namespace
