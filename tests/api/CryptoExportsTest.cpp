// The crypto exports, checked against the openssl CLI: sealed buffers it can
// open (and that we open from it), signatures it verifies, and certificate
// descriptors of a PKI it made.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/ResultText.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/TestPki.h"
#include "foundation/RecordingLogger.h"
#include "ondrix/ondrix.h"

namespace {

using cryptotest::Bytes;
using cryptotest::TestPki;

// Read as hexadecimal digit pairs, not as characters: these 32 digits are a 16-byte password, and
// the openssl command below passes them as hexpass to match.
constexpr const char* kPassword = "00112233445566778899AABBCCDDEEFF";
// Used as plain text, dashes included, so openssl gets it through salt: and not hexsalt:. It has
// to equal the salt the library derives its keys with, or neither side opens the other's buffers.
constexpr const char* kKeyDerivationSalt = "0434541e-578b-4796-b270-3dc9befcb765";

// The sealed size of n plain bytes: IV plus whole AES blocks with padding.
std::size_t sealedSize(std::size_t n) {
    // Padding is added even to whole blocks, hence the + 1: 15 bytes seal to 16 + 16 = 32, while
    // 16 bytes need a second block and seal to 16 + 32 = 48.
    return 16 + 16 * (n / 16 + 1);
}

// The same size gives the same bytes on each call. The factor 7 is odd, so the values repeat only
// after 256 positions, and blocks that are swapped or shifted within that span show up in a
// comparison.
Bytes patterned(std::size_t n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return bytes;
}

// Seals into a buffer with 32 spare bytes, the most sealing can add: 16 for the IV and up to 16 of
// padding. A refused call comes back as an empty buffer, so callers check the size or emptiness
// before they use it.
Bytes encrypt(const Bytes& plain, const char* password) {
    Bytes sealed(plain.size() + 32);
    const std::int32_t n = ondrixEncrypt(plain.data(), plain.size(), sealed.data(), password);
    // An error code is negative and would turn into an enormous size if it were cast, so it is
    // mapped to zero first.
    sealed.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return sealed;
}

// The library is started once for the whole suite, so state it keeps per process carries over from
// one test to the next, while each test gets its own fixture object and with it its own temporary
// folder.
class CryptoExportsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(ondrixWin32LibraryInit(), 1); }
    static void TearDownTestSuite() { ondrixWin32LibraryDeinit(); }

    // Checks the folder and the test PKI first, so that a broken setup is reported here and not as
    // a confusing openssl or parsing failure inside a test.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(TestPki::get().ok());
    }

    static std::string pem(const std::string& name) { return TestPki::get().text(name); }

    // Builds the JSON argument of the signing export. Going through the JSON library matters
    // because PEM text has line breaks, which must be escaped inside a JSON string.
    static std::string securityCertificate(const std::string& certificate, const std::string& key) {
        return nlohmann::json{{"certificate", certificate}, {"key", key}}.dump();
    }

    testsupport::ScopedTempDir folder_;
};

TEST_F(CryptoExportsTest, SealedBuffersRoundTrip) {
    // The sizes sit on both sides of a block boundary, plus one of many blocks; they seal to 32,
    // 32, 48, 48 and 1024 bytes.
    for (const std::size_t size : {1u, 15u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(size);
        const Bytes plain = patterned(size);
        const Bytes sealed = encrypt(plain, kPassword);
        ASSERT_EQ(sealed.size(), sealedSize(size));
        // The plain length is known only once the padding has been removed, so the output buffer
        // takes the sealed size, which is an upper bound, and is trimmed afterwards.
        Bytes opened(sealed.size());
        const std::int32_t n = ondrixDecrypt(sealed.data(), sealed.size(), opened.data(), kPassword);
        ASSERT_EQ(n, static_cast<std::int32_t>(size));
        opened.resize(size);
        EXPECT_EQ(opened, plain);
    }
    // A fresh IV every time.
    const Bytes plain = patterned(64);
    EXPECT_NE(encrypt(plain, kPassword), encrypt(plain, kPassword));
}

// Sealing accepts a null input when the size is 0 and yields the IV plus one block of pure
// padding. Opening that buffer returns -4, the same code as a failure, so a caller cannot tell an
// empty plain text from a refused buffer.
TEST_F(CryptoExportsTest, EmptyInputSealsButOpensToNothing) {
    std::uint8_t sealed[32];
    ASSERT_EQ(ondrixEncrypt(nullptr, 0, sealed, kPassword), 32);
    std::uint8_t opened[32];
    EXPECT_EQ(ondrixDecrypt(sealed, sizeof(sealed), opened, kPassword), -4);
}

// The sealed buffer is AES-256-CBC under PBKDF2-HMAC-SHA1(password bytes,
// fixed salt, 15000 rounds) with the IV in front: openssl opens ours, and we
// open what openssl sealed.
TEST_F(CryptoExportsTest, SealedBuffersInteroperateWithOpenssl) {
    // openssl kdf prints the key as hex pairs separated by colons; the trip through fromHex and
    // toHex leaves the bare digits that -K takes. The 64 digits checked next are the 32 bytes of
    // an AES-256 key.
    const std::string keyHex = cryptotest::toHex(cryptotest::fromHex(
        cryptotest::mustRun(std::string("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:") + kPassword +
                            " -kdfopt salt:" + kKeyDerivationSalt + " -kdfopt iter:15000 PBKDF2")));
    ASSERT_EQ(keyHex.size(), 64u);

    const Bytes plain = patterned(100);
    const Bytes sealed = encrypt(plain, kPassword);
    ASSERT_EQ(sealed.size(), sealedSize(plain.size()));
    const std::string ciphertext = folder_.file("ours.bin");
    // openssl enc expects ciphertext alone in its input file, so the 16 IV bytes are cut off here
    // and given through -iv. For 100 plain bytes the sealed buffer has 128 bytes, of which 112 go
    // into the file.
    cryptotest::writeFile(ciphertext, sealed.data() + 16, sealed.size() - 16);
    const std::string opened = cryptotest::mustRun("openssl enc -d -aes-256-cbc -K " + keyHex + " -iv " +
                                                   cryptotest::toHex(sealed.data(), 16) + " -in " + ciphertext);
    EXPECT_EQ(cryptotest::bytesOf(opened), plain);

    const std::string ivHex = "0f0e0d0c0b0a09080706050403020100";
    const std::string clear = folder_.file("clear.bin");
    cryptotest::writeFile(clear, plain);
    // Rebuilds the library's layout by hand: the IV first, then openssl's ciphertext. The IV is
    // chosen here, so opening succeeds only if the export takes it from the front of the buffer.
    Bytes theirs = cryptotest::fromHex(ivHex);
    const Bytes body = cryptotest::bytesOf(
        cryptotest::mustRun("openssl enc -e -aes-256-cbc -K " + keyHex + " -iv " + ivHex + " -in " + clear));
    theirs.insert(theirs.end(), body.begin(), body.end());
    Bytes output(theirs.size());
    ASSERT_EQ(ondrixDecrypt(theirs.data(), theirs.size(), output.data(), kPassword),
              static_cast<std::int32_t>(plain.size()));
    output.resize(plain.size());
    EXPECT_EQ(output, plain);
}

TEST_F(CryptoExportsTest, SealingRefusesBadArguments) {
    const Bytes plain = patterned(40);
    const Bytes sealed = encrypt(plain, kPassword);
    ASSERT_FALSE(sealed.empty());
    // Large enough for either direction at the real sizes: 40 plain bytes seal to 64, and the
    // buffer has 96.
    Bytes out(sealed.size() + 32);
    struct Case {
        const char* what;
        bool encrypting;
        const std::uint8_t* input;
        std::uint64_t size;
        std::uint8_t* output;
        const char* password;
    };
    // Each row spoils one argument and leaves the others valid, so the refusal can be put down to
    // that argument. The smallest length that opens is 32, an IV and one block, hence 31. Cutting
    // one byte from 64 leaves 47 after the IV, which is no multiple of 16. Sealing 2^31 - 32 bytes
    // would give 16 + (2^31 - 16) = 2^31, one more than a signed 32-bit result can hold.
    const Case cases[] = {
        {"odd password", true, plain.data(), plain.size(), out.data(), "ABC"},
        {"odd password", false, sealed.data(), sealed.size(), out.data(), "ABC"},
        {"password not hex", true, plain.data(), plain.size(), out.data(), "ZZ"},
        {"empty password", true, plain.data(), plain.size(), out.data(), ""},
        {"null password", false, sealed.data(), sealed.size(), out.data(), nullptr},
        {"no output buffer", true, plain.data(), plain.size(), nullptr, kPassword},
        {"no input buffer", false, nullptr, sealed.size(), out.data(), kPassword},
        {"shorter than IV and a block", false, sealed.data(), 31, out.data(), kPassword},
        {"damaged length", false, sealed.data(), sealed.size() - 1, out.data(), kPassword},
        // Refused before a byte is read: the result would not fit 32 bits.
        {"2^31 - 32 bytes", true, plain.data(), (std::uint64_t{1} << 31) - 32, out.data(), kPassword},
        {"2^31 bytes", false, sealed.data(), std::uint64_t{1} << 31, out.data(), kPassword},
        {"2^64 - 1 bytes", true, plain.data(), std::numeric_limits<std::uint64_t>::max(), out.data(), kPassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << (c.encrypting ? " (encrypt)" : " (decrypt)"));
        const std::int32_t result = c.encrypting ? ondrixEncrypt(c.input, c.size, c.output, c.password)
                                                 : ondrixDecrypt(c.input, c.size, c.output, c.password);
        EXPECT_EQ(result, -4);
    }
}

// The other password is well-formed hex, so the call gets past the argument checks and fails, if
// it does, on the key itself.
TEST_F(CryptoExportsTest, WrongPasswordDoesNotOpen) {
    const Bytes plain = patterned(48);
    const Bytes sealed = encrypt(plain, kPassword);
    Bytes out(sealed.size());
    const std::int32_t n = ondrixDecrypt(sealed.data(), sealed.size(), out.data(), "FFEEDDCCBBAA");
    // A wrong key fails the padding check, except by the rare chance that
    // the last block still ends in valid padding: never the plain bytes.
    if (n != -4) {
        // Reached only when the garbled last block happens to end in valid padding. A final byte
        // of 1 is enough for that, so it happens about once in 256 tries, and since the IV changes
        // from run to run, so may the path taken here.
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        EXPECT_NE(out, plain);
    }
}

// Signatures over the same bytes for an EC and an RSA certificate: they
// verify with us and with openssl, and openssl's verify with us.
TEST_F(CryptoExportsTest, SignaturesVerifyBothWays) {
    const Bytes data = cryptotest::bytesOf("the bytes that were signed");
    const std::string dataFile = folder_.file("data.bin");
    cryptotest::writeFile(dataFile, data);
    for (const std::string name : {"client", "root"}) {
        SCOPED_TRACE(name);
        const std::string certificate = pem(name + ".pem");
        const char* result = ondrixGenerateSignature(data.data(), data.size(),
                                                     securityCertificate(certificate, pem(name + ".key")).c_str());
        // With exceptions turned off, a text that does not parse gives a discarded value, so the
        // next check fails and prints the text instead of the test ending in an exception.
        const nlohmann::json signature = nlohmann::json::parse(result, nullptr, false);
        ASSERT_TRUE(signature.is_object()) << result;
        EXPECT_EQ(signature.value("certificate", ""), certificate);
        const std::string hex = signature.value("signature", "");
        ASSERT_FALSE(hex.empty());
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);

        EXPECT_EQ(ondrixVerifySignature(data.data(), data.size(), result), 0);
        const Bytes other = cryptotest::bytesOf("other bytes");
        // The JSON and the certificate are both readable here and only the data differs, which is
        // why -4 is expected and not the -1 of an unreadable argument.
        EXPECT_EQ(ondrixVerifySignature(other.data(), other.size(), signature.dump().c_str()), -4);

        const std::string signatureFile = folder_.file(name + ".sig");
        cryptotest::writeFile(signatureFile, cryptotest::fromHex(hex));
        const std::string publicKey = folder_.file(name + ".pub");
        // openssl dgst -verify takes a bare public key and not a certificate, so the key is
        // extracted first.
        cryptotest::mustRun("openssl x509 -pubkey -noout -in " + TestPki::get().path(name + ".pem") + " -out " +
                            publicKey);
        cryptotest::mustRun("openssl dgst -sha256 -verify " + publicKey + " -signature " + signatureFile + " " +
                            dataFile);

        // ECDSA signatures normally contain a random value, so two signatures over the same data
        // differ and cannot be compared byte by byte. Each side has to verify what the other made.
        const std::string theirs = folder_.file(name + ".theirs");
        cryptotest::mustRun("openssl dgst -sha256 -sign " + TestPki::get().path(name + ".key") + " -out " + theirs +
                            " " + dataFile);
        const nlohmann::json opensslSignature{{"certificate", certificate},
                                              {"signature", cryptotest::toHex(cryptotest::readBytes(theirs))}};
        EXPECT_EQ(ondrixVerifySignature(data.data(), data.size(), opensslSignature.dump().c_str()), 0);
    }
}

TEST_F(CryptoExportsTest, SignatureCarriesTheCertificateNotItsReference) {
    const Bytes data = patterned(10);
    const std::string arguments = securityCertificate(std::string("@file://").append(TestPki::get().path("client.pem")),
                                                      std::string("@").append(TestPki::get().path("client.key")));
    const nlohmann::json signature =
        nlohmann::json::parse(ondrixGenerateSignature(data.data(), data.size(), arguments.c_str()), nullptr, false);
    ASSERT_TRUE(signature.is_object());
    // The result holds the PEM text itself, so whoever verifies it needs no access to the signer's
    // files.
    EXPECT_EQ(signature.value("certificate", ""), pem("client.pem"));
    EXPECT_EQ(ondrixVerifySignature(data.data(), data.size(), signature.dump().c_str()), 0);
}

TEST_F(CryptoExportsTest, SigningFailuresGiveEmptyTextAndLogNoKey) {
    const Bytes data = patterned(10);
    const std::string key = pem("client.key");
    testsupport::RecordingLogger log;
    // A private key in a text that does not parse (the closing quote and
    // brace are missing).
    const std::string unparsable = "{\"certificate\":\"x\",\"key\":\"" + key;
    // Besides the cut-off object these are a null pointer, an empty text, and valid JSON that is
    // an array and not an object.
    const char* cases[] = {
        unparsable.c_str(),
        nullptr,
        "",
        "[1,2]",
    };
    for (const char* argument : cases) {
        EXPECT_STREQ(ondrixGenerateSignature(data.data(), data.size(), argument), "");
    }
    EXPECT_TRUE(log.mentions("cannot deserialize security certificate"));
    EXPECT_FALSE(log.mentions("PRIVATE KEY"));
    // The first line of a PEM key is about 30 characters long, so characters 40 to 69 lie in the
    // encoded key itself. This catches a leak of key material even where the marker words were
    // left out.
    EXPECT_FALSE(log.mentions(key.substr(40, 30)));

    // Parsed, but no key or an unreadable one: empty, and nothing logged.
    const std::size_t lines = log.lines().size();
    EXPECT_STREQ(ondrixGenerateSignature(data.data(), data.size(), securityCertificate(pem("client.pem"), "").c_str()),
                 "");
    EXPECT_STREQ(
        ondrixGenerateSignature(data.data(), data.size(), securityCertificate(pem("client.pem"), "garbage").c_str()),
        "");
    // Comparing the number of lines catches any new message, whatever its wording.
    EXPECT_EQ(log.lines().size(), lines);
}

TEST_F(CryptoExportsTest, VerificationResultCodes) {
    const Bytes data = patterned(20);
    // Copied into a string at once, because the returned pointer refers to the thread's result
    // text, which a later text export replaces.
    const std::string good = ondrixGenerateSignature(data.data(), data.size(),
                                                     securityCertificate(pem("client.pem"), pem("client.key")).c_str());
    ASSERT_FALSE(good.empty());
    const std::string hex = nlohmann::json::parse(good).value("signature", "");
    // The argument is an owned string because most rows are built from temporaries, and a plain
    // pointer to those would dangle once the array is set up.
    struct Case {
        const char* what;
        std::string argument;
        std::int32_t expected;
    };
    // -1 stands for an argument or certificate that cannot be read, -4 for a readable certificate
    // whose signature is missing, malformed or does not match. The shortened signature loses two
    // digits, one whole byte, so it is still valid hex and fails as a signature, not as text.
    const Case cases[] = {
        {"genuine", good, 0},
        {"unparsable", "{\"certificate\":", -1},
        {"null-like empty", "", -1},
        {"certificate unreadable", nlohmann::json{{"certificate", "not pem"}, {"signature", hex}}.dump(), -1},
        {"another certificate", nlohmann::json{{"certificate", pem("server.pem")}, {"signature", hex}}.dump(), -4},
        {"signature not hex", nlohmann::json{{"certificate", pem("client.pem")}, {"signature", "XYZ"}}.dump(), -4},
        {"no signature", nlohmann::json{{"certificate", pem("client.pem")}}.dump(), -4},
        {"signature cut short",
         nlohmann::json{{"certificate", pem("client.pem")}, {"signature", hex.substr(0, hex.size() - 2)}}.dump(), -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ondrixVerifySignature(data.data(), data.size(), c.argument.c_str()), c.expected);
    }
    // Kept out of the table because a std::string cannot be made from a null pointer.
    EXPECT_EQ(ondrixVerifySignature(data.data(), data.size(), nullptr), -1);
}

TEST_F(CryptoExportsTest, DescriptorsOfEveryCertificateInAText) {
    const nlohmann::json chain =
        nlohmann::json::parse(ondrixGetArrayOfCertificateDescriptorsFromPem(pem("chain.pem").c_str()), nullptr, false);
    ASSERT_TRUE(chain.is_array());
    ASSERT_EQ(chain.size(), 2u);
    // The descriptors keep the order of the certificates in the text: the client first, then the
    // intermediate.
    EXPECT_EQ(chain[0].value("subject", ""), "/CN=client.ondrix.test/O=Ondrix/OU=Tests");
    EXPECT_EQ(chain[0].value("serial", ""), "01:A2");
    EXPECT_EQ(chain[0].value("certificatePem", ""), pem("client.pem"));
    EXPECT_EQ(chain[1].value("subject", ""), "/CN=Ondrix Test Intermediate/O=Ondrix");
    // The fallback is the opposite of what is expected, so a missing field fails the check instead
    // of passing unnoticed.
    EXPECT_FALSE(chain[1].value("selfSigned", true));

    const nlohmann::json first =
        nlohmann::json::parse(ondrixGetCertificateDescriptorFromPem(pem("chain.pem").c_str()), nullptr, false);
    // Given several certificates, the single-descriptor export describes the first one.
    EXPECT_EQ(first, chain[0]);

    const std::string reference = "@file://" + TestPki::get().path("root.pem");
    const nlohmann::json root =
        nlohmann::json::parse(ondrixGetCertificateDescriptorFromPem(reference.c_str()), nullptr, false);
    ASSERT_TRUE(root.is_object());
    EXPECT_TRUE(root.value("selfSigned", false));
    // The two fallbacks differ, so a descriptor that lacks both fields does not count as having
    // equal names.
    EXPECT_EQ(root.value("subject", ""), root.value("issuer", "-"));

    // The cast is needed: the loop's list must have one element type, which cannot be deduced from
    // a bare nullptr next to string literals.
    for (const char* nothing : {static_cast<const char*>(nullptr), "", "no certificate here"}) {
        EXPECT_STREQ(ondrixGetArrayOfCertificateDescriptorsFromPem(nothing), "");
        EXPECT_STREQ(ondrixGetCertificateDescriptorFromPem(nothing), "");
    }
    // Valid PEM without a certificate in it counts as nothing found.
    EXPECT_STREQ(ondrixGetArrayOfCertificateDescriptorsFromPem(pem("client.key").c_str()), "");
}

// A text export's result may be handed straight to another text export on
// the same thread, although both use the thread's one result text.
TEST_F(CryptoExportsTest, ResultTextMayBeTheArgument) {
    // The argument now lies in the very text the export will overwrite with its result, so the
    // export must be finished with its argument before it stores anything there.
    const char* text = OndrixApi::setResultText(pem("chain.pem"));
    const nlohmann::json chain =
        nlohmann::json::parse(ondrixGetArrayOfCertificateDescriptorsFromPem(text), nullptr, false);
    ASSERT_TRUE(chain.is_array());
    EXPECT_EQ(chain.size(), 2u);

    const Bytes data = patterned(5);
    text = OndrixApi::setResultText(securityCertificate(pem("client.pem"), pem("client.key")));
    const char* signature = ondrixGenerateSignature(data.data(), data.size(), text);
    EXPECT_EQ(ondrixVerifySignature(data.data(), data.size(), signature), 0);
}

// FIPS activation is tried at most once per process; Debian ships no FIPS
// module, so the attempt fails and the ordinary algorithms stay in use.
TEST_F(CryptoExportsTest, FipsActivationResultCodes) {
    // The order of the calls in this test matters, because the activation attempt is state of the
    // whole process: the refused and disabled requests come before the enabled one, which uses the
    // attempt up.
    EXPECT_EQ(ondrixIsCryptoFipsValidated(), 0);
    // -1 reports a configuration that cannot be read, while -4 below reports a readable one after
    // which FIPS mode is not active.
    EXPECT_EQ(ondrixSetFipsCrypto("{\"enabled\":"), -1);
    EXPECT_EQ(ondrixSetFipsCrypto(nullptr), -1);

    const std::string folder = folder_.file("");
    // Not asked for: nothing is attempted, so the one attempt stays unused.
    testsupport::RecordingLogger log;
    const std::string disabled = nlohmann::json{{"enabled", false}, {"path", folder}}.dump();
    EXPECT_EQ(ondrixSetFipsCrypto(disabled.c_str()), -4);
    EXPECT_FALSE(log.mentions("loading fips module"));

    const std::string enabled = nlohmann::json{{"enabled", true}, {"path", folder}}.dump();
    EXPECT_EQ(ondrixSetFipsCrypto(enabled.c_str()), -4);
    EXPECT_TRUE(log.mentions("loading fips module"));
    EXPECT_EQ(ondrixIsCryptoFipsValidated(), 0);
    EXPECT_EQ(ondrixSetFipsCrypto(enabled.c_str()), -4);

    const Bytes plain = patterned(16);
    // 16 plain bytes still seal to 48, so the failed activation has not disturbed ordinary
    // encryption.
    EXPECT_EQ(encrypt(plain, kPassword).size(), 48u);
}

// Hosts call the exports from several threads at once: each call has its
// own key and transformer, and each thread its own result text.
TEST_F(CryptoExportsTest, ThreadsSealAndDescribeIndependently) {
    const std::string chain = pem("chain.pem");
    const std::string root = pem("root.pem");
    // One counter per thread: separate elements of a vector<int> can be written without a lock.
    // The threads only count, and the verdict is given after they have been joined.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        // The index is captured by value because the loop changes it while the threads run.
        // Everything else is captured by reference and outlives the threads, which are joined
        // before the test ends.
        threads.emplace_back([&, t] {
            // Lengths 100 to 103 all seal to 128 bytes, so a result mixed up between threads shows
            // only in the opened length.
            const Bytes plain = patterned(100 + t);
            for (int round = 0; round < 5; ++round) {
                const Bytes sealed = encrypt(plain, kPassword);
                Bytes opened(sealed.size());
                if (ondrixDecrypt(sealed.data(), sealed.size(), opened.data(), kPassword) !=
                    static_cast<std::int32_t>(plain.size())) {
                    ++failures[t];
                }
                const std::string& text = t % 2 == 0 ? chain : root;
                // Even threads describe the chain of two certificates and odd ones the single
                // root, so a result text shared between threads would show as a wrong count.
                const std::string described = ondrixGetArrayOfCertificateDescriptorsFromPem(text.c_str());
                const nlohmann::json array = nlohmann::json::parse(described, nullptr, false);
                if (!array.is_array() || array.size() != (t % 2 == 0 ? 2u : 1u)) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Comparing the whole vector makes a failure print which threads went wrong and how often.
    EXPECT_EQ(failures, std::vector<int>(failures.size(), 0));
}

}  // namespace
