// Certificate references, PEM and PKCS#12 reading and PEM writing, checked
// against files made by the openssl CLI and python3.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "crypto/ByteArray.h"
#include "crypto/CertificateReference.h"
#include "crypto/Certificates.h"
#include "crypto/CryptoModule.h"
#include "crypto/Pkcs12Builder.h"
#include "crypto/Pkcs12Cost.h"
#include "crypto/PemKeyLoader.h"
#include "crypto/PrivateKeyReader.h"
#include "crypto/Pkcs12Shape.h"
#include "crypto/PrivateKeyShape.h"
#include "crypto/TestPki.h"
#include "crypto/TrustBundles.h"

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

// DSA parameters of the largest size FIPS 186 names (3072 and 256 bits), made
// once with the openssl CLI: making them takes seconds, a key from them none.
const char* const kDsa3072Parameters =
    "-----BEGIN DSA PARAMETERS-----\n"
    "MIIDLAKCAYEA0hgNPYSK5PIaHWrH9DJTlZTdNvrVVmUpgDk0NQnXg+C67lv3jXKq\n"
    "Eii6ldTd1LnDo1UDtggLAHtnzC99kZ6a1B+YRYS51wQQduEOmpUmHw+LRrv0F0f7\n"
    "aZyHzUG96P+cu5KYz07f316hTDQSiBYl5mvYbuzySphPQuSbxJxivkB/ZUmjqebz\n"
    "twi47AhFwSpj33g4qXdYWbJ1e4toaknO6Rw0oC8ep5wWT9qxlX1g1tnx/6wm5dqC\n"
    "4EeQNVaOxQXEmyNtoinGjm0IqoyjDmXe0uJnofaM7RfRFaCtV9/wukb5JCudRtYG\n"
    "hPLyErdI9R2TEceZB9ycwJ7ARS0ocOGZLjidxVifGyXNToh6aceUO5+tLnnUsYhL\n"
    "R6sKdoeRT5nFqthwrw3LxKLcqraaAsOJ0hXlj4H9S6/ufxHmI0zk2ELY2U4ItNNQ\n"
    "1cIJZ2SpZN+6vrubf9h3UpgRe1ZuS5wQ0tj/1R+u3bI9sDNrTodiUSjhsCc9i3or\n"
    "P/fYIJsl16xbAiEA8S8IrnTQsPweVfRb/IitugEybCmVC7tnVX6yyuNlcSUCggGA\n"
    "RyL7OQeTmxfw224txd3OojLZWptSO63G/gkLxtP+Ukl1EYW7wVHZlkCkeanXzVFn\n"
    "WxApNeukdivVigwqit40FkVkDQ4qcS2gt0YD0GU0a18xl/R7Krxm2Q8Ieu757fm2\n"
    "bOYOfmixfvgAcL8p83AT6c5sFA4rw95yyETaCW39pBXLdmtzbw3yn/83xra+5NZf\n"
    "OHQsRaVEqfwJiqXYTAE+q+YhOIAxdZaRoj9Efu99xrVAJqgxzpURpOukBsaVwtIX\n"
    "mnC5KvVy8prbgAj+8sVCN+dOyvsh0vhJQo0PG7LfbgtQoMyUXyw/POUSeEvoh6YN\n"
    "xKeohjMV5LBA55uLXFTSG5TX/TIrgaLAKxRLAWS7nZOfcOYzxgRKBCeF6KaGcmK4\n"
    "eG7RwPxd5Hj60zRROyfCfo2Z9wPKgzrsFnDzV2dF5Tm7rNlb3d1Oo34+CtyEu/O3\n"
    "pYbpnT/10vtnM5ao4c1R2hNutnnEsZ7CjNc7qu8PRvyLUfHudUJpfw2Cx9N92eNO\n"
    "-----END DSA PARAMETERS-----\n";

using cryptotest::der::Bytes;

// An RSAPrivateKey whose modulus has `modulusBits` bits (no real key).
Bytes rsaPrivateKey(std::size_t modulusBits) {
    using namespace cryptotest::der;
    const std::size_t half = modulusBits / 2;
    return seq(cat({smallInteger(0), integerOfBits(modulusBits), integerOfBits(17), integerOfBits(modulusBits - 1),
                    integerOfBits(half), integerOfBits(half), integerOfBits(half - 1), integerOfBits(half - 1),
                    integerOfBits(half - 1)}));
}

Bytes pkcs8(const Bytes& algorithmIdentifier, const Bytes& privateKey) {
    using namespace cryptotest::der;
    return seq(cat({smallInteger(0), algorithmIdentifier, octets(privateKey)}));
}

const Bytes kRsaAlgorithm = cryptotest::der::seq(cryptotest::der::cat(
    {cryptotest::der::oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01}), Bytes{0x05, 0x00}}));
const Bytes kEcPublicKey = cryptotest::der::oid({0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01});
const Bytes kPrime256v1 = cryptotest::der::oid({0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07});

// A DH (PKCS#3) PrivateKeyInfo with a p and a private value of the bits
// given.
Bytes dhPrivateKeyInfo(std::size_t pBits, std::size_t xBits) {
    using namespace cryptotest::der;
    const Bytes dh = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01});
    return pkcs8(seq(cat({dh, seq(cat({integerOfBits(pBits), smallInteger(2)}))})), integerOfBits(xBits));
}

// An EC PrivateKeyInfo on P-256 whose private value has `octets` octets.
Bytes ecPrivateKeyInfo(std::size_t valueOctets) {
    using namespace cryptotest::der;
    return pkcs8(seq(cat({kEcPublicKey, kPrime256v1})), seq(cat({smallInteger(1), octets(Bytes(valueOctets, 0x11))})));
}

// P-256 spelled out by its parameters (explicit ECParameters), or, with
// `otherGenerator`, the same curve and order with 2G as the generator: a
// sound curve that is no named one.
Bytes p256Parameters(bool otherGenerator) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    EC_GROUP_set_asn1_flag(group, 0);
    unsigned char* der = nullptr;
    const int length = i2d_ECPKParameters(group, &der);
    Bytes parameters(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    if (otherGenerator) {
        unsigned char generator[65];
        unsigned char doubled[65];
        EC_POINT* point = EC_POINT_new(group);
        EC_POINT_dbl(group, point, EC_GROUP_get0_generator(group), nullptr);
        EC_POINT_point2oct(group, EC_GROUP_get0_generator(group), POINT_CONVERSION_UNCOMPRESSED, generator,
                           sizeof(generator), nullptr);
        EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, doubled, sizeof(doubled), nullptr);
        EC_POINT_free(point);
        const auto at = std::search(parameters.begin(), parameters.end(), generator, generator + sizeof(generator));
        EXPECT_NE(at, parameters.end());
        std::copy(doubled, doubled + sizeof(doubled), at);
    }
    EC_GROUP_free(group);
    return parameters;
}

// An EC key on `parameters` (no real key: a private value of 32 octets), as
// PKCS#8 or in its own structure.
Bytes ecKeyOn(const Bytes& parameters, bool asPkcs8) {
    using namespace cryptotest::der;
    if (asPkcs8) {
        return pkcs8(seq(cat({kEcPublicKey, parameters})), seq(cat({smallInteger(1), octets(Bytes(32, 0x11))})));
    }
    return seq(cat({smallInteger(1), octets(Bytes(32, 0x11)), explicit0(parameters)}));
}

using cryptotest::pemBlock;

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

// A bundle's key comes with its certificate or not at all: a key that none
// of the bundle's certificates holds (python's cryptography writes one when
// given CA certificates and no leaf) is refused, naming the key's kind,
// where it was stored beside a certificate it could never be used with. The
// same key beside its leaf among the CAs opens with the leaf, and a bundle
// of CA certificates without a key opens with its last.
TEST_F(CertificatesTest, Pkcs12KeyThatNoCertificateHoldsIsRefused) {
    const std::string script =
        "import sys\n"
        "from cryptography import x509\n"
        "from cryptography.hazmat.primitives import serialization\n"
        "from cryptography.hazmat.primitives.serialization import pkcs12\n"
        "d = sys.argv[1]\n"
        "key = serialization.load_pem_private_key(open(d + 'client.key', 'rb').read(), None)\n"
        "leaf = x509.load_pem_x509_certificate(open(d + 'client.pem', 'rb').read())\n"
        "cas = [x509.load_pem_x509_certificate(open(d + n, 'rb').read()) for n in ('root.pem', "
        "'intermediate.pem')]\n"
        "sealing = serialization.BestAvailableEncryption(b'pw')\n"
        "for name, k, c, others in (('nocert', key, None, cas), ('leafamongcas', key, None, [cas[0], leaf, cas[1]]),\n"
        "                           ('cas', None, None, cas)):\n"
        "    open(d + name + '.p12', 'wb').write(pkcs12.serialize_key_and_certificates(b'k', k, c, others, sealing))\n";
    cryptotest::writeFile(pki().path("nocert.py"), script);
    mustRun("/usr/bin/python3 " + pki().path("nocert.py") + " " + pki().path(""));
    const struct {
        const char* bundle;
        const char* error;  // empty: it opens with `certificate`, a key only with the leaf
        const char* certificate;
    } cases[] = {
        {"nocert.p12",
         "the bundle's private key (EC) belongs to none of its 2 certificates (1 of them holds another EC key)", ""},
        {"leafamongcas.p12", "", "client.pem"},
        {"cas.p12", "", "intermediate.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        const ByteArray bundle = bytesOf(cryptotest::readFile(pki().path(c.bundle)));
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string error;
        const bool opened = loadPkcs12(bundle, "pw", &certificate, &privateKey, error);
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(opened) << error;
            EXPECT_EQ(derOf(certificate), derOfFile(pki().path(c.certificate)));
            EXPECT_EQ(privateKey != nullptr, std::string(c.certificate) == "client.pem");
        } else {
            EXPECT_FALSE(opened);
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(certificate, nullptr);
            EXPECT_EQ(privateKey, nullptr);
        }
        freeCertificate(certificate);
        freeKey(privateKey);
    }
}

// Trust bundles of as many certificates as people put in one open, as the
// tools they use make them: the openssl CLI's of the system's roots behind
// a leaf and its key, and of the roots alone; python3's cryptography's of a
// leaf and 150 CAs, and of 300 CAs alone; a keystore of 150 trusted
// certificates written as keytool writes one. A bundle with a key gives its
// leaf, one without a key one of its roots.
TEST_F(CertificatesTest, Pkcs12TrustBundlesThatToolsMakeOpen) {
    const std::string d = pki().path("");
    const std::string roots = cryptotest::kSystemRoots;
    std::set<std::string> rootDers;
    CertificateVector* rootList = loadCertificatesFromPem("@file://" + roots);
    ASSERT_NE(rootList, nullptr);
    ASSERT_GE(rootList->size(), 100u) << "the system's roots";
    for (X509* root : *rootList) {
        rootDers.insert(derOf(root));
    }
    freeCertificateVector(rootList);
    mustRun("openssl pkcs12 -export -in " + d + "client.pem -inkey " + d + "client.key -certfile " + roots +
            " -passout pass:secret -out " + d + "leaf-roots.p12");
    mustRun("openssl pkcs12 -export -nokeys -in " + roots + " -passout pass:secret -out " + d + "roots.p12");
    cryptotest::mustRun(cryptotest::pythonBundleCommand(d, d + "python-150.p12", d + "client.pem", d + "client.key", 150));
    cryptotest::mustRun(cryptotest::pythonBundleCommand(d, d + "python-300.p12", "", "", 300));
    cryptotest::mustRun(cryptotest::keytoolTrustStoreCommand(d, "keytool-150.p12", 150));
    const struct {
        const char* bundle;
        const char* password;
        bool leaf;
    } cases[] = {
        {"leaf-roots.p12", "secret", true},  {"roots.p12", "secret", false},         {"python-150.p12", "secret", true},
        {"python-300.p12", "secret", false}, {"keytool-150.p12", "changeit", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle);
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string error;
        ASSERT_TRUE(
            loadPkcs12(bytesOf(cryptotest::readFile(d + c.bundle)), c.password, &certificate, &privateKey, error))
            << error;
        if (c.leaf) {
            EXPECT_EQ(derOf(certificate), derOfFile(d + "client.pem"));
            EXPECT_EQ(X509_check_private_key(certificate, privateKey), 1);
        } else {
            EXPECT_EQ(rootDers.count(derOf(certificate)), 1u);
            EXPECT_EQ(privateKey, nullptr);
        }
        freeCertificate(certificate);
        freeKey(privateKey);
    }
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
        {"512 certificates", shape([](BundleShape& s) { s.certificates = 512; }), ""},
        {"513 certificates", shape([](BundleShape& s) { s.certificates = 513; }),
         "the bundle holds more than 512 certificates"},
        {"1024 bags", shape([](BundleShape& s) { s.otherBags = 1022; }), ""},
        {"1025 bags", shape([](BundleShape& s) { s.otherBags = 1023; }), "the bundle holds more than 1024 bags"},
        {"16 parts", shape([](BundleShape& s) { s.parts = 16; }), ""},
        {"17 parts", shape([](BundleShape& s) { s.parts = 17; }), "the bundle holds more than 16 parts"},
        {"nested 4 deep", shape([](BundleShape& s) { s.nesting = 4; }), ""},
        {"nested 5 deep", shape([](BundleShape& s) { s.nesting = 5; }),
         "the bundle's bags are nested more than 4 deep"},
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

// A bundle's key is read before OpenSSL decodes it, which computes a DSA or
// DH key's public value at a cost that grows with the key's numbers without
// bound: a key past the bounds is refused, naming what passes them, and so
// is a key of a curve spelled out by its parameters. Keys people use open:
// DSA of 3072 bits, RSA, EC P-521 and Ed25519, each with its certificate.
TEST_F(CertificatesTest, Pkcs12KeyParametersAreBoundedBeforeDecoding) {
    using cryptotest::der::dsaPrivateKeyInfo;
    const std::string d = pki().path("");
    const struct {
        const char* name;
        Bytes key;
        std::string error;
    } refused[] = {
        {"DSA p of 5000 bits", dsaPrivateKeyInfo(5000, 256, 4999, 5000),
         "a DSA key whose p has 5000 bits, above the limit of 4096"},
        {"DSA q of 257 bits", dsaPrivateKeyInfo(3072, 257, 3071, 200),
         "a DSA key whose q has 257 bits, above the limit of 256"},
        {"DSA private value longer than q", dsaPrivateKeyInfo(3072, 256, 3071, 3072),
         "a DSA key whose private value has 3072 bits, above the limit of 256"},
        {"DH p of 8193 bits", dhPrivateKeyInfo(8193, 256), "a DH key whose p has 8193 bits, above the limit of 8192"},
        {"RSA modulus of 16385 bits", pkcs8(kRsaAlgorithm, rsaPrivateKey(16385)),
         "an RSA key whose modulus has 16385 bits, above the limit of 16384"},
        {"EC curve spelled out, no named one", ecKeyOn(p256Parameters(true), true),
         "an EC key on a curve given by parameters that name no curve"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        cryptotest::BundleShape shape;
        shape.keyDer = c.key;
        const std::vector<std::uint8_t> der =
            cryptotest::buildShapedBundle(pki().text("client.pem"), std::string(), shape);
        ASSERT_FALSE(der.empty());
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string error;
        EXPECT_FALSE(
            loadPkcs12(bytesOf(std::string(der.begin(), der.end())), nullptr, &certificate, &privateKey, error));
        EXPECT_EQ(error, "the bundle's private key is " + c.error);
        EXPECT_EQ(certificate, nullptr);
        EXPECT_EQ(privateKey, nullptr);
    }

    cryptotest::writeFile(d + "dsa3072.param", cryptotest::bytesOf(kDsa3072Parameters));
    const struct {
        const char* name;
        std::string newKey;  // the openssl genpkey options
    } opened[] = {
        {"DSA 3072", "-paramfile " + d + "dsa3072.param"},
        {"RSA 3072", "-algorithm RSA -pkeyopt rsa_keygen_bits:3072"},
        {"EC P-521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521"},
        {"EC P-256 spelled out", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:explicit"},
        {"Ed25519", "-algorithm ED25519"},
    };
    for (const auto& c : opened) {
        SCOPED_TRACE(c.name);
        mustRun("openssl genpkey " + c.newKey + " -out " + d + "kind.key");
        mustRun("openssl req -x509 -key " + d + "kind.key -out " + d + "kind.pem -subj /CN=kind -days 2");
        mustRun("openssl pkcs12 -export -in " + d + "kind.pem -inkey " + d + "kind.key -passout pass:secret -out " + d +
                "kind.p12");
        X509* certificate = nullptr;
        EVP_PKEY* privateKey = nullptr;
        std::string error;
        ASSERT_TRUE(
            loadPkcs12(bytesOf(cryptotest::readFile(d + "kind.p12")), "secret", &certificate, &privateKey, error))
            << error;
        EXPECT_EQ(derOf(certificate), derOfFile(d + "kind.pem"));
        EXPECT_EQ(X509_check_private_key(certificate, privateKey), 1);
        if (EVP_PKEY_is_a(privateKey, "EC")) {
            char encoding[64] = {};
            EVP_PKEY_get_utf8_string_param(privateKey, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof(encoding),
                                           nullptr);
            EXPECT_STREQ(encoding, "named_curve");
        }
        freeCertificate(certificate);
        freeKey(privateKey);
    }
}

// Private keys of every kind OpenSSL reads, as the openssl CLI writes them
// (PKCS#8 and each algorithm's own structure), are within the bounds, and
// so are keys at each bound; one past a bound is refused, naming it.
TEST_F(CertificatesTest, PrivateKeyShapesAreBounded) {
    using Crypto::PrivateKeyEncoding;
    const std::string d = pki().path("");
    cryptotest::writeFile(d + "dsa3072.param", cryptotest::bytesOf(kDsa3072Parameters));
    const struct {
        const char* options;             // of openssl genpkey
        PrivateKeyEncoding traditional;  // kPkcs8: none
    } kinds[] = {
        {"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", PrivateKeyEncoding::kRsa},
        {"-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048", PrivateKeyEncoding::kPkcs8},
        {"-paramfile dsa3072.param", PrivateKeyEncoding::kDsa},
        {"-algorithm DH -pkeyopt group:ffdhe8192", PrivateKeyEncoding::kPkcs8},
        {"-algorithm DHX -pkeyopt dh_rfc5114:3", PrivateKeyEncoding::kPkcs8},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", PrivateKeyEncoding::kEc},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:explicit", PrivateKeyEncoding::kEc},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:sect571r1", PrivateKeyEncoding::kEc},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:secp521r1 -pkeyopt ec_param_enc:explicit",
         PrivateKeyEncoding::kEc},
        {"-algorithm EC -pkeyopt ec_paramgen_curve:sect571r1 -pkeyopt ec_param_enc:explicit",
         PrivateKeyEncoding::kEc},
        {"-algorithm SM2", PrivateKeyEncoding::kPkcs8},
        {"-algorithm X25519", PrivateKeyEncoding::kPkcs8},
        {"-algorithm X448", PrivateKeyEncoding::kPkcs8},
        {"-algorithm ED25519", PrivateKeyEncoding::kPkcs8},
        {"-algorithm ED448", PrivateKeyEncoding::kPkcs8},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.options);
        mustRun("cd " + d + " && openssl genpkey " + kind.options + " -out kind.key");
        mustRun("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + d + "kind.key -out " + d + "kind.der");
        std::vector<std::pair<PrivateKeyEncoding, std::string>> encodings = {
            {PrivateKeyEncoding::kPkcs8, cryptotest::readFile(d + "kind.der")}};
        if (kind.traditional != PrivateKeyEncoding::kPkcs8) {
            // openssl pkey writes a key's own structure as DER.
            mustRun("openssl pkey -outform DER -in " + d + "kind.key -out " + d + "kind.own");
            encodings.emplace_back(kind.traditional, cryptotest::readFile(d + "kind.own"));
        }
        for (const auto& [encoding, der] : encodings) {
            std::string error;
            EXPECT_TRUE(Crypto::checkPrivateKeyShape(encoding, reinterpret_cast<const std::uint8_t*>(der.data()),
                                                     der.size(), error))
                << error;
        }
    }

    using cryptotest::der::dsaPrivateKeyInfo;
    const Bytes unknownAlgorithm =
        pkcs8(cryptotest::der::seq(cryptotest::der::oid({0x2a, 0x03, 0x04})), Bytes{0x04, 0x00});
    const struct {
        const char* name;
        Bytes key;
        std::string error;  // empty: within the bounds
    } cases[] = {
        {"RSA at the bound", pkcs8(kRsaAlgorithm, rsaPrivateKey(16384)), ""},
        {"RSA past it", pkcs8(kRsaAlgorithm, rsaPrivateKey(16385)),
         "an RSA key whose modulus has 16385 bits, above the limit of 16384"},
        {"DSA at the bounds", dsaPrivateKeyInfo(4096, 256, 4096, 256), ""},
        {"DSA p past it", dsaPrivateKeyInfo(4097, 256, 4096, 256),
         "a DSA key whose p has 4097 bits, above the limit of 4096"},
        {"DSA g longer than p", dsaPrivateKeyInfo(2048, 256, 2049, 256),
         "a DSA key whose g has 2049 bits, above the limit of 2048"},
        {"DH at the bound", dhPrivateKeyInfo(8192, 8192), ""},
        {"DH private value longer than p", dhPrivateKeyInfo(2048, 2049),
         "a DH key whose private value has 2049 bits, above the limit of 2048"},
        {"EC at the bound", ecPrivateKeyInfo(72), ""},
        {"EC past it", ecPrivateKeyInfo(73), "an EC key whose private value has 73 octets, above the limit of 72"},
        {"EC implicit curve",
         pkcs8(cryptotest::der::seq(cryptotest::der::cat({kEcPublicKey, Bytes{0x05, 0x00}})),
               cryptotest::der::seq(
                   cryptotest::der::cat({cryptotest::der::smallInteger(1), cryptotest::der::octets(Bytes(32, 1))}))),
         "an EC key whose curve is not given"},
        {"EC on P-256 spelled out", ecKeyOn(p256Parameters(false), true), ""},
        {"EC on a curve that is no named one", ecKeyOn(p256Parameters(true), true),
         "an EC key on a curve given by parameters that name no curve"},
        {"EC on parameters past their bound",
         ecKeyOn(cryptotest::der::seq(Bytes(1024, 0x05)), true),
         "an EC key on a curve given by parameters that name no curve"},
        {"another algorithm", unknownAlgorithm,
         "a key of an algorithm other than RSA, DSA, DH, EC, X25519, X448, Ed25519 and Ed448"},
        {"not an encoding", Bytes{0x30, 0x05, 0x02, 0x01}, "a key whose encoding does not read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(Crypto::checkPrivateKeyShape(PrivateKeyEncoding::kPkcs8, c.key.data(), c.key.size(), error),
                  c.error.empty());
        EXPECT_EQ(error, c.error);
    }
}

// A PEM private key is read before OpenSSL decodes it, as a bundle's is,
// under every name OpenSSL takes a private key from: a DSA key of oversized
// numbers, as PKCS#8 or in its own structure, also behind the certificate in
// one text, also under "ENCRYPTED PRIVATE KEY" in the clear, under the
// algorithm's name in any case or another algorithm's name, and beside a
// short header OpenSSL passes over, fails to read as a key that does not read
// fails, and the signing diagnosis names the bound. A block of another name
// is never taken for a key. A DSA key of 3072 bits reads in both forms and
// under those names too, also beside an encrypted key, which is never read.
TEST_F(CertificatesTest, PemPrivateKeysAreBoundedBeforeDecoding) {
    using namespace cryptotest::der;
    const std::string d = pki().path("");
    cryptotest::writeFile(d + "dsa3072.param", cryptotest::bytesOf(kDsa3072Parameters));
    mustRun("openssl genpkey -paramfile " + d + "dsa3072.param -out " + d + "dsa.key");
    mustRun("openssl req -x509 -key " + d + "dsa.key -out " + d + "dsa.pem -subj /CN=dsa -days 2");
    mustRun("openssl pkey -traditional -in " + d + "dsa.key -out " + d + "dsa-own.key");
    mustRun("openssl pkey -outform DER -in " + d + "dsa.key -out " + d + "dsa-own.der");
    mustRun("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + d + "dsa.key -out " + d + "dsa.der");
    const std::string encrypted = mustRun("openssl pkcs8 -topk8 -v2 aes256 -passout pass:x -in " + d + "dsa.key");
    const std::string certificate = pki().text("dsa.pem");
    const Bytes oversized = dsaPrivateKeyInfo(5000, 256, 4999, 5000);
    const Bytes ownForm = dsaOwnPrivateKey(5000, 256, 4999, 4999, 200);
    const Bytes dsa3072 = cryptotest::readBytes(d + "dsa.der");
    const Bytes dsa3072Own = cryptotest::readBytes(d + "dsa-own.der");
    const std::string p5000 = "a DSA key whose p has 5000 bits, above the limit of 4096";
    cryptotest::writeFile(d + "renamed.key", pemBlock("dsa PRIVATE KEY", oversized));
    const std::string noKey = "the key text holds no readable PEM private key (an encrypted key is not read)";
    const struct {
        const char* name;
        std::string key;
        std::string problem;  // of describeSigningProblem; empty: it reads
    } cases[] = {
        {"PKCS#8", pemBlock("PRIVATE KEY", oversized), p5000},
        {"its own structure", pemBlock("DSA PRIVATE KEY", ownForm), p5000},
        {"behind the certificate", certificate + pemBlock("PRIVATE KEY", dsaPrivateKeyInfo(3072, 256, 3072, 3072)),
         "a DSA key whose private value has 3072 bits, above the limit of 256"},
        {"PKCS#8 in the clear as an encrypted key", pemBlock("ENCRYPTED PRIVATE KEY", oversized), p5000},
        {"its own structure, the name in small letters", pemBlock("dsa PRIVATE KEY", ownForm), p5000},
        {"PKCS#8, the name in mixed letters", pemBlock("DsA PRIVATE KEY", oversized), p5000},
        {"PKCS#8 under another algorithm's name", pemBlock("rsa PRIVATE KEY", oversized), p5000},
        {"PKCS#8 under SM2's name", pemBlock("SM2 PRIVATE KEY", oversized), p5000},
        {"PKCS#8 under EC's name", pemBlock("Ec PRIVATE KEY", oversized), p5000},
        {"behind an encrypted key", encrypted + pemBlock("ENCRYPTED PRIVATE KEY", oversized), p5000},
        {"in a key file", "@file://" + d + "renamed.key", p5000},
        {"behind a short header",
         "-----BEGIN PRIVATE KEY-----\nA:bcdefgh\n\n" +
             pemBlock("PRIVATE KEY", oversized).substr(std::string("-----BEGIN PRIVATE KEY-----\n").size()),
         p5000},
        {"under a parameters' name", pemBlock("DSA PARAMETERS", oversized), noKey},
        {"under a public key's name", pemBlock("DSA PUBLIC KEY", ownForm), noKey},
        {"behind a header OpenSSL refuses",
         "-----BEGIN PRIVATE KEY-----\nComment: hello\n\n" +
             pemBlock("PRIVATE KEY", oversized).substr(std::string("-----BEGIN PRIVATE KEY-----\n").size()),
         noKey},
        {"3072 bits as PKCS#8", pki().text("dsa.key"), ""},
        {"3072 bits in its own structure", pki().text("dsa-own.key"), ""},
        {"3072 bits before an encrypted key",
         pki().text("dsa.key") + mustRun("openssl pkey -in " + d + "dsa.key -aes256 -passout pass:x"), ""},
        {"3072 bits behind an encrypted key", encrypted + pki().text("dsa.key"), ""},
        {"3072 bits as PKCS#8 in the clear as an encrypted key", pemBlock("ENCRYPTED PRIVATE KEY", dsa3072), ""},
        {"3072 bits in its own structure, the name in small letters", pemBlock("dsa PRIVATE KEY", dsa3072Own), ""},
        {"3072 bits behind the parameters", pemBlock("DSA PARAMETERS", dsa3072Own) + pki().text("dsa-own.key"),
         ""},
        {"an encrypted key alone", encrypted, noKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool reads = c.problem.empty();
        X509* x509 = nullptr;
        EVP_PKEY* key = nullptr;
        std::string error;
        EXPECT_EQ(loadCertificateAndKey(certificate, c.key, &x509, nullptr, &key, error), reads);
        EXPECT_EQ(error, reads ? "" : "PEM_read_bio_PrivateKey() failed");
        if (reads) {
            EXPECT_EQ(X509_check_private_key(x509, key), 1);
        }
        freeCertificate(x509);
        freeKey(key);
        Crypto::X509Ptr held;
        Crypto::EvpPkeyPtr heldKey;
        error.clear();
        EXPECT_EQ(Crypto::loadPemCertificateAndKey(certificate, c.key, held, nullptr, &heldKey, error), reads);
        const std::string origin =
            c.key.starts_with("@file://") ? "the key file '" + c.key.substr(8) + "'" : std::string("the key text");
        const std::string problem =
            reads || c.problem == noKey ? c.problem : origin + " holds a private key that is not read: " + c.problem;
        EXPECT_EQ(Crypto::describeSigningProblem(certificate, c.key), problem);
        std::string bound;
        std::string resolved = c.key;
        resolvePrivateKeyReference(resolved);
        EXPECT_EQ(Crypto::checkPemPrivateKeys(resolved, bound), reads || c.problem == noKey);
    }
}

// Keys are read from the blocks OpenSSL reads them from, judged by OpenSSL's
// own PEM key reader: every kind of key, as PKCS#8 and in its algorithm's own
// structure, under every name a key is written under, beside names no key is
// read from, and under headers OpenSSL passes over or refuses. Where a key
// reads, it is the key OpenSSL reads. Two differences are kept on purpose: a
// block named for parameters or a public key is never read as a private key
// (OpenSSL reads one there), and a block named for one algorithm may hold
// another's PKCS#8 key (OpenSSL refuses that one).
TEST_F(CertificatesTest, PemKeysAreReadWhereOpensslReadsThem) {
    const std::string d = pki().path("");
    cryptotest::writeFile(d + "dsa3072.param", cryptotest::bytesOf(kDsa3072Parameters));
    const struct {
        const char* kind;     // as OpenSSL names it, and the PEM name of its own structure
        const char* options;  // of openssl genpkey
        bool ownStructure;
    } kinds[] = {
        {"RSA", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024", true},
        {"DSA", "-paramfile dsa3072.param", true},
        {"EC", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", true},
        {"SM2", "-algorithm SM2", true},
        {"RSA-PSS", "-algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024", false},
        {"DH", "-algorithm DH -pkeyopt group:ffdhe2048", false},
        {"ED25519", "-algorithm ED25519", false},
    };
    const char* const names[] = {"PRIVATE KEY",     "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY",  "rsa PRIVATE KEY",
                                 "DSA PRIVATE KEY", "dSa PRIVATE KEY",       "EC PRIVATE KEY",   "ec PRIVATE KEY",
                                 "SM2 PRIVATE KEY", "sm2 PRIVATE KEY",       "DH PRIVATE KEY",   "RSA-PSS PRIVATE KEY",
                                 "ED25519 PRIVATE KEY", "ANY PRIVATE KEY",   "DSA  PRIVATE KEY", "PRIVATE KEYS",
                                 "CERTIFICATE",     "PUBLIC KEY",            "RSA PUBLIC KEY",   "DSA PUBLIC KEY",
                                 "DSA PARAMETERS",  "EC PARAMETERS",         "DH PARAMETERS",    "SM2 PARAMETERS"};
    // The names OpenSSL reads an algorithm's own structure under (the name
    // in any case, SM2's as it stands); a PKCS#8 key of any algorithm is
    // read under them too.
    const auto namesAnAlgorithm = [](std::string_view name) {
        constexpr std::string_view kSuffix = " PRIVATE KEY";
        if (name == "SM2 PRIVATE KEY" || !name.ends_with(kSuffix)) {
            return name == "SM2 PRIVATE KEY";
        }
        std::string algorithm(name.substr(0, name.size() - kSuffix.size()));
        for (char& c : algorithm) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return algorithm == "RSA" || algorithm == "DSA" || algorithm == "EC";
    };
    const auto forParametersOrAPublicKey = [](std::string_view name) {
        return name.ends_with("PARAMETERS") || name.ends_with("PUBLIC KEY");
    };
    std::size_t read = 0;
    for (const auto& kind : kinds) {
        mustRun("cd " + d + " && openssl genpkey " + kind.options + " -out kind.key");
        mustRun("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + d + "kind.key -out " + d + "kind.p8");
        std::vector<std::pair<const char*, Bytes>> encodings = {{"PKCS#8", cryptotest::readBytes(d + "kind.p8")}};
        if (kind.ownStructure) {
            mustRun("openssl pkey -outform DER -in " + d + "kind.key -out " + d + "kind.own");
            encodings.emplace_back("own", cryptotest::readBytes(d + "kind.own"));
        }
        for (const auto& [encoding, der] : encodings) {
            for (const char* name : names) {
                SCOPED_TRACE(std::string(kind.kind) + " " + encoding + " under \"" + name + "\"");
                const std::string text = pemBlock(name, der);
                Crypto::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
                Crypto::EvpPkeyPtr opensslKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
                ERR_clear_error();
                std::string error;
                Crypto::EvpPkeyPtr ourKey = Crypto::readPemPrivateKey(text, error);
                EXPECT_EQ(error, "");
                bool expected = opensslKey != nullptr;
                if (forParametersOrAPublicKey(name)) {
                    expected = false;
                } else if (std::string_view(encoding) == "PKCS#8" && namesAnAlgorithm(name)) {
                    expected = true;
                }
                EXPECT_EQ(ourKey != nullptr, expected);
                if (ourKey != nullptr && opensslKey != nullptr) {
                    EXPECT_EQ(EVP_PKEY_eq(ourKey.get(), opensslKey.get()), 1);
                }
                read += ourKey != nullptr ? 1 : 0;
            }
        }
    }
    EXPECT_GT(read, 0u);
}

// A key written with explicit parameters that are exactly a named curve's
// (P-256 here: as `openssl ecparam -genkey` and as PKCS#8 write it) reads as
// that named curve, and is written back with the curve's name; parameters
// that name no curve are refused in both forms, with the reason.
TEST_F(CertificatesTest, EcKeysOnANamedCurveSpelledOutReadAsThatCurve) {
    const std::string d = pki().path("");
    mustRun("openssl ecparam -name prime256v1 -param_enc explicit -genkey -out " + d + "ecparam.key");
    mustRun("openssl pkcs8 -topk8 -nocrypt -in " + d + "ecparam.key -out " + d + "explicit8.key");
    mustRun("openssl req -x509 -key " + d + "ecparam.key -out " + d + "ecparam.pem -subj /CN=ecparam -days 2");
    const std::string certificate = pki().text("ecparam.pem");
    for (const char* file : {"ecparam.key", "explicit8.key"}) {
        SCOPED_TRACE(file);
        std::string error;
        Crypto::X509Ptr x509;
        Crypto::EvpPkeyPtr key;
        ASSERT_TRUE(Crypto::loadPemCertificateAndKey(certificate, pki().text(file), x509, nullptr, &key, error));
        char curve[64] = {};
        char encoding[64] = {};
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof(curve), nullptr);
        EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof(encoding), nullptr);
        EXPECT_STREQ(curve, "prime256v1");
        EXPECT_STREQ(encoding, "named_curve");
        EXPECT_EQ(X509_check_private_key(x509.get(), key.get()), 1);
        // Written back, the key names its curve.
        cryptotest::writeFile(d + "written.key", privateKeyToPem(key.get()));
        EXPECT_NE(mustRun("openssl asn1parse -in " + d + "written.key").find("prime256v1"), std::string::npos);
    }
    for (const bool asPkcs8 : {true, false}) {
        SCOPED_TRACE(asPkcs8 ? "PKCS#8" : "its own structure");
        const std::string custom = pemBlock(asPkcs8 ? "PRIVATE KEY" : "EC PRIVATE KEY",
                                            ecKeyOn(p256Parameters(true), asPkcs8));
        X509* x509 = nullptr;
        EVP_PKEY* key = nullptr;
        std::string error;
        EXPECT_FALSE(loadCertificateAndKey(certificate, custom, &x509, nullptr, &key, error));
        EXPECT_EQ(Crypto::describeSigningProblem(certificate, custom),
                  "the key text holds a private key that is not read: an EC key on a curve given by parameters "
                  "that name no curve");
    }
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
