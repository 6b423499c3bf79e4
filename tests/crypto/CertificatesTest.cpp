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

TEST_F(CertificatesTest, Pkcs12BundlesOpenIncludingLegacyOnes) {
    const std::string in = " -in " + pki().path("client.pem") + " -inkey " + pki().path("client.key") + " -certfile " +
                           pki().path("intermediate.pem") + " -passout pass:secret";
    struct Case {
        const char* name;
        std::string options;
    } cases[] = {
        {"modern", ""}, {"legacy", " -legacy"},  // RC2-40 and 3DES: needs OpenSSL's legacy provider
    };
    for (const Case& c : cases) {
        const std::string file = pki().path(std::string(c.name) + ".p12");
        mustRun("openssl pkcs12 -export" + in + c.options + " -out " + file);
        const ByteArray bundle = bytesOf(cryptotest::readFile(file));
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string error;
        ASSERT_TRUE(loadPkcs12(bundle, "secret", &certificate, &privateKey, error)) << c.name << ": " << error;
        EXPECT_EQ(derOf(certificate), derOfFile(pki().path("client.pem"))) << c.name;
        EXPECT_EQ(X509_check_private_key(certificate, privateKey), 1) << c.name;
        freeCertificate(certificate);
        freeKey(privateKey);

        EXPECT_FALSE(loadPkcs12(bundle, "wrong", &certificate, &privateKey, error)) << c.name;
        EXPECT_EQ(error, "PKCS12_parse() failed");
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
        EXPECT_EQ(error, "d2i_PKCS12_bio() failed");
    }
}


// Every key derivation a bundle asks for is read and charged before it runs:
// a count above the limit is refused at once, naming it, wherever it sits
// (the MAC, an encrypted part, a shrouded key, also one inside an encrypted
// part). Before any of these checks each case derived a key of ten million
// iterations or more before failing.
TEST_F(CertificatesTest, Pkcs12CountsAboveTheLimitAreRefusedBeforeDeriving) {
    using cryptotest::BundleCosts;
    using cryptotest::Pbe;
    constexpr int kAbove = static_cast<int>(Crypto::kMaxPkcs12Iterations) + 1;
    const std::string limit = " above the limit of 8000000";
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
        {"MAC", costs([&](BundleCosts& c) { c.mac = kAbove; }),
         "the bundle's MAC asks for 8000001 iterations of key derivation," + limit},
        {"PBKDF2 part", costs([&](BundleCosts& c) { c.certificates = kAbove; }),
         "an encrypted part of the bundle asks for 8000001 iterations of key derivation," + limit},
        {"PKCS#12 PBE part", costs([&](BundleCosts& c) {
             c.certificates = kAbove;
             c.certificatesPbe = Pbe::kPkcs12TripleDes;
         }),
         "an encrypted part of the bundle asks for 8000001 iterations of key derivation," + limit},
        {"shrouded key", costs([&](BundleCosts& c) { c.key = kAbove; }),
         "the bundle's private key asks for 8000001 iterations of key derivation," + limit},
        {"key inside an encrypted part", costs([&](BundleCosts& c) {
             c.key = kAbove;
             c.keyInsideEncryptedPart = true;
         }),
         "the bundle's private key asks for 8000001 iterations of key derivation," + limit},
        {"scrypt key", costs([&](BundleCosts& c) {
             c.key = 100;
             c.keyPbe = Pbe::kPbes2Scrypt;
         }),
         "the bundle's private key asks for 13107200 iterations of key derivation," + limit},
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

// Large counts below the limit still open: a bundle of the openssl CLI with
// a million iterations for its MAC, its certificates and its key, and one
// built part by part with the walk's other shapes (a 3DES part holding the
// key).
TEST_F(CertificatesTest, Pkcs12LargeCountsBelowTheLimitOpen) {
    const std::string file = pki().path("slow.p12");
    mustRun("openssl pkcs12 -export -iter 1000000 -in " + pki().path("client.pem") + " -inkey " +
            pki().path("client.key") + " -passout pass:secret -out " + file);
    cryptotest::BundleCosts inside;
    inside.keyInsideEncryptedPart = true;
    inside.certificatesPbe = cryptotest::Pbe::kPkcs12TripleDes;
    const std::vector<std::uint8_t> built =
        cryptotest::buildBundle(pki().text("client.pem"), pki().text("client.key"), "secret", inside);
    for (const std::string& data : {cryptotest::readFile(file), std::string(built.begin(), built.end())}) {
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string error;
        ASSERT_TRUE(loadPkcs12(bytesOf(data), "secret", &certificate, &privateKey, error)) << error;
        EXPECT_EQ(derOf(certificate), derOfFile(pki().path("client.pem")));
        EXPECT_EQ(X509_check_private_key(certificate, privateKey), 1);
        freeCertificate(certificate);
        freeKey(privateKey);
    }
}

// The costs the reader finds, and the budget of one bundle: its limit is the
// sum of every derivation, the limit itself included.
TEST_F(CertificatesTest, Pkcs12DerivationCostsAndTheBudget) {
    using cryptotest::Pbe;
    struct Case {
        Pbe pbe;
        int count;
        std::uint64_t cost;
    } cases[] = {
        {Pbe::kPbes2Pbkdf2, 600000, 600000},
        {Pbe::kPkcs12TripleDes, 2048, 2048},
        {Pbe::kPbes2Scrypt, 3, 16384u * 8u * 3u},
        {Pbe::kPbes2Pbkdf2, 2147483647, 2147483647},
    };
    for (const Case& c : cases) {
        X509_ALGOR* algorithm = cryptotest::pbeAlgorithm(c.pbe, c.count);
        ASSERT_NE(algorithm, nullptr);
        std::uint64_t cost = 0;
        std::string error;
        EXPECT_TRUE(Crypto::pbeDerivationCost(algorithm, cost, error)) << error;
        EXPECT_EQ(cost, c.cost);
        X509_ALGOR_free(algorithm);
    }
    X509_ALGOR* notPbe = X509_ALGOR_new();
    X509_ALGOR_set0(notPbe, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    std::uint64_t cost = 0;
    std::string error;
    EXPECT_FALSE(Crypto::pbeDerivationCost(notPbe, cost, error));
    EXPECT_EQ(error, "it is not a password-based encryption OpenSSL knows");
    X509_ALGOR_free(notPbe);

    Crypto::DerivationBudget budget(Crypto::kMaxPkcs12Iterations);
    EXPECT_TRUE(budget.spend(2'000'000, "a", error));
    EXPECT_TRUE(budget.spend(6'000'000, "b", error));
    EXPECT_FALSE(budget.spend(1, "c", error));
    EXPECT_EQ(error,
              "c asks for 1 iterations of key derivation, which brings the bundle to 8000001 in all, above the "
              "limit of 8000000");
    EXPECT_EQ(budget.spent(), 8'000'000u);
}

}  // namespace
