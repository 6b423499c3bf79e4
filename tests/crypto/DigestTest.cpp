// SHA-256 (Digester), SHA-1 (computeSha1) and MD5 (md5), against the
// standard vectors and python3's hashlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "crypto/CryptoTestSupport.h"
#include "crypto/Digester.h"
#include "crypto/Md5.h"
#include "crypto/Sha1.h"
#include "foundation/Encoding.h"

namespace {

using cryptotest::Bytes;

// Digests `data` in pieces of `chunk` bytes, the last one cut short by std::min; `chunk` must not
// be 0, or the loop would never advance. Empty data makes no update call, so finish follows init
// directly. The digest bytes and the digester's own hex text must agree before the text is
// returned.
std::string sha256Hex(const Bytes& data, std::size_t chunk) {
    Crypto::Digester digester;
    EXPECT_TRUE(digester.init());
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        EXPECT_TRUE(digester.update(data.data() + at, std::min(chunk, data.size() - at)));
    }
    EXPECT_TRUE(digester.finish());
    EXPECT_EQ(digester.getDigestLength(), 32u);
    EXPECT_EQ(Utils::bytesToHex(digester.getDigest(), 32), digester.getDigestHex());
    return digester.getDigestHex();
}

// A refused call gives an empty text, which matches no 40-digit digest, so `digest` is not read
// unless it was filled.
std::string sha1Hex(const Bytes& data) {
    unsigned char digest[kSha1DigestLength];
    return computeSha1(data.data(), data.size(), digest) != nullptr ? Utils::bytesToHex(digest, sizeof(digest)) : "";
}

TEST(DigestTest, Fips180Sha256Vectors) {
    EXPECT_EQ(sha256Hex(cryptotest::bytesOf("abc"), 1),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // The message is 56 bytes, fed as eight pieces of 7. Padding needs a marker byte and an 8-byte
    // length, and 56 + 9 exceeds 64, so it runs into a second block.
    EXPECT_EQ(sha256Hex(cryptotest::bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), 7),
              "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
    // 244 pieces of 4096 bytes make 999424; the last piece has the remaining 576.
    EXPECT_EQ(sha256Hex(Bytes(1000000, 'a'), 4096), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
    EXPECT_EQ(sha256Hex({}, 1), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
}

TEST(DigestTest, Sha1KnownDigestsAndTheSharedBuffer) {
    unsigned char digest[kSha1DigestLength];
    ASSERT_EQ(computeSha1("abc", 3, digest), digest);
    EXPECT_EQ(Utils::bytesToHex(digest, sizeof(digest)), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // A null pointer is accepted as the empty message when the length is 0, but with a length of 5
    // it is refused with a null result.
    ASSERT_EQ(computeSha1(nullptr, 0, digest), digest);
    EXPECT_EQ(Utils::bytesToHex(digest, sizeof(digest)), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_EQ(computeSha1(nullptr, 5, digest), nullptr);

    // Without an output buffer the result lies in storage that a later such call returns again, so
    // the digest is checked before the next call.
    unsigned char* shared = computeSha1("abc", 3, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(Utils::bytesToHex(shared, kSha1DigestLength), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(computeSha1("", 0, nullptr), shared);
}

TEST(DigestTest, Rfc1321Md5Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(md5(text, std::char_traits<char>::length(text)), digest) << text;
    }
    // The empty text above passes a valid pointer with length 0; here the pointer itself is null.
    EXPECT_EQ(md5(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
}

// Lengths around the 64-byte block and its 56-byte padding boundary, plus a
// long one, each digested here and by hashlib.
TEST(DigestTest, AgreesWithHashlib) {
    testsupport::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    // 55 is the longest message padded within one block (55 + 1 + 8 = 64), and 119 the longest
    // within two (119 + 9 = 128).
    const std::size_t lengths[] = {1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 100003};
    std::ostringstream expectedScript;
    expectedScript << "import hashlib\n";
    for (const std::size_t length : lengths) {
        Bytes data(length);
        for (std::size_t i = 0; i < length; ++i) {
            // A repeatable pattern that depends on the length, cut to its low 8 bits: for length
            // 55 it starts 27, 93, 158.
            data[i] = static_cast<std::uint8_t>((i * 131 + length) >> 1);
        }
        const std::string path = dir.file("data" + std::to_string(length));
        cryptotest::writeFile(path, data);
        // The script grows by one file per length, so python3 starts only once and prints three
        // digests a line, in upper case like bytesToHex.
        expectedScript << "d = open('" << path << "', 'rb').read()\n"
                       << "print(hashlib.sha256(d).hexdigest().upper(), hashlib.sha1(d).hexdigest().upper(), "
                          "hashlib.md5(d).hexdigest().upper())\n";
    }
    cryptotest::writeFile(dir.file("oracle.py"), expectedScript.str());
    std::istringstream reference(cryptotest::mustRun("/usr/bin/python3 " + dir.file("oracle.py")));
    // The reference is read in sequence, so this loop must take the lengths in the order the
    // script was written.
    for (const std::size_t length : lengths) {
        const Bytes data = cryptotest::readBytes(dir.file("data" + std::to_string(length)));
        std::string sha256, sha1, md;
        // Stops at the first missing digest, as when python3 failed and its output is empty.
        ASSERT_TRUE(reference >> sha256 >> sha1 >> md) << length;
        // Pieces of 13 bytes do not line up with 64-byte blocks: the fifth covers bytes 52 to 64
        // and crosses the first boundary.
        EXPECT_EQ(sha256Hex(data, 13), sha256) << length;
        EXPECT_EQ(sha1Hex(data), sha1) << length;
        EXPECT_EQ(md5(data.data(), data.size()), md) << length;
    }
}

TEST(DigestTest, DigesterLifecycle) {
    Crypto::Digester digester;
    EXPECT_FALSE(digester.update("abc", 3));  // before init
    EXPECT_FALSE(digester.finish());
    EXPECT_EQ(digester.getDigest(), nullptr);
    // With no digest made the text is empty rather than null, unlike the bytes.
    EXPECT_STREQ(digester.getDigestHex(), "");

    ASSERT_TRUE(digester.init());
    ASSERT_TRUE(digester.update("abc", 3));
    ASSERT_TRUE(digester.finish());
    // A copy, because the digester is reused below and its text is compared with this one.
    const std::string abc = digester.getDigestHex();

    // reset forgets the bytes, keeps the text; init starts a new digest.
    digester.reset();
    EXPECT_EQ(digester.getDigest(), nullptr);
    EXPECT_EQ(digester.getDigestLength(), 0u);
    EXPECT_EQ(digester.getDigestHex(), abc);
    // After reset, update is refused again until the next init.
    EXPECT_FALSE(digester.update("x", 1));
    ASSERT_TRUE(digester.init());
    ASSERT_TRUE(digester.update("ab", 2));
    ASSERT_TRUE(digester.init());  // drops "ab"
    ASSERT_TRUE(digester.update("abc", 3));
    ASSERT_TRUE(digester.finish());
    // Had the second init kept the earlier bytes, this would be the digest of "ababc".
    EXPECT_EQ(digester.getDigestHex(), abc);
}

}  // namespace
