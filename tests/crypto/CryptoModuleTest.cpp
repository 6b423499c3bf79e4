// Crypto module set-up and tear-down, and the one FIPS attempt per process.
// Debian ships no FIPS provider, so activation takes its failure path here.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "crypto/CaCache.h"
#include "crypto/CryptoModule.h"
#include "crypto/TestPki.h"
#include "crypto/TlsContext.h"
#include "foundation/RecordingLogger.h"

namespace {

// Hashes the three bytes of "abc" and checks only success and the 32-byte length, not the digest
// value. That is enough to show that OpenSSL can still supply SHA-256.
bool sha256Works() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr) == 1 && length == 32;
}

// Starts from a torn-down module, since an earlier test in the same process may have set it up,
// and only a set-up that really runs clears the variables.
TEST(CryptoModule, SetUpKeepsTheEnvironmentAwayFromOpenssl) {
    deinitCryptoModule();
    EXPECT_FALSE(isCryptoModuleReady());
    const char* variables[] = {"OPENSSL_CONF",  "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES",
                               "SSL_CERT_FILE", "SSL_CERT_DIR",         "OPENSSL_ia32cap", "RANDFILE",
                               "QLOGDIR",       "OSSL_QFILTER"};
    for (const char* name : variables) {
        setenv(name, "/nonexistent", 1);
    }
    EXPECT_TRUE(initCryptoModule(nullptr, nullptr));
    EXPECT_TRUE(isCryptoModuleReady());
    for (const char* name : variables) {
        EXPECT_EQ(std::getenv(name), nullptr) << name;
    }
    // Later calls change nothing.
    setenv("SSL_CERT_FILE", "/nonexistent", 1);
    // SSL_CERT_FILE is set again after the first set-up. It survives this call, which shows that a
    // repeated call returns true without clearing the environment a second time.
    EXPECT_TRUE(initCryptoModule(nullptr, nullptr));
    EXPECT_NE(std::getenv("SSL_CERT_FILE"), nullptr);
    unsetenv("SSL_CERT_FILE");
    EXPECT_NE(getCryptoLibraryVersion().find("OpenSSL 3"), std::string::npos);
}

// Moves the OS trust store setting off its default, tears the module down and expects the default
// back. The second set-up and the digest then show that tear-down is not final for the process.
TEST(CryptoModule, TearDownResetsTheTrustState) {
    ASSERT_TRUE(initCryptoModule(nullptr, nullptr));
    setTrustedRootCertificateLocations(nullptr);
    setUseOsTrustStore(false);
    deinitCryptoModule();
    EXPECT_FALSE(isCryptoModuleReady());
    EXPECT_TRUE(Crypto::processCaCache().usesOsTrustStore());
    EXPECT_TRUE(Crypto::processCaCache().locations().empty());
    EXPECT_TRUE(initCryptoModule(nullptr, nullptr));
    EXPECT_TRUE(isCryptoModuleReady());
    EXPECT_TRUE(sha256Works());
}

// Needs to make the first setFipsCrypto call in its process, because a later one is refused
// without logging and the expected lines would be missing.
TEST(CryptoModule, FipsActivationFailsWithoutItsModuleAndIsNeverRetried) {
    ASSERT_TRUE(initCryptoModule(nullptr, nullptr));
    testsupport::ScopedTempDir folder;
    ASSERT_TRUE(folder.ok());
    testsupport::RecordingLogger log;
    // Backslashes of a folder written the Windows way are read as '/'.
    const std::string given = folder.file("") + "fips\\modules";
    EXPECT_FALSE(setFipsCrypto(given.c_str(), true, nullptr, nullptr));
    EXPECT_FALSE(isFipsModeActive());

    // The folder given as fips\modules must show up in the log as fips/modules, with the module's
    // file name added.
    const std::string modulePath = folder.file("") + "fips/modules/vkl-fips.so";
    bool announced = false;
    bool failedFatally = false;
    // The announcement carries the generated configuration after its first line, so the section,
    // module path and MAC entries are looked for in that same message. The fatal line may come
    // anywhere in the log.
    for (const auto& line : log.lines()) {
        if (line.level == ILogger::kInfo && line.tag == "Crypto" &&
            line.message.starts_with("loading fips module '" + modulePath + "'\n")) {
            announced = true;
            EXPECT_NE(line.message.find("[fips_sect]\nactivate = 1\n"), std::string::npos);
            EXPECT_NE(line.message.find("\nmodule = " + modulePath + "\n"), std::string::npos);
            EXPECT_NE(line.message.find("\nmodule-mac = "), std::string::npos);
        }
        failedFatally |= line.level == ILogger::kFatal && line.tag == "Crypto";
    }
    EXPECT_TRUE(announced);
    EXPECT_TRUE(failedFatally);
    // Null was passed for both lists, yet the getters return these values even though activation
    // failed.
    EXPECT_EQ(fipsCurves(), "secp521r1:secp384r1:secp256r1");
    EXPECT_EQ(fipsCipherSuites(), "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256");

    // The second attempt is refused silently, even with other settings.
    const std::size_t lines = log.lines().size();
    // This call passes a different curve and suite. An unchanged line count shows the silence, and
    // the unchanged curve list shows that prime256v1 was not stored.
    EXPECT_FALSE(setFipsCrypto(given.c_str(), false, "prime256v1", "TLS_AES_128_GCM_SHA256"));
    EXPECT_EQ(log.lines().size(), lines);
    EXPECT_EQ(fipsCurves(), "secp521r1:secp384r1:secp256r1");

    // The failed attempt leaves the ordinary algorithms working.
    EXPECT_TRUE(sha256Works());
    // Creating a TLS client context checks more than the digest does. SSL_CTX_free accepts null,
    // so the test can go on to it after a failed expectation.
    SSL_CTX* context = newSslContext(TLS_client_method());
    EXPECT_NE(context, nullptr);
    SSL_CTX_free(context);
}

}  // namespace
