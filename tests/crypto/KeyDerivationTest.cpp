/*
 * Checks password-based derivation at three levels: PBKDF2 with HMAC-SHA1 on its own, the 32-byte
 * key with fixed salt and iteration count, and a key-material stream of any requested length.
 * Expected values come from the RFC vectors, the openssl command or a python3 script that rebuilds
 * the stream. The stream tests share one temp directory, certificate and private key, made once
 * before the first of them; the script is stored in that directory, so the reference can be
 * computed only while it exists. Results are mostly compared as lower-case hex, which keeps a
 * mismatch readable.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/CryptoTestSupport.h"
#include "crypto/KeyDerivation.h"
#include "foundation/RecordingLogger.h"

namespace {

using cryptotest::Bytes;
using cryptotest::fromHex;
using cryptotest::toHex;

TEST(KeyDerivationTest, Rfc6070Vectors) {
    // Password and salt are std::string so that they can hold zero bytes; the last case gives the
    // lengths 9 and 5 because a plain literal would end at the first zero.
    struct Case {
        std::string password;
        std::string salt;
        unsigned iterations;
        const char* expected;
    };
    // The 16777216-iteration vector is left out for time.
    const Case cases[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Case& c : cases) {
        // The expected text also sets the output length: 20 bytes is one SHA-1 output, 25 needs a
        // second PBKDF2 block, and 16 cuts the first one short.
        const Bytes expected = fromHex(c.expected);
        Bytes out(expected.size());
        ASSERT_TRUE(pbkdf2HmacSha1(c.password.data(), c.password.size(), c.salt.data(), c.salt.size(), c.iterations,
                                   out.data(), out.size()));
        EXPECT_EQ(toHex(out), c.expected) << c.password;
    }
}

// deriveKey is `openssl kdf ... PBKDF2` with SHA-1, the fixed salt, 15000
// iterations and 32 bytes.
TEST(KeyDerivationTest, DeriveKeyMatchesOpensslKdf) {
    // Both constants must keep 36 characters and differ from each other. The reference below takes
    // the salt from the same constant, so it follows a change of the salt's value.
    ASSERT_EQ(kKeyDerivationSalt.size(), 36u);
    ASSERT_EQ(kKeyMaterialPepper.size(), 36u);
    ASSERT_NE(kKeyDerivationSalt, kKeyMaterialPepper);
    // Passwords are raw bytes; handing them to openssl as hexpass lets the single zero byte
    // survive the command line.
    for (const Bytes& password : {fromHex("00"), fromHex("0a1b2c3d4e5f"), cryptotest::bytesOf("a longer password")}) {
        std::uint8_t key[kDerivedKeyLength];
        ASSERT_EQ(deriveKey(password.data(), password.size(), key), kDerivedKeyLength);
        const std::string reference =
            cryptotest::mustRun("openssl kdf -keylen 32 -kdfopt digest:SHA1 -kdfopt hexpass:" + toHex(password) +
                                " -kdfopt salt:" + std::string(kKeyDerivationSalt) + " -kdfopt iter:15000 PBKDF2");
        // openssl prints upper-case pairs separated by colons; going through fromHex and toHex
        // drops the separators and evens out the case.
        EXPECT_EQ(toHex(key, sizeof(key)), toHex(fromHex(reference)));
    }
}

TEST(KeyDerivationTest, DeriveKeyFromHexPassword) {
    testsupport::RecordingLogger log;
    DerivedKey key{};
    // Digits of either case are accepted: "0A1b" stands for the two bytes 0a 1b, derived directly
    // below for comparison.
    ASSERT_TRUE(deriveKeyFromHexPassword("0A1b", key));
    std::uint8_t expected[kDerivedKeyLength];
    const Bytes raw = fromHex("0a1b");
    deriveKey(raw.data(), raw.size(), expected);
    EXPECT_EQ(toHex(key.data(), key.size()), toHex(expected, sizeof(expected)));

    for (const char* hex : {"ff", "00", "7f"}) {
        EXPECT_TRUE(deriveKeyFromHexPassword(hex, key)) << hex;
    }
    // Accepted passwords log nothing. This has to be checked before the refused texts, which log
    // an error.
    EXPECT_TRUE(log.lines().empty());

    // Refused texts leave the key as it was.
    const DerivedKey before = key;
    // Colons are refused here, although isValidHexPassword accepts "0a:1B". "0a:1b2c:3d" has ten
    // characters, so an odd length is not what rules it out. The cast gives the list one element
    // type, as a bare nullptr would not match the other texts.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "abc", "zz", "0a:1b", "0a:1b2c:3d", "0a 1b"}) {
        EXPECT_FALSE(deriveKeyFromHexPassword(bad, key)) << (bad != nullptr ? bad : "null");
        EXPECT_EQ(key, before);
    }
    EXPECT_TRUE(log.has(ILogger::kError, "Crypto", "crypto password size invalid"));
}

TEST(KeyDerivationTest, IsValidHexPassword) {
    const std::string digits512(512, 'a');
    struct Case {
        std::string text;
        bool valid;
    };
    // 512 digits are the most accepted. The 513-digit text is also odd, so it is the 514-digit one
    // that shows the limit. A colon may stand between pairs but not at the end.
    const Case cases[] = {
        {"00", true},
        {"0a:1B", true},
        {digits512, true},
        {digits512 + "b", false},  // odd digit
        {digits512 + "bc", false},
        {"", false},
        {"0g", false},
        {"0a:", false},
        {"abc", false},
    };
    for (const Case& c : cases) {
        // Only the length and the first 8 characters are printed, which keeps the 512-digit cases
        // readable.
        EXPECT_EQ(isValidHexPassword(c.text.c_str()), c.valid) << c.text.size() << " " << c.text.substr(0, 8);
    }
    EXPECT_FALSE(isValidHexPassword(nullptr));
}

// The stream is recomputed by a python3 script from hashlib's PBKDF2 and
// `openssl enc -aes-256-ecb`, pass by pass, with the certificate's DER and
// the key's type-specific DER from the openssl CLI.
constexpr const char* kKeyMaterialOracle = R"PY(
import hashlib, subprocess, sys
salt, pepper, inp, count = sys.argv[1].encode(), sys.argv[2].encode(), bytes.fromhex(sys.argv[3]), int(sys.argv[4])
extra = b''.join(open(p, 'rb').read() for p in sys.argv[5:])
key = hashlib.pbkdf2_hmac('sha1', inp, salt, 15000, 32)
feedback = bytearray(hashlib.pbkdf2_hmac('sha1', inp + pepper + extra, salt, 10000, 512))
def ecb(data):
    return subprocess.run(['openssl', 'enc', '-aes-256-ecb', '-nopad', '-K', key.hex()], input=data,
                          capture_output=True, check=True).stdout
out, carry = b'', b''
while len(out) < count:
    data = carry + bytes(feedback[:511])
    whole = len(data) // 16 * 16
    produced, carry = ecb(data[:whole]), data[whole:]
    feedback[:len(produced)] = produced
    out += produced
print(out[:count].hex())
)PY";

// The certificate and key are new in each run, so results that depend on them have no fixed
// expected value and are computed by the script.
class KeyMaterialTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::ScopedTempDir();
        cryptotest::writeFile(dir_->file("oracle.py"), kKeyMaterialOracle);
        // -nodes leaves the private key unencrypted, so it can be read without a passphrase.
        cryptotest::mustRun(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=km "
            "-days 2 -keyout " +
            dir_->file("ec.key") + " -out " + dir_->file("ec.crt"));
        certificate_ = cryptotest::readFile(dir_->file("ec.crt"));
        privateKey_ = cryptotest::readFile(dir_->file("ec.key"));
    }
    static void TearDownTestSuite() {
        // When the suite is repeated in one process, SetUpTestSuite makes a new directory and a
        // new pair.
        delete dir_;
        dir_ = nullptr;
    }

    // The arguments follow the script's order: salt, pepper, input in hex, byte count, then files
    // whose contents are joined in the order given. The quotes keep an empty input as an argument
    // of its own. The result ends with the line break of print, so callers cut it to two digits
    // per byte.
    static std::string oracle(const Bytes& input, std::size_t count, const std::string& extraFiles) {
        return cryptotest::mustRun("/usr/bin/python3 " + dir_->file("oracle.py") + " " + std::string(kKeyDerivationSalt) + " " +
                                   std::string(kKeyMaterialPepper) + " '" + toHex(input) + "' " +
                                   std::to_string(count) + " " + extraFiles);
    }

    static testsupport::ScopedTempDir* dir_;
    static std::string certificate_;
    static std::string privateKey_;
};

testsupport::ScopedTempDir* KeyMaterialTest::dir_ = nullptr;
std::string KeyMaterialTest::certificate_;
std::string KeyMaterialTest::privateKey_;

TEST_F(KeyMaterialTest, MatchesIndependentComputation) {
    const Bytes input = cryptotest::bytesOf("group-7f3e");
    // A shorter stream is a prefix of a longer one.
    const std::string reference = oracle(input, 2000, "");
    // 1 byte, one pass exactly, two passes, several passes.
    for (const std::size_t count : {1u, 496u, 497u, 2000u}) {
        // The first pass encrypts the whole blocks of 511 feedback bytes, 496, and carries 15
        // over. The next has 15 + 511 = 526 bytes and yields 512, so 497 needs a second pass and
        // 2000 a fourth (496 + 3 * 512 = 2032).
        std::vector<std::uint8_t> material;
        ASSERT_TRUE(generateKeyMaterial(input.data(), input.size(), count, material, nullptr, nullptr));
        ASSERT_EQ(material.size(), count);
        EXPECT_EQ(toHex(material), reference.substr(0, count * 2)) << count;
    }
}

TEST_F(KeyMaterialTest, CertificateAndKeyJoinTheSeed) {
    cryptotest::mustRun("openssl x509 -outform DER -in " + dir_->file("ec.crt") + " -out " + dir_->file("crt.der"));
    // -traditional writes the key's type-specific structure instead of PKCS#8; the seed uses that
    // form, so the other would give a different stream.
    cryptotest::mustRun("openssl pkey -traditional -outform DER -in " + dir_->file("ec.key") + " -out " +
                        dir_->file("key.der"));
    const Bytes input = cryptotest::bytesOf("mission phrase");
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> withCertificate;
    // Empty texts count as no certificate and no key. 600 bytes take two passes, so the changed
    // seed is followed beyond the first.
    ASSERT_TRUE(generateKeyMaterial(input.data(), input.size(), 600, plain, "", ""));
    ASSERT_TRUE(generateKeyMaterial(input.data(), input.size(), 600, withCertificate, certificate_.c_str(),
                                    privateKey_.c_str()));
    EXPECT_NE(plain, withCertificate);
    // The certificate's DER comes before the key's in the seed, so the order of the files matters;
    // 1200 digits are 600 bytes.
    EXPECT_EQ(toHex(withCertificate),
              oracle(input, 600, dir_->file("crt.der") + " " + dir_->file("key.der")).substr(0, 1200));

    // A certificate without its key (or the other way round) is left out.
    std::vector<std::uint8_t> halfPair;
    ASSERT_TRUE(generateKeyMaterial(input.data(), input.size(), 600, halfPair, certificate_.c_str(), nullptr));
    EXPECT_EQ(halfPair, plain);
}

TEST_F(KeyMaterialTest, DeterministicAndFailsClean) {
    const Bytes input = cryptotest::bytesOf("same input");
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    ASSERT_TRUE(generateKeyMaterial(input.data(), input.size(), 1000, first, nullptr, nullptr));
    ASSERT_TRUE(generateKeyMaterial(input.data(), input.size(), 1000, second, nullptr, nullptr));
    EXPECT_EQ(first, second);

    std::vector<std::uint8_t> shorter;
    ASSERT_TRUE(generateKeyMaterial(input.data(), input.size(), 100, shorter, nullptr, nullptr));
    EXPECT_EQ(shorter, Bytes(first.begin(), first.begin() + 100));

    // Filled beforehand to show that a request for 0 bytes succeeds and still clears the vector.
    std::vector<std::uint8_t> none = {1, 2, 3};
    EXPECT_TRUE(generateKeyMaterial(input.data(), input.size(), 0, none, nullptr, nullptr));
    EXPECT_TRUE(none.empty());

    // Unlike a missing half, a pair with a text that cannot be parsed fails the call. The old
    // contents are cleared too, so a caller cannot take them for key material.
    std::vector<std::uint8_t> failed = {1, 2, 3};
    EXPECT_FALSE(
        generateKeyMaterial(input.data(), input.size(), 100, failed, "not a certificate", privateKey_.c_str()));
    EXPECT_TRUE(failed.empty());
    EXPECT_FALSE(generateKeyMaterial(input.data(), input.size(), 100, failed, certificate_.c_str(), "not a key"));
    EXPECT_TRUE(failed.empty());
}

}  // namespace
