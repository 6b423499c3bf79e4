// Signer, Verifier and the one-shot signing functions against the openssl
// CLI, with RSA-2048 and P-256 certificates made by `openssl req`.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/CryptoErrors.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/Signer.h"
#include "crypto/Verifier.h"
#include "foundation/Encoding.h"

namespace {

using cryptotest::Bytes;

struct KeyPair {
    const char* name;
    std::string certificate;  // PEM
    std::string privateKey;   // PEM
};

class SignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::ScopedTempDir();
        makePair("rsa", "-newkey rsa:2048");
        makePair("ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
        // P-256 spelled out by its parameters, as older tools and some
        // hardware write it: as PKCS#8, and as `openssl ecparam -genkey`
        // writes it (the parameters' block, then the key's own structure).
        makePair("ec-explicit", "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -pkeyopt ec_param_enc:explicit");
        cryptotest::mustRun("openssl ecparam -name prime256v1 -param_enc explicit -genkey -out " +
                            dir_->file("ecparam.pem") + " && openssl req -x509 -key " + dir_->file("ecparam.pem") +
                            " -subj /CN=ondrix-ecparam -days 2 -out " + dir_->file("ecparam.crt") +
                            " && openssl x509 -pubkey -noout -in " + dir_->file("ecparam.crt") + " -out " +
                            dir_->file("ecparam.pub") + " && cp " + dir_->file("ecparam.pem") + " " +
                            dir_->file("ecparam.key"));
        cryptotest::mustRun(
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass "
            "pass:secret -out " +
            dir_->file("locked.key"));
        pairs_ = {{"rsa", cryptotest::readFile(dir_->file("rsa.crt")), cryptotest::readFile(dir_->file("rsa.key"))},
                  {"ec", cryptotest::readFile(dir_->file("ec.crt")), cryptotest::readFile(dir_->file("ec.key"))}};
        for (const char* name : {"ec-explicit", "ecparam"}) {
            pairs_.push_back({name, cryptotest::readFile(dir_->file(std::string(name) + ".crt")),
                              cryptotest::readFile(dir_->file(std::string(name) + ".key"))});
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static void makePair(const std::string& name, const std::string& keyOptions) {
        cryptotest::mustRun("openssl req -x509 " + keyOptions + " -nodes -subj /CN=ondrix-" + name +
                            " -days 2 -keyout " + dir_->file(name + ".key") + " -out " + dir_->file(name + ".crt"));
        cryptotest::mustRun("openssl x509 -pubkey -noout -in " + dir_->file(name + ".crt") + " -out " +
                            dir_->file(name + ".pub"));
    }

    // True when `openssl dgst -verify` accepts `signature` over `data`.
    static bool cliVerifies(const std::string& name, const Bytes& data, const Bytes& signature) {
        cryptotest::writeFile(dir_->file("data.bin"), data);
        cryptotest::writeFile(dir_->file("sig.bin"), signature);
        const cryptotest::CommandResult result =
            cryptotest::runCommand("openssl dgst -sha256 -verify " + dir_->file(name + ".pub") + " -signature " +
                                   dir_->file("sig.bin") + " " + dir_->file("data.bin"));
        return result.exitCode == 0 && result.output.find("Verified OK") != std::string::npos;
    }

    static Bytes cliSign(const std::string& name, const Bytes& data) {
        cryptotest::writeFile(dir_->file("data.bin"), data);
        cryptotest::mustRun("openssl dgst -sha256 -sign " + dir_->file(name + ".key") + " -out " +
                            dir_->file("cli.sig") + " " + dir_->file("data.bin"));
        return cryptotest::readBytes(dir_->file("cli.sig"));
    }

    static testsupport::ScopedTempDir* dir_;
    static std::vector<KeyPair> pairs_;
};

testsupport::ScopedTempDir* SignatureTest::dir_ = nullptr;
std::vector<KeyPair> SignatureTest::pairs_;

const Bytes kData = cryptotest::bytesOf("timeline event 42: the quick brown fox jumps over the lazy dog");

TEST_F(SignatureTest, OurSignaturesVerifyWithOpenssl) {
    for (const KeyPair& pair : pairs_) {
        SCOPED_TRACE(pair.name);
        Crypto::Signer signer;
        ASSERT_TRUE(signer.init(pair.certificate, pair.privateKey));
        ASSERT_TRUE(signer.update(kData.data(), 10));
        ASSERT_TRUE(signer.update(kData.data() + 10, kData.size() - 10));
        ASSERT_TRUE(signer.finish());
        const Bytes signature = signer.getSignature();
        EXPECT_EQ(signer.getSignatureHex(), Utils::bytesToHex(signature.data(), signature.size()));
        EXPECT_EQ(signer.getCertificatePem(), pair.certificate);
        EXPECT_TRUE(cliVerifies(pair.name, kData, signature));

        Bytes oneShot;
        std::string error;
        ASSERT_TRUE(
            signUsingCertificatePem(kData.data(), kData.size(), pair.certificate, pair.privateKey, oneShot, error))
            << error;
        EXPECT_TRUE(cliVerifies(pair.name, kData, oneShot));
        Bytes other = kData;
        other[0] ^= 1;
        EXPECT_FALSE(cliVerifies(pair.name, other, oneShot));
    }
}

// RSA PKCS#1 v1.5 is deterministic: the same bytes as `openssl dgst -sign`.
TEST_F(SignatureTest, RsaSignatureEqualsOpenssls) {
    Bytes signature;
    std::string error;
    ASSERT_TRUE(signUsingCertificatePem(kData.data(), kData.size(), pairs_[0].certificate, pairs_[0].privateKey,
                                        signature, error));
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_EQ(cryptotest::toHex(signature), cryptotest::toHex(cliSign("rsa", kData)));
}

TEST_F(SignatureTest, VerifierChecksOpensslSignatures) {
    for (const KeyPair& pair : pairs_) {
        SCOPED_TRACE(pair.name);
        const Bytes signature = cliSign(pair.name, kData);
        auto verify = [&](const Bytes& data, const Bytes& sig) {
            Crypto::Verifier verifier;
            EXPECT_TRUE(verifier.init(pair.certificate));
            EXPECT_TRUE(verifier.update(data.data(), data.size()));
            return verifier.finish(sig.data(), sig.size());
        };
        EXPECT_TRUE(verify(kData, signature));
        Bytes data = kData;
        data.back() ^= 0x80;
        EXPECT_FALSE(verify(data, signature));
        Bytes damaged = signature;
        damaged[damaged.size() / 2] ^= 1;
        EXPECT_FALSE(verify(kData, damaged));
        EXPECT_FALSE(verify(kData, Bytes(signature.begin(), signature.end() - 1)));

        // The other pair's certificate does not verify it.
        const KeyPair& other = &pair == &pairs_[0] ? pairs_[1] : pairs_[0];
        Crypto::Verifier verifier;
        ASSERT_TRUE(verifier.init(other.certificate));
        verifier.update(kData.data(), kData.size());
        EXPECT_FALSE(verifier.finish(signature.data(), signature.size()));
    }
}

TEST_F(SignatureTest, SignatureVerifierRemembersFailure) {
    const KeyPair& pair = pairs_[1];
    const Bytes signature = cliSign(pair.name, kData);
    Crypto::SignatureVerifier verifier;
    IVerifier& record = verifier;

    ASSERT_TRUE(record.init(pair.certificate.c_str()));
    record.update(kData.data(), 5);
    record.update(kData.data() + 5, kData.size() - 5);
    EXPECT_FALSE(record.hasFailed());
    EXPECT_TRUE(record.verify(signature.data(), signature.size()));
    EXPECT_FALSE(record.hasFailed());

    ASSERT_TRUE(record.init(pair.certificate.c_str()));
    record.update(kData.data(), kData.size() - 1);
    EXPECT_FALSE(record.verify(signature.data(), signature.size()));
    EXPECT_TRUE(record.hasFailed());
    record.reset();
    EXPECT_FALSE(record.hasFailed());

    // Without a certificate every step fails.
    EXPECT_FALSE(record.init("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    EXPECT_TRUE(record.hasFailed());
    record.reset();
    record.update(kData.data(), kData.size());
    EXPECT_TRUE(record.hasFailed());
    EXPECT_FALSE(record.init(nullptr));
    EXPECT_FALSE(record.verify(signature.data(), signature.size()));
}

TEST_F(SignatureTest, CrLfPemTextsAreAccepted) {
    for (const KeyPair& pair : pairs_) {
        std::string certificate;
        std::string privateKey;
        for (const char c : pair.certificate) {
            certificate += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        for (const char c : pair.privateKey) {
            privateKey += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        Crypto::Signer signer;
        ASSERT_TRUE(signer.init(certificate, privateKey)) << pair.name;
        EXPECT_EQ(signer.getCertificatePem(), pair.certificate);
        ASSERT_TRUE(signer.update(kData.data(), kData.size()));
        ASSERT_TRUE(signer.finish());
        Crypto::Verifier verifier;
        ASSERT_TRUE(verifier.init(certificate));
        verifier.update(kData.data(), kData.size());
        EXPECT_TRUE(verifier.finish(signer.getSignature().data(), signer.getSignature().size()));
    }
}

TEST_F(SignatureTest, FileReferencesAreResolved) {
    for (const KeyPair& pair : pairs_) {
        for (const std::string prefix : {"@file://", "@"}) {
            const std::string certificate = prefix + dir_->file(std::string(pair.name) + ".crt");
            const std::string privateKey = prefix + dir_->file(std::string(pair.name) + ".key");
            Crypto::Signer signer;
            ASSERT_TRUE(signer.init(certificate, privateKey)) << pair.name << " " << prefix;
            EXPECT_EQ(signer.getCertificatePem(), pair.certificate);
            ASSERT_TRUE(signer.update(kData.data(), kData.size()));
            ASSERT_TRUE(signer.finish());
            Crypto::Verifier verifier;
            ASSERT_TRUE(verifier.init(certificate));
            verifier.update(kData.data(), kData.size());
            EXPECT_TRUE(verifier.finish(signer.getSignature().data(), signer.getSignature().size()));
        }
    }
    Crypto::Verifier missing;
    EXPECT_FALSE(missing.init("@file://" + dir_->file("no-such.crt")));
}

TEST_F(SignatureTest, FailuresNameTheFailingStep) {
    const KeyPair& pair = pairs_[0];
    struct Case {
        const char* label;
        std::string certificate;
        std::string privateKey;
        const char* error;
    };
    const std::string locked = cryptotest::readFile(dir_->file("locked.key"));
    const Case cases[] = {
        {"bad certificate", "not a certificate", pair.privateKey, "PEM_read_bio_X509() failed"},
        {"unresolved reference", "@certstore://missing", pair.privateKey, "PEM_read_bio_X509() failed"},
        {"bad key", pair.certificate, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
         "PEM_read_bio_PrivateKey() failed"},
        // An encrypted key is refused at once, never prompted for.
        {"encrypted key", pair.certificate, locked, "PEM_read_bio_PrivateKey() failed"},
        {"no key", pair.certificate, "", "signUsingCertificate(): cert or privateKey is nullptr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes signature = {1, 2, 3};
        std::string error;
        EXPECT_FALSE(
            signUsingCertificatePem(kData.data(), kData.size(), c.certificate, c.privateKey, signature, error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(signature.empty());
        Crypto::Signer signer;
        EXPECT_FALSE(signer.init(c.certificate, c.privateKey));
        EXPECT_FALSE(signer.update(kData.data(), kData.size()));
        EXPECT_FALSE(signer.finish());
    }

    Bytes signature = {1};
    std::string error;
    EXPECT_FALSE(signUsingCertificate(kData.data(), kData.size(), nullptr, nullptr, signature, error));
    EXPECT_EQ(error, "signUsingCertificate(): cert or privateKey is nullptr");
    EXPECT_TRUE(signature.empty());
}

TEST_F(SignatureTest, LifecycleOfSignerAndVerifier) {
    const KeyPair& pair = pairs_[1];
    Crypto::Signer signer;
    ASSERT_TRUE(signer.init(pair.certificate, pair.privateKey));
    signer.update(kData.data(), kData.size());
    ASSERT_TRUE(signer.finish());
    const std::string hex = signer.getSignatureHex();
    signer.reset();
    EXPECT_TRUE(signer.getSignature().empty());
    EXPECT_EQ(signer.getSignatureHex(), hex);  // the texts survive reset
    EXPECT_EQ(signer.getCertificatePem(), pair.certificate);
    EXPECT_FALSE(signer.update(kData.data(), kData.size()));

    // A second init with a key-less text does not sign with the earlier key.
    ASSERT_TRUE(signer.init(pair.certificate, pair.privateKey));
    EXPECT_FALSE(signer.init(pair.certificate, ""));
    EXPECT_FALSE(signer.finish());

    Crypto::Verifier verifier;
    EXPECT_FALSE(verifier.update(kData.data(), kData.size()));
    EXPECT_FALSE(verifier.finish(kData.data(), 8));
    EXPECT_FALSE(verifier.init(""));
    ASSERT_TRUE(verifier.init(pair.certificate));
    verifier.reset();
    EXPECT_FALSE(verifier.update(kData.data(), kData.size()));
}

TEST_F(SignatureTest, GetCryptoErrorsDrainsTheQueue) {
    getCryptoErrors();
    EXPECT_TRUE(getCryptoErrors().empty());
    Crypto::Verifier verifier;
    EXPECT_FALSE(verifier.init("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
    const std::vector<std::string> errors = getCryptoErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("error:"), std::string::npos);
    EXPECT_TRUE(getCryptoErrors().empty());
}

}  // namespace
