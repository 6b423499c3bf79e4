// PEM texts read as text: private keys found wherever they are, and
// certificate texts cut down to their whole certificate blocks.
#include <gtest/gtest.h>

#include <string>

#include "config/PemText.h"

namespace {

using ConfigurationObjects::holdsPemPrivateKey;
using ConfigurationObjects::pemCertificatesOnly;

const std::string kCert = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmg\nAwIBAgIUa2\n-----END CERTIFICATE-----\n";
const std::string kCa = "-----BEGIN CERTIFICATE-----\nMIIBcaCaCa\n-----END CERTIFICATE-----\n";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n-----END PRIVATE KEY-----\n";

TEST(PemText, CertificateTextsKeepTheirCertificatesOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string kept;
    };
    const Case cases[] = {
        {"certificate alone", kCert, kCert},
        {"chain with notes and no final line end", "subject=/CN=x\n" + kCert + kCa.substr(0, kCa.size() - 1),
         "subject=/CN=x\n" + kCert + kCa.substr(0, kCa.size() - 1)},
        {"reference", "@file:///etc/ondrix/cert.pem", "@file:///etc/ondrix/cert.pem"},
        {"key after", kCert + kKey, kCert},
        {"key before a chain", kKey + kCert + kCa, kCert + kCa},
        {"notes around a key", "Bag Attributes\n" + kCert + "Key Attributes: <none>\n" + kKey, kCert},
        {"traditional RSA key", kCert + "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\n",
         kCert},
        {"encrypted key",
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHz\n-----END ENCRYPTED PRIVATE KEY-----\n" + kCert, kCert},
        {"EC parameters and key",
         "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n"
         "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n" +
             kCert,
         kCert},
        {"key cut short", kCert + "-----BEGIN PRIVATE KEY-----\nMIGHAgEA\n", kCert},
        {"only the end of a key", kCert + "MIGHAgEA\n-----END PRIVATE KEY-----\n", kCert},
        {"key inside a certificate block",
         "-----BEGIN CERTIFICATE-----\nMIIB\n" + kKey + "-----END CERTIFICATE-----\n" + kCa, kCa},
        {"key boundary inside a line", kCert + "see: -----BEGIN PRIVATE KEY-----\nMIGH\n", kCert},
        {"CRLF lines and trailing blanks",
         "-----BEGIN CERTIFICATE-----  \r\nMIIB\r\n-----END CERTIFICATE-----\r\n" + kKey,
         "-----BEGIN CERTIFICATE-----  \r\nMIIB\r\n-----END CERTIFICATE-----\r\n"},
        {"older certificate label", "-----BEGIN X509 CERTIFICATE-----\nMIIB\n-----END X509 CERTIFICATE-----\n" + kKey,
         "-----BEGIN X509 CERTIFICATE-----\nMIIB\n-----END X509 CERTIFICATE-----\n"},
        {"mismatched end label", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END X509 CERTIFICATE-----\n" + kKey + kCa,
         kCa},
        {"indented certificate", "  " + kCert + kKey, ""},
        {"key alone", kKey, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kept = pemCertificatesOnly(c.text);
        EXPECT_EQ(kept, c.kept);
        EXPECT_FALSE(holdsPemPrivateKey(kept));
        EXPECT_EQ(pemCertificatesOnly(kept), kept) << "what is kept stays";
    }
}

TEST(PemText, PrivateKeysAreFoundByTheirLabel) {
    EXPECT_TRUE(holdsPemPrivateKey(kKey));
    EXPECT_TRUE(holdsPemPrivateKey("x-----BEGIN OPENSSH PRIVATE KEY-----"));
    EXPECT_FALSE(holdsPemPrivateKey(kCert));
    EXPECT_FALSE(holdsPemPrivateKey("-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n"));
    EXPECT_FALSE(holdsPemPrivateKey("-----BEGIN PRIVATE KEY"));
    EXPECT_FALSE(holdsPemPrivateKey(""));
}

}  // namespace
