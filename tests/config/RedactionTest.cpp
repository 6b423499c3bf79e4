// Secrets replaced before configuration texts reach a log.
#include <gtest/gtest.h>

#include <string>

#include "RecordTestSupport.h"
#include "config/Redaction.h"

namespace {

using ConfigurationObjects::redactSecrets;

constexpr char kPkcs8[] = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n-----END PRIVATE KEY-----\n";
constexpr char kCertificate[] = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\n-----END CERTIFICATE-----\n";

// `text` as a JSON string literal (only its line breaks need escaping).
std::string quoted(const std::string& text) {
    std::string literal = "\"";
    for (const char c : text) {
        literal += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return literal + "\"";
}

TEST(Redaction, SecretKeysAtAnyDepth) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"key":"s3cr3t","certificate":"@certstore://engine"})",
         R"({"certificate":"@certstore://engine","key":"***"})"},
        {R"({"security":{"certificate":{"certificate":"c","key":"k"}},"timelines":{"security":{"key":"k2"}}})",
         R"({"security":{"certificate":{"certificate":"c","key":"***"}},"timelines":{"security":{"key":"***"}}})"},
        {R"({"veskapoints":[{"host":{"address":"vp1","port":443},"certificateKey":"ck"},{"certificateKey":"ck2"}]})",
         R"({"veskapoints":[{"certificateKey":"***","host":{"address":"vp1","port":443}},{"certificateKey":"***"}]})"},
        {R"([{"cryptoPassword":"0011AABB","id":"g1"},[[{"password":"p"}]]])",
         R"([{"cryptoPassword":"***","id":"g1"},[[{"password":"***"}]]])"},
        // Whatever the kind of a secret's value, none of it is kept.
        {R"({"password":1234,"key":{"nested":"v"},"cryptoPassword":["a"],"certificateKey":true})",
         R"({"certificateKey":"***","cryptoPassword":"***","key":"***","password":"***"})"},
        // A missing secret stays visible as missing.
        {R"({"key":"","password":null})", R"({"key":"","password":null})"},
        // Keys that only look alike are not secrets.
        {R"({"keys":["a"],"keyword":"k","passwordHint":"h","publicKey":"pk"})",
         R"({"keys":["a"],"keyword":"k","passwordHint":"h","publicKey":"pk"})"},
        {R"({"b":1,  "a":[true,null,2.5,"é"]})", R"({"a":[true,null,2.5,"é"],"b":1})"},
        {"7", "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(redactSecrets(c.input), c.expected);
    }
}

TEST(Redaction, DeepSecretWithinTheNestingLimit) {
    std::string input;
    std::string expected;
    for (int i = 0; i < 127; ++i) {
        input += R"({"a":)";
        expected += R"({"a":)";
    }
    input += R"({"password":"deep"})" + std::string(127, '}');
    expected += R"({"password":"***"})" + std::string(127, '}');
    EXPECT_EQ(redactSecrets(input), expected);
}

TEST(Redaction, PrivateKeyPemInAnyTextValue) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"certificate":)" + quoted(kPkcs8) + "}", R"({"certificate":"***"})"},
        {R"({"certificatePem":)" + quoted(kCertificate) + R"(,"privateKeyPem":)" + quoted(kPkcs8) + "}",
         R"({"certificatePem":)" + quoted(kCertificate) + R"(,"privateKeyPem":"***"})"},
        {R"({"list":["x",)" + quoted("-----BEGIN RSA PRIVATE KEY-----\nMIIE") + "]}", R"({"list":["x","***"]})"},
        {R"({"a":{"b":)" + quoted("prefix -----BEGIN ENCRYPTED PRIVATE KEY-----\nMII") + "}}", R"({"a":{"b":"***"}})"},
        {R"({"k":)" + quoted("-----BEGIN EC PRIVATE KEY-----\nMHc") + "}", R"({"k":"***"})"},
        {R"(")" + std::string("-----BEGIN OPENSSH PRIVATE KEY-----") + R"(")", R"("***")"},
        // A bundle of certificate and key is one text: all of it goes.
        {R"({"certificate":")" + std::string("-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----\\n") +
             R"(-----BEGIN PRIVATE KEY-----\nMIG\n-----END PRIVATE KEY-----\n"})",
         R"({"certificate":"***"})"},
        // Public material stays.
        {R"({"pub":)" + quoted("-----BEGIN PUBLIC KEY-----\nMFkw") + "}",
         R"({"pub":)" + quoted("-----BEGIN PUBLIC KEY-----\nMFkw") + "}"},
        {R"({"c":)" + quoted(kCertificate) + "}", R"({"c":)" + quoted(kCertificate) + "}"},
        {R"({"t":"-----BEGIN PRIVATE KEY"})", R"({"t":"-----BEGIN PRIVATE KEY"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(redactSecrets(c.input), c.expected);
    }
}

TEST(Redaction, UnparsableTextIsDescribedNeverQuoted) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", "<unparsable JSON text: 0 bytes, empty>"},
        {"truncated", R"({"password":"hunter2")", "<unparsable JSON text: 21 bytes, unexpected end of text>"},
        {"blank", "  ", "<unparsable JSON text: 2 bytes, unexpected end of text>"},
        // Offsets count from 0: the byte at which parsing stopped (the end of
        // the token that does not fit).
        {"comment", R"({"password":"hunter2"} // x)",
         "<unparsable JSON text: 27 bytes, syntax error at byte offset 23>"},
        {"invalid UTF-8", "{\"password\":\"hunter2\xff\"}",
         "<unparsable JSON text: 23 bytes, syntax error at byte offset 20>"},
        {"not JSON", "password=hunter2", "<unparsable JSON text: 16 bytes, syntax error at byte offset 0>"},
        {"missing colon", R"({"password" "hunter2"})",
         "<unparsable JSON text: 22 bytes, syntax error at byte offset 20>"},
        {"too deep", std::string(100000, '[') + "\"hunter2\"" + std::string(100000, ']'),
         "<unparsable JSON text: 200009 bytes, nesting deeper than 128 levels>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string result = redactSecrets(c.input);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(result.find("hunter2"), std::string::npos);
    }
    for (const auto& [name, text] : ConfigTesting::malformedTexts()) {
        SCOPED_TRACE(name);
        const std::string result = redactSecrets(text);
        EXPECT_EQ(result.rfind("<unparsable JSON text: " + std::to_string(text.size()) + " bytes, ", 0), 0u) << result;
        EXPECT_LT(result.size(), 80u);
    }
}

}  // namespace
