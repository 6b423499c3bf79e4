// Certificate references, PEM and PKCS#12 reading and PEM writing, checked
// against files made by the openssl CLI and python3.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <map>
#include <string>

#include "crypto/ByteArray.h"
#include "crypto/CertificateReference.h"
#include "crypto/Certificates.h"
#include "crypto/CryptoModule.h"
#include "crypto/Pkcs12Builder.h"
#include "crypto/Pkcs12Cost.h"
#include "crypto/Pkcs12Shape.h"
#include "crypto/TestPki.h"

namespace {

using cryptotest::mustRun;
using cryptotest::TestPki;

std::map<std::string, std::string>& storeCertificates() {
    static std::map<std::string, std::string> m;
    return m;
}
std::map<std::string, std::string>& storeKeys() {
    static std::map<std::string, std::string> m;
    return m;
}
bool lookupIn(std::map<std::string, std::string>& table, const char* id, std::string& out) {
    auto it = table.find(id);
    if (it == table.end()) {
        return false;
    }
    out = it->second;
    return true;
}
bool certificateLookup(const char* id, std::string& out) {
    return lookupIn(storeCertificates(), id, out);
}
bool privateKeyLookup(const char* id, std::string& out) {
    return lookupIn(storeKeys(), id, out);
}

std::string derOf(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length > 0 ? length : 0));
    OPENSSL_free(der);
    return bytes;
}

std::string derOfFile(const std::string& pemPath) {
    X509* certificate = loadCertificateFromPem("@file://" + pemPath);
    std::string der = derOf(certificate);
    X509_free(certificate);
    return der;
}

ByteArray bytesOf(const std::string& data) {
    ByteArray bytes;
    bytes.append(data.data(), data.size());
    return bytes;
}

class CertificatesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initCryptoModule(nullptr, nullptr); }

    void SetUp() override {
        ASSERT_TRUE(TestPki::get().ok());
        setCertificateLookups(certificateLookup, privateKeyLookup);
        storeCertificates() = {{"client", pki().text("client.pem")}};
        storeKeys() = {{"client", pki().text("client.key")}};
    }
    void TearDown() override { setCertificateLookups(nullptr, nullptr); }

    static const TestPki& pki() { return TestPki::get(); }
};

TEST_F(CertificatesTest, ReferencesResolveFromStoreFileOrStayText) {
    const std::string file = pki().path("client.pem");
    const std::string content = pki().text("client.pem");
    struct Case {
        std::string text;
        std::string certificate;  // expected after resolveCertificateReference
        std::string key;          // expected after resolvePrivateKeyReference
    } cases[] = {
        {"@certstore://client", content, pki().text("client.key")},
        {"@certstore://nobody", "", ""},
        {"@file://" + file, content, content},
        {"@" + file, content, content},
        {"@" + file + ".missing", "", ""},
        {"@https://example.test/client.pem", "@https://example.test/client.pem", "@https://example.test/client.pem"},
        {"line one\r\nline two\r\n", "line one\nline two\n", "line one\nline two\n"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string certificate = c.text;
        resolveCertificateReference(certificate);
        EXPECT_EQ(certificate, c.certificate) << c.text;
        std::string key = c.text;
        resolvePrivateKeyReference(key);
        EXPECT_EQ(key, c.key) << c.text;
    }
}

TEST_F(CertificatesTest, StoreReferencesAreEmptyWithoutLookups) {
    setCertificateLookups(nullptr, nullptr);
    std::string text = "@certstore://client";
    resolveCertificateReference(text);
    EXPECT_EQ(text, "");
}

TEST_F(CertificatesTest, FileContentWithCrLfIsConverted) {
    const std::string path = pki().path("crlf.pem");
    std::string crlf;
    for (char c : pki().text("client.pem")) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    cryptotest::writeFile(path, crlf);
    std::string text = "@" + path;
    resolveCertificateReference(text);
    EXPECT_EQ(text, pki().text("client.pem"));
}

TEST_F(CertificatesTest, LoadCertificatesFromPemReadsEveryReadableBlock) {
    const std::string root = pki().text("root.pem");
    const std::string chain = pki().text("chain.pem");
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string text;
        std::size_t count;  // 0: null list
    } cases[] = {
        {chain + root, 3},
        {"leading text\n" + pki().text("intermediate.pem") + damaged + root + "trailing", 2},
        {"@file://" + pki().path("chain.pem"), 2},
        {"@certstore://client", 1},
        {pki().text("client.key"), 0},
        {damaged, 0},
        {"-----BEGIN CERTIFICATE-----\nunterminated", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        CertificateVector* list = loadCertificatesFromPem(c.text);
        if (c.count == 0) {
            EXPECT_EQ(list, nullptr) << c.text.substr(0, 60);
        } else {
            ASSERT_NE(list, nullptr) << c.text.substr(0, 60);
            EXPECT_EQ(list->size(), c.count) << c.text.substr(0, 60);
        }
        freeCertificateVector(list);
    }
    CertificateVector* list = loadCertificatesFromPem(chain + root);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(derOf((*list)[0]), derOfFile(pki().path("client.pem")));
    EXPECT_EQ(derOf((*list)[1]), derOfFile(pki().path("intermediate.pem")));
    EXPECT_EQ(derOf((*list)[2]), derOfFile(pki().path("root.pem")));
    clearCertificateVector(*list);
    EXPECT_TRUE(list->empty());
    freeCertificateVector(list);
}

TEST_F(CertificatesTest, LoadCertificateAndKeyReadsAMatchingPair) {
    X509* certificate = nullptr;
    EVP_PKEY* publicKey = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    ASSERT_TRUE(loadCertificateAndKey("@certstore://client", "@certstore://client", &certificate, &publicKey,
                                      &privateKey, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(derOf(certificate), derOfFile(pki().path("client.pem")));
    EXPECT_EQ(X509_check_private_key(certificate, privateKey), 1);
    EXPECT_EQ(EVP_PKEY_eq(publicKey, X509_get0_pubkey(certificate)), 1);
    freeCertificate(certificate);
    freeKey(publicKey);
    freeKey(privateKey);
}

TEST_F(CertificatesTest, LoadCertificateAndKeyReportsTheFailingStep) {
    const std::string cert = pki().text("client.pem");
    const std::string key = pki().text("client.key");
    const std::string encryptedKey =
        mustRun("openssl pkey -in " + pki().path("client.key") + " -aes256 -passout pass:secret");
    ASSERT_NE(encryptedKey.find("ENCRYPTED"), std::string::npos);
    struct Case {
        std::string certificate;
        std::string privateKey;
        std::string error;
    } cases[] = {
        {"", key, ""},
        {"not a certificate", key, "PEM_read_bio_X509() failed"},
        {"@certstore://nobody", key, "PEM_read_bio_X509() failed"},
        {key, key, "PEM_read_bio_X509() failed"},
        {cert, "not a key", "PEM_read_bio_PrivateKey() failed"},
        {cert, "@certstore://nobody", "PEM_read_bio_PrivateKey() failed"},
        // An encrypted key is refused at once instead of prompting for a pass phrase.
        {cert, encryptedKey, "PEM_read_bio_PrivateKey() failed"},
    };
    for (const Case& c : cases) {
        X509* certificate = reinterpret_cast<X509*>(1);
        EVP_PKEY* publicKey = reinterpret_cast<EVP_PKEY*>(1);
        EVP_PKEY* privateKey = reinterpret_cast<EVP_PKEY*>(1);
        std::string error;
        EXPECT_FALSE(loadCertificateAndKey(c.certificate, c.privateKey, &certificate, &publicKey, &privateKey, error));
        EXPECT_EQ(error, c.error) << c.certificate.substr(0, 40) << " / " << c.privateKey.substr(0, 40);
        EXPECT_EQ(certificate, nullptr);
        EXPECT_EQ(publicKey, nullptr);
        EXPECT_EQ(privateKey, nullptr);
    }
}

TEST_F(CertificatesTest, EmptyKeyTextLeavesTheKeyOutputAlone) {
    X509* certificate = nullptr;
    EVP_PKEY* sentinel = reinterpret_cast<EVP_PKEY*>(0x10);
    EVP_PKEY* privateKey = sentinel;
    std::string error;
    ASSERT_TRUE(loadCertificateAndKey(pki().text("client.pem"), "", &certificate, nullptr, &privateKey, error));
    EXPECT_EQ(privateKey, sentinel);
    freeCertificate(certificate);
}

TEST_F(CertificatesTest, PemWritersMatchTheOpensslCli) {
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    ASSERT_TRUE(loadCertificateAndKey(pki().text("client.pem"), pki().text("client.key"), &certificate, nullptr,
                                      &privateKey, error));
    EXPECT_EQ(certificateToPem(certificate), mustRun("openssl x509 -in " + pki().path("client.pem")));
    EXPECT_EQ(privateKeyToPem(privateKey), mustRun("openssl pkey -in " + pki().path("client.key")));
    EXPECT_EQ(certificateToPem(nullptr), "");
    EXPECT_EQ(privateKeyToPem(nullptr), "");
    freeCertificate(certificate);
    freeKey(privateKey);
}

// What the openssl CLI and python's cryptography make opens: their defaults,
// the legacy algorithms (RC2-40 and 3DES: OpenSSL's legacy provider), AES-256
// with a SHA-256 MAC, a leaf with a chain of 40 CA certificates, an empty
// password, no password at all (no MAC, nothing encrypted), two million
// iterations. A wrong password is told apart from a file that does not read.
TEST_F(CertificatesTest, Pkcs12BundlesThatToolsMakeOpen) {
    std::string chain;
    for (int i = 0; i < 20; ++i) {
        chain += pki().text("intermediate.pem") + pki().text("root.pem");
    }
    cryptotest::writeFile(pki().path("chain40.pem"), chain);
    const std::string python =
        "import sys\n"
        "from cryptography import x509\n"
        "from cryptography.hazmat.primitives import hashes, serialization\n"
        "from cryptography.hazmat.primitives.serialization import pkcs12\n"
        "d = sys.argv[1]\n"
        "key = serialization.load_pem_private_key(open(d + 'client.key', 'rb').read(), None)\n"
        "leaf = x509.load_pem_x509_certificate(open(d + 'client.pem', 'rb').read())\n"
        "built = (serialization.PrivateFormat.PKCS12.encryption_builder().kdf_rounds(50000)\n"
        "         .key_cert_algorithm(pkcs12.PBES.PBESv2SHA256AndAES256CBC).hmac_hash(hashes.SHA256())\n"
        "         .build(b'secret'))\n"
        "for name, sealing in (('best', serialization.BestAvailableEncryption(b'secret')), ('built', built)):\n"
        "    open(d + 'python-' + name + '.p12', 'wb').write(\n"
        "        pkcs12.serialize_key_and_certificates(b'k', key, leaf, None, sealing))\n";
    cryptotest::writeFile(pki().path("bundles.py"), python);
    mustRun("/usr/bin/python3 " + pki().path("bundles.py") + " " + pki().path(""));

    const std::string in = " -in " + pki().path("client.pem") + " -inkey " + pki().path("client.key");
    struct Case {
        const char* name;
        std::string options;  // of openssl pkcs12 -export; empty: made by python
        const char* password;
    } cases[] = {
        {"defaults", " -passout pass:secret", "secret"},
        {"legacy", " -legacy -passout pass:secret", "secret"},
        {"aes-sha256", " -keypbe AES-256-CBC -certpbe AES-256-CBC -macalg sha256 -passout pass:secret", "secret"},
        {"chain", " -certfile " + pki().path("chain40.pem") + " -passout pass:secret", "secret"},
        {"empty-password", " -passout pass:", ""},
        {"no-password", " -keypbe NONE -certpbe NONE -nomac -passout pass:", nullptr},
        {"two-million", " -iter 2000000 -passout pass:secret", "secret"},
        {"python-best", "", "secret"},
        {"python-built", "", "secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = pki().path(std::string(c.name) + ".p12");
        if (!c.options.empty()) {
            mustRun("openssl pkcs12 -export" + in + c.options + " -out " + file);
        }
        const ByteArray bundle = bytesOf(cryptotest::readFile(file));
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string error;
        ASSERT_TRUE(loadPkcs12(bundle, c.password, &certificate, &privateKey, error)) << error;
        EXPECT_EQ(derOf(certificate), derOfFile(pki().path("client.pem")));
        EXPECT_EQ(X509_check_private_key(certificate, privateKey), 1);
        freeCertificate(certificate);
        freeKey(privateKey);
    }

    // A wrong password, no password for a bundle that needs one, and a file
    // cut short.
    const std::string bundle = cryptotest::readFile(pki().path("defaults.p12"));
    struct Failure {
        std::string data;
        const char* password;
        const char* error;
    } failures[] = {
        {bundle, "wrong", "the password is wrong: the bundle's MAC does not match it"},
        {bundle, nullptr, "the bundle needs a password: its MAC matches neither no password nor the empty one"},
        {bundle.substr(0, bundle.size() / 2), "secret", "not a PKCS#12 bundle"},
    };
    for (const Failure& f : failures) {
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string error;
        EXPECT_FALSE(loadPkcs12(bytesOf(f.data), f.password, &certificate, &privateKey, error));
        EXPECT_EQ(error, f.error);
        EXPECT_EQ(certificate, nullptr);
        EXPECT_EQ(privateKey, nullptr);
    }
}

TEST_F(CertificatesTest, Pkcs12WithoutMatchingCertificateTakesTheLastOther) {
    const std::string script =
        "import sys\n"
        "from cryptography import x509\n"
        "from cryptography.hazmat.primitives import serialization\n"
        "from cryptography.hazmat.primitives.serialization import pkcs12\n"
        "d = sys.argv[1]\n"
        "key = serialization.load_pem_private_key(open(d + 'client.key', 'rb').read(), None)\n"
        "cas = [x509.load_pem_x509_certificate(open(d + n, 'rb').read()) for n in ('root.pem', "
        "'intermediate.pem')]\n"
        "data = pkcs12.serialize_key_and_certificates(b'k', key, None, cas, "
        "serialization.BestAvailableEncryption(b'pw'))\n"
        "open(d + 'nocert.p12', 'wb').write(data)\n";
    cryptotest::writeFile(pki().path("nocert.py"), script);
    mustRun("/usr/bin/python3 " + pki().path("nocert.py") + " " + pki().path(""));
    const ByteArray bundle = bytesOf(cryptotest::readFile(pki().path("nocert.p12")));
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    ASSERT_TRUE(loadPkcs12(bundle, "pw", &certificate, &privateKey, error)) << error;
    EXPECT_EQ(derOf(certificate), derOfFile(pki().path("intermediate.pem")));
    EXPECT_NE(privateKey, nullptr);
    freeCertificate(certificate);
    freeKey(privateKey);
}

TEST_F(CertificatesTest, Pkcs12RejectsDataThatIsNotABundle) {
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    for (const std::string& data : {std::string(), std::string("\x30\x82\x01", 3), pki().text("client.pem")}) {
        EXPECT_FALSE(loadPkcs12(bytesOf(data), "secret", &certificate, &privateKey, error));
        EXPECT_EQ(error, "not a PKCS#12 bundle");
    }
}

// Every key derivation a bundle asks for is weighed by its work (iterations,
// blocks derived, the digest's cost) and charged before it runs: a bundle
// whose derivations would take more than a few seconds is refused at once,
// naming the derivation, wherever it sits (the MAC, an encrypted part, a
// shrouded key, also one inside an encrypted part), and a digest other than
// MD5, SHA-1 and SHA-2 is refused. The costly parts hold filler, so a reader
// that derived their keys would fail later with another message.
TEST_F(CertificatesTest, Pkcs12CostlyDerivationsAreRefusedBeforeDeriving) {
    using cryptotest::BundleCosts;
    using cryptotest::Pbe;
    const std::string limit = " units of key-derivation work, above the limit of 8000000 for a bundle";
    struct Case {
        const char* name;
        BundleCosts costs;
        std::string error;
    };
    const auto costs = [](auto change) {
        BundleCosts c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"MAC", costs([](BundleCosts& c) { c.mac = 20'000'001; }),
         "the bundle's MAC asks for 20000001 iterations of the PKCS#12 key derivation with SHA-256 for 1 block: "
         "8000001" + limit},
        {"Whirlpool MAC", costs([](BundleCosts& c) { c.macDigest = "whirlpool"; }),
         "the bundle's MAC: its digest whirlpool is not accepted (only MD5, SHA-1 and SHA-2)"},
        {"PBKDF2 part", costs([](BundleCosts& c) { c.certificates = 8'000'001; }),
         "an encrypted part of the bundle asks for 8000001 iterations of PBKDF2-HMAC-SHA-256 for 1 block: "
         "8000001" + limit},
        {"PBKDF2-HMAC-SHA1 part for AES-256", costs([](BundleCosts& c) {
             c.certificates = 4'500'000;
             c.certificatesPbe = Pbe::kPbes2Pbkdf2Sha1;
         }),
         "an encrypted part of the bundle asks for 4500000 iterations of PBKDF2-HMAC-SHA-1 for 2 blocks: "
         "9000000" + limit},
        {"PKCS#12 3DES part", costs([](BundleCosts& c) {
             c.certificates = 7'000'000;
             c.certificatesPbe = Pbe::kPkcs12TripleDes;
         }),
         "an encrypted part of the bundle asks for 7000000 iterations of the PKCS#12 key derivation with SHA-1 "
         "for 3 blocks: 8400000" + limit},
        {"PBKDF2-HMAC-SHA512/224 key for AES-256", costs([](BundleCosts& c) {
             c.key = 3'700'000;
             c.keyPbe = Pbe::kPbes2Pbkdf2Sha512_224;
         }),
         "the bundle's private key asks for 3700000 iterations of PBKDF2-HMAC-SHA-512/224 for 2 blocks: "
         "16280000" + limit},
        {"key inside an encrypted part", costs([](BundleCosts& c) {
             c.key = 8'000'001;
             c.keyInsideEncryptedPart = true;
         }),
         "the bundle's private key asks for 8000001 iterations of PBKDF2-HMAC-SHA-256 for 1 block: 8000001" + limit},
        {"scrypt key", costs([](BundleCosts& c) {
             c.key = 10;
             c.keyPbe = Pbe::kPbes2Scrypt;
         }),
         "the bundle's private key asks for scrypt with N 16384, r 8, p 10: 8519680" + limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> der =
            cryptotest::buildBundle(pki().text("client.pem"), pki().text("client.key"), "secret", c.costs);
        ASSERT_FALSE(der.empty());
        ByteArray bundle;
        bundle.append(der.data(), der.size());
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string error;
        EXPECT_FALSE(loadPkcs12(bundle, "secret", &certificate, &privateKey, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(certificate, nullptr);
        EXPECT_EQ(privateKey, nullptr);
    }
}

// A bundle's size, parts and bags are bounded before OpenSSL parses them;
// each bound refuses one past it and keeps the bundle at it, and a bundle in
// BER still opens.
TEST_F(CertificatesTest, Pkcs12ShapesAreBoundedBeforeParsing) {
    using cryptotest::BundleShape;
    const auto shape = [](auto change) {
        BundleShape s;
        change(s);
        return s;
    };
    const std::size_t largestOther = Crypto::kMaxPkcs12Bytes - 2048;
    struct Case {
        const char* name;
        BundleShape shape;
        std::string error;  // empty: it opens; "{size}" stands for the bundle's size
    } cases[] = {
        {"BER", shape([](BundleShape& s) { s.ber = true; }), ""},
        {"100 certificates", shape([](BundleShape& s) { s.certificates = 100; }), ""},
        {"101 certificates", shape([](BundleShape& s) { s.certificates = 101; }),
         "the bundle holds more than 100 certificates"},
        {"256 bags", shape([](BundleShape& s) { s.otherBags = 254; }), ""},
        {"257 bags", shape([](BundleShape& s) { s.otherBags = 255; }), "the bundle holds more than 256 bags"},
        {"16 parts", shape([](BundleShape& s) { s.parts = 16; }), ""},
        {"17 parts", shape([](BundleShape& s) { s.parts = 17; }), "the bundle holds more than 16 parts"},
        {"nested 4 deep", shape([](BundleShape& s) { s.nesting = 4; }), ""},
        {"nested 5 deep", shape([](BundleShape& s) { s.nesting = 5; }),
         "the bundle's bags are nested more than 4 deep"},
        {"large certificates", shape([](BundleShape& s) {
             s.fillerCertificates = 80;
             s.fillerBytes = 7000;
         }),
         "the bundle's certificates take more than 524288 bytes"},
        {"just below the size bound", shape([&](BundleShape& s) {
             s.otherBags = 1;
             s.otherBagBytes = largestOther;
         }),
         ""},
        {"above the size bound", shape([&](BundleShape& s) {
             s.otherBags = 1;
             s.otherBagBytes = largestOther + 4096;
         }),
         "the bundle is {size} bytes, above the limit of 1048576"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> der =
            cryptotest::buildShapedBundle(pki().text("client.pem"), pki().text("client.key"), c.shape);
        ASSERT_FALSE(der.empty());
        ByteArray bundle;
        bundle.append(der.data(), der.size());
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string error;
        const bool opened = loadPkcs12(bundle, nullptr, &certificate, &privateKey, error);
        if (c.error.empty()) {
            ASSERT_TRUE(opened) << error;
            EXPECT_EQ(derOf(certificate), derOfFile(pki().path("client.pem")));
            EXPECT_EQ(X509_check_private_key(certificate, privateKey), 1);
        } else {
            std::string expected = c.error;
            if (const std::size_t at = expected.find("{size}"); at != std::string::npos) {
                expected.replace(at, 6, std::to_string(der.size()));
            }
            EXPECT_FALSE(opened);
            EXPECT_EQ(error, expected);
        }
        freeCertificate(certificate);
        freeKey(privateKey);
    }
}

// A bundle built part by part with the walk's other shapes opens: a 3DES
// part holding the key, beside a PBES2 part.
TEST_F(CertificatesTest, Pkcs12KeyInsideAnEncryptedPartOpens) {
    cryptotest::BundleCosts inside;
    inside.keyInsideEncryptedPart = true;
    inside.certificatesPbe = cryptotest::Pbe::kPkcs12TripleDes;
    const std::vector<std::uint8_t> built =
        cryptotest::buildBundle(pki().text("client.pem"), pki().text("client.key"), "secret", inside);
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    ASSERT_TRUE(loadPkcs12(bytesOf(std::string(built.begin(), built.end())), "secret", &certificate, &privateKey,
                           error))
        << error;
    EXPECT_EQ(derOf(certificate), derOfFile(pki().path("client.pem")));
    EXPECT_EQ(X509_check_private_key(certificate, privateKey), 1);
    freeCertificate(certificate);
    freeKey(privateKey);
}

// The work the reader finds for each kind of derivation, and the budget of
// one bundle: its limit is the sum of every derivation, the limit itself
// included.
TEST_F(CertificatesTest, Pkcs12DerivationWorkAndTheBudget) {
    using cryptotest::Pbe;
    struct Case {
        Pbe pbe;
        int count;
        std::uint64_t work;
        const char* description;
    } cases[] = {
        {Pbe::kPbes2Pbkdf2, 600000, 600000, "600000 iterations of PBKDF2-HMAC-SHA-256 for 1 block"},
        {Pbe::kPbes2Pbkdf2Sha1, 10000, 20000, "10000 iterations of PBKDF2-HMAC-SHA-1 for 2 blocks"},
        {Pbe::kPbes2Pbkdf2Sha512_224, 1000, 4400, "1000 iterations of PBKDF2-HMAC-SHA-512/224 for 2 blocks"},
        {Pbe::kPkcs12TripleDes, 2048, 2458, "2048 iterations of the PKCS#12 key derivation with SHA-1 for 3 blocks"},
        {Pbe::kPbes2Scrypt, 3, 2555904, "scrypt with N 16384, r 8, p 3"},
        {Pbe::kPbes2Pbkdf2, 2147483647, 2147483647, "2147483647 iterations of PBKDF2-HMAC-SHA-256 for 1 block"},
    };
    for (const Case& c : cases) {
        X509_ALGOR* algorithm = cryptotest::pbeAlgorithm(c.pbe, c.count);
        ASSERT_NE(algorithm, nullptr);
        Crypto::DerivationCost cost;
        std::string error;
        EXPECT_TRUE(Crypto::pbeDerivationCost(algorithm, cost, error)) << error;
        EXPECT_EQ(cost.work, c.work);
        EXPECT_EQ(cost.description, c.description);
        X509_ALGOR_free(algorithm);
    }
    X509_ALGOR* notPbe = X509_ALGOR_new();
    X509_ALGOR_set0(notPbe, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    Crypto::DerivationCost cost;
    std::string error;
    EXPECT_FALSE(Crypto::pbeDerivationCost(notPbe, cost, error));
    EXPECT_EQ(error, "it is not a password-based encryption OpenSSL knows");
    X509_ALGOR_free(notPbe);

    Crypto::DerivationBudget budget(Crypto::kMaxPkcs12Work);
    EXPECT_TRUE(budget.spend({2'000'000, "a"}, "a", error));
    EXPECT_TRUE(budget.spend({6'000'000, "b"}, "b", error));
    EXPECT_FALSE(budget.spend({1, "one iteration"}, "c", error));
    EXPECT_EQ(error,
              "c asks for one iteration: 1 units of key-derivation work, which brings the bundle to 8000001, above "
              "the limit of 8000000");
    EXPECT_EQ(budget.spent(), 8'000'000u);
}

}  // namespace
