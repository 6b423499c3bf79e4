// Certificate descriptors, descriptions and validity, checked against
// `openssl x509 -noout -subject -issuer -fingerprint -serial -dates`.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <map>
#include <string>

#include "crypto/CertificateDescription.h"
#include "crypto/Certificates.h"
#include "crypto/CryptoModule.h"
#include "crypto/TestPki.h"
#include "foundation/StringUtils.h"

namespace {

using ConfigurationObjects::CertificateDescriptor;
using cryptotest::mustRun;
using cryptotest::TestPki;

// The `key=value` lines of `openssl x509 -noout ...`; long values that the
// CLI wraps with a trailing '\' are joined.
std::map<std::string, std::string> opensslFields(const std::string& pemPath) {
    // The compat name option prints names in the slash form, such as /CN=a=b/O=x, which is the
    // form the descriptor uses. Without it the subject and issuer comparisons would fail on layout
    // alone.
    std::string output = mustRun("openssl x509 -in " + pemPath +
                                 " -noout -subject -issuer -fingerprint -sha1 -serial -dates -nameopt compat");
    // Wrapped values have to be joined before the split into lines; otherwise the continuation has
    // no '=' and its digits are dropped.
    output = Utils::replaceAll(output, "\\\n", "");
    std::map<std::string, std::string> fields;
    for (const std::string& line : Utils::split(output, "\n")) {
        // Only the first '=' separates key from value, so "subject=/CN=a=b" is stored under
        // "subject" as "/CN=a=b".
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            fields[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return fields;
}

// The CLI prints the serial as hex digits without separators ("01A2"), and
// "00" for zero.
std::string colonSerial(const std::string& hex) {
    // A serial made only of zeros becomes an empty string, matching the descriptor's form for
    // zero.
    if (hex.find_first_not_of('0') == std::string::npos) {
        return "";
    }
    std::string out;
    // Takes two digits per step: "01A2" gives "01" at 0 and ":A2" at 2, hence "01:A2".
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        out.append(i > 0 ? ":" : "").append(hex, i, 2);
    }
    return out;
}

class CertificateDescriptionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initCryptoModule(nullptr, nullptr); }
    void SetUp() override { ASSERT_TRUE(TestPki::get().ok()); }
    static const TestPki& pki() { return TestPki::get(); }

    static CertificateDescriptor describe(const std::string& pemPath) {
        X509* certificate = loadCertificateFromPem("@" + pemPath);
        CertificateDescriptor descriptor;
        // A non-fatal check is needed because this helper returns a value, and the ASSERT macros
        // work only in functions returning void.
        EXPECT_TRUE(getCertificateDescriptor(certificate, descriptor)) << pemPath;
        // The descriptor is used after the certificate is freed, so its fields must not point into
        // the certificate.
        freeCertificate(certificate);
        return descriptor;
    }

    // Self-signed EC certificate with the given subject and serial.
    static std::string makeCertificate(const std::string& name, const std::string& subject, const std::string& serial) {
        const std::string path = pki().path(name + ".pem");
        // The single quotes keep double quotes and backslashes in the subject away from the shell.
        // Using the same name twice overwrites the earlier file, so callers choose distinct names.
        mustRun("openssl req -x509 -key " + pki().path("client.key") + " -subj '" + subject + "' -set_serial " +
                serial + " -days 2 -out " + path);
        return path;
    }
};

TEST_F(CertificateDescriptionTest, FieldsMatchTheOpensslCli) {
    // expired.pem is an X.509 v1 certificate, the others are v3.
    for (const char* name : {"root.pem", "intermediate.pem", "client.pem", "server.pem", "expired.pem"}) {
        const std::string path = pki().path(name);
        const CertificateDescriptor d = describe(path);
        // The map is not const because operator[] inserts an empty string for an absent key. A
        // field the tool did not print then shows up as a mismatch.
        std::map<std::string, std::string> cli = opensslFields(path);
        EXPECT_EQ(d.subject, cli["subject"]) << name;
        EXPECT_EQ(d.issuer, cli["issuer"]) << name;
        EXPECT_EQ(d.fingerprint, cli["sha1 Fingerprint"]) << name;
        // A SHA-1 digest has 20 bytes: 40 hex digits and 19 colons make 59 characters.
        EXPECT_EQ(d.fingerprint.size(), 59u) << name;
        EXPECT_EQ(d.serial, colonSerial(cli["serial"])) << name;
        EXPECT_EQ(d.notBefore, cli["notBefore"]) << name;
        EXPECT_EQ(d.notAfter, cli["notAfter"]) << name;
        const std::string text = mustRun("openssl x509 -in " + path + " -noout -text");
        const std::size_t version = text.find("Version: ");
        ASSERT_NE(version, std::string::npos);
        // The label is 9 characters long, and stoi stops at the first character that is no digit,
        // so "3 (0x2)" gives 3.
        EXPECT_EQ(d.version, std::stoi(text.substr(version + 9))) << name;
        // The texts are compared whole, so the descriptor's PEM must match in line breaks too,
        // including the final one.
        EXPECT_EQ(d.certificatePem, mustRun("openssl x509 -in " + path)) << name;
        EXPECT_EQ(d.publicKeyPem, mustRun("openssl x509 -in " + path + " -noout -pubkey")) << name;
    }
}

TEST_F(CertificateDescriptionTest, SelfSignedAndNameElements) {
    const CertificateDescriptor root = describe(pki().path("root.pem"));
    EXPECT_TRUE(root.selfSigned);
    EXPECT_EQ(root.subject, root.issuer);

    const CertificateDescriptor client = describe(pki().path("client.pem"));
    EXPECT_FALSE(client.selfSigned);
    EXPECT_EQ(client.serial, "01:A2");
    ASSERT_EQ(client.subjectElements.size(), 3u);
    EXPECT_EQ(client.subjectElements[0].name, "CN");
    EXPECT_EQ(client.subjectElements[0].value, "client.ondrix.test");
    EXPECT_EQ(client.subjectElements[1].name, "O");
    EXPECT_EQ(client.subjectElements[2].name, "OU");
    EXPECT_EQ(client.subjectElements[2].value, "Tests");
    ASSERT_EQ(client.issuerElements.size(), 2u);
    EXPECT_EQ(client.issuerElements[0].value, "Ondrix Test Intermediate");

    // An element value keeps any further '='.
    const CertificateDescriptor equals = describe(makeCertificate("equals", "/CN=a=b/O=x", "5"));
    ASSERT_EQ(equals.subjectElements.size(), 2u);
    EXPECT_EQ(equals.subjectElements[0].name, "CN");
    EXPECT_EQ(equals.subjectElements[0].value, "a=b");
}

TEST_F(CertificateDescriptionTest, SerialsOfAnyLength) {
    struct Case {
        std::string serial;    // as given to openssl
        std::string expected;  // descriptor form
    } cases[] = {
        {"0", ""}, {"0x01A2", "01:A2"}, {"0x7F" + std::string(598, 'A'), ""},  // 300 bytes: filled in below
    };
    std::string longForm = "7F";
    for (int i = 0; i < 299; ++i) {
        longForm += ":AA";
    }
    cases[2].expected = longForm;
    int index = 0;
    for (const Case& c : cases) {
        const std::string path = makeCertificate("serial" + std::to_string(index++), "/CN=serial", c.serial);
        EXPECT_EQ(describe(path).serial, c.expected) << c.serial;
        // Compares with the tool as well as the table. For the 300-byte serial this also relies on
        // opensslFields joining the wrapped lines.
        EXPECT_EQ(describe(path).serial, colonSerial(opensslFields(path)["serial"])) << c.serial;
    }
}

TEST_F(CertificateDescriptionTest, DescriptionLines) {
    X509* certificate = loadCertificateFromPem(std::string("@").append(pki().path("root.pem")));
    const CertificateDescriptor d = describe(pki().path("root.pem"));
    // The expected text is assembled from the descriptor's fields, so this test covers labels,
    // order and brackets; FieldsMatchTheOpensslCli covers the values. The last line has no newline
    // after it.
    std::string expected = "subject..........: [";
    expected.append(d.subject).append("]\nissuer...........: [").append(d.issuer);
    expected.append("]\nselfSigned.......: [1]\nversion..........: [3]\nnotBefore........: [").append(d.notBefore);
    expected.append("]\nnotAfter.........: [").append(d.notAfter);
    expected.append("]\nserial...........: [01:00]\nfingerprint......: [").append(d.fingerprint).append("]");
    EXPECT_EQ(describeCertificate(certificate), expected);
    EXPECT_EQ(describeCertificatePem("@file://" + pki().path("root.pem")), expected);
    freeCertificate(certificate);

    // A name's quotes and backslashes are escaped in its line.
    const std::string quoted = makeCertificate("quoted", "/CN=say \"hi\" \\\\ bye", "1");
    EXPECT_EQ(describe(quoted).subject, "/CN=say \"hi\" \\ bye");
    const std::string lines = describeCertificatePem("@file://" + quoted);
    EXPECT_NE(lines.find("subject..........: [/CN=say \\\"hi\\\" \\\\ bye]\n"), std::string::npos) << lines;

    // Failures come back as text in place of a description, with one message for a null
    // certificate and another for input that holds no PEM.
    EXPECT_EQ(describeCertificate(nullptr), "null certificate");
    EXPECT_EQ(describeCertificatePem("no certificate here"), "PEM_read_bio_X509() failed");
    CertificateDescriptor untouched;
    EXPECT_FALSE(getCertificateDescriptor(nullptr, untouched));
}

TEST_F(CertificateDescriptionTest, Validity) {
    struct Case {
        const char* file;
        int expected;
    } cases[] = {
        {"client.pem", kCertificateValid},
        {"expired.pem", kCertificateExpired},
        {"future.pem", kCertificateNotYetValid},
    };
    for (const Case& c : cases) {
        X509* certificate = loadCertificateFromPem(std::string("@").append(pki().path(c.file)));
        // Stops at a file that did not load, so that the validity result below is about a real
        // certificate.
        ASSERT_NE(certificate, nullptr) << c.file;
        EXPECT_EQ(checkCertificateValidity(certificate), c.expected) << c.file;
        freeCertificate(certificate);
    }
}

}  // namespace
