/*
 * Checks that a transformer pair seals and opens buffers as a 16-byte IV, or a 2-byte offset into
 * a shared IV pool, followed by the ciphertext. The helpers seal and open size the output buffers
 * and cut them to what process() reports, so a refusal shows up as an empty result. Results are
 * compared with three judges: the matching decryptor, the openssl command line and published test
 * vectors. A pool must be set on both sides before the first message, because the header's form
 * depends on it. The remaining tests pin down refusals: bad lengths, offsets, keys, modes and
 * directions.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "crypto/Transformer.h"
#include "foundation/RecordingLogger.h"

namespace {

using Crypto::Transformer;
using cryptotest::Bytes;
using cryptotest::fromHex;
using cryptotest::toHex;

// The 32-byte key of the SP 800-38A AES-256 vectors. Two tests depend on this very value:
// Nist80038aCbcAes256 compares with published ciphertext, and DamagedOrForeignBuffersFail needs
// the padding check to fail once one bit of it is flipped.
const Bytes kKey = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

// Repeatable test data that needs no random source. Values wrap at 256, so the default seed gives
// 1, 8, 15 and so on, and because 7 is odd the sequence repeats only after 256 bytes.
Bytes pattern(std::size_t count, std::uint8_t seed = 1) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// The first `clear` bytes of the plaintext stay readable in the result. A refused call returns 0
// from process(), which makes the result empty.
Bytes seal(Transformer& t, const Bytes& plain, std::uint64_t clear = 0) {
    Bytes out(plain.size() + Transformer::kEncryptOverhead);
    const std::uint64_t n = t.process(plain.data(), plain.size(), clear, out.data());
    out.resize(n);
    return out;
}

// Decrypts; an empty result means process() returned 0.
Bytes open(Transformer& t, const Bytes& sealed, std::uint64_t clear = 0) {
    // The buffer is sized from the sealed length plus the decryptor's own overhead, not from the
    // expected plaintext, so it has room before the padding is known.
    Bytes out(sealed.size() + Transformer::kDecryptOverhead);
    const std::uint64_t n = t.process(sealed.data(), sealed.size(), clear, out.data());
    out.resize(n);
    return out;
}

// Reads the 2-byte header high byte first: 00 0a is offset 10. The buffer must hold at least two
// bytes, which callers ensure by checking its size first or by sealing successfully.
std::uint16_t poolOffset(const Bytes& sealed) {
    return static_cast<std::uint16_t>(sealed[0] << 8 | sealed[1]);
}

// Every mode other than kAes256Cbc maps to ChaCha20, so a third mode would need its own branch
// here.
const char* cliCipher(std::int32_t mode) {
    return mode == Transformer::kAes256Cbc ? "-aes-256-cbc" : "-chacha20";
}

// `openssl enc` over `plain` with the given key and IV.
Bytes cliEncrypt(const testsupport::ScopedTempDir& dir, std::int32_t mode, const Bytes& key, const Bytes& iv,
                 const Bytes& plain) {
    // Both file names are reused on each call, so a directory serves one encryption at a time and
    // the result must be read before the next.
    cryptotest::writeFile(dir.file("plain.bin"), plain);
    // Passing the raw key and IV with -K and -iv keeps openssl from deriving a key from a password
    // and from writing a salt header, so the output is bare ciphertext.
    cryptotest::mustRun(std::string("openssl enc ") + cliCipher(mode) + " -K " + toHex(key) + " -iv " + toHex(iv) +
                        " -in " + dir.file("plain.bin") + " -out " + dir.file("cipher.bin"));
    return cryptotest::readBytes(dir.file("cipher.bin"));
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Expected sizes are header plus body. CBC always adds 1 to 16 padding bytes: 16 input bytes
// become 32, plus a 16-byte IV is 48, while 100 bytes with a pool give 2 + 112 = 114. ChaCha20
// keeps the length, so 100 bytes with a pool give 102.
struct LayoutCase {
    std::int32_t mode;
    bool pool;
    std::size_t input;
    std::size_t sealed;
};

TEST(TransformerTest, SealedLayoutAndRoundTrip) {
    // More than 256 bytes, so that some offsets need both bytes of the header.
    const Bytes pool = pattern(300, 9);
    // clang-format off
    const LayoutCase cases[] = {
        {Transformer::kAes256Cbc, false, 0, 32},   {Transformer::kAes256Cbc, false, 15, 32},
        {Transformer::kAes256Cbc, false, 16, 48},  {Transformer::kAes256Cbc, false, 100, 128},
        {Transformer::kAes256Cbc, true, 100, 114}, {Transformer::kAes256Cbc, true, 1200, 1218},
        {Transformer::kChaCha20, false, 1, 17},    {Transformer::kChaCha20, false, 100, 116},
        {Transformer::kChaCha20, true, 100, 102},  {Transformer::kChaCha20, true, 1200, 1202},
    };
    // clang-format on
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " pool " + std::to_string(c.pool) + " input " +
                     std::to_string(c.input));
        auto enc = newEncryptor(c.mode, kKey.data(), 256);
        auto dec = newDecryptor(c.mode, kKey.data(), 256);
        ASSERT_EQ(enc->direction(), Transformer::kEncrypt);
        ASSERT_EQ(dec->direction(), Transformer::kDecrypt);
        if (c.pool) {
            ASSERT_TRUE(enc->setIvPool(pool.data(), pool.size()));
            ASSERT_TRUE(dec->setIvPool(pool.data(), pool.size()));
        }
        const Bytes plain = pattern(c.input);
        const Bytes sealed = seal(*enc, plain);
        ASSERT_EQ(sealed.size(), c.sealed);
        if (c.pool) {
            // The encryptor stays strictly below the pool length, although a decryptor also
            // accepts the length itself, as ReceivedPoolOffsets shows.
            EXPECT_LT(poolOffset(sealed), pool.size());
        }
        // A plaintext of 0 bytes opens to 0 bytes, which callers read as failure.
        EXPECT_EQ(open(*dec, sealed), plain);
    }
}

// Each message draws a fresh IV; one transformer pair serves any number of
// independent messages, in any order.
TEST(TransformerTest, EveryMessageIsIndependent) {
    for (const std::int32_t mode : {Transformer::kAes256Cbc, Transformer::kChaCha20}) {
        auto enc = newEncryptor(mode, kKey.data(), 256);
        auto dec = newDecryptor(mode, kKey.data(), 256);
        const Bytes plain = pattern(160);
        std::vector<Bytes> sealed;
        for (int i = 0; i < 20; ++i) {
            sealed.push_back(seal(*enc, plain));
        }
        // Key and plaintext are equal, so only a differing IV can make these two buffers differ.
        EXPECT_NE(sealed[0], sealed[1]);
        // Opening in reverse order would fail if the decryptor carried chaining or keystream state
        // from one message to the next.
        for (auto it = sealed.rbegin(); it != sealed.rend(); ++it) {
            EXPECT_EQ(open(*dec, *it), plain);
        }
    }
}

// Our sealed buffers are what `openssl enc` makes with the same key and IV,
// and we open what it makes.
TEST(TransformerTest, MatchesOpensslCli) {
    testsupport::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const Bytes pool = pattern(40, 3);
    for (const std::int32_t mode : {Transformer::kAes256Cbc, Transformer::kChaCha20}) {
        for (const bool withPool : {false, true}) {
            // The sizes cover a partial AES block, exactly one block, one byte more and many
            // blocks. 16 bytes is the case where CBC appends a whole block of padding.
            for (const std::size_t size : {1u, 16u, 17u, 320u}) {
                SCOPED_TRACE(std::string(cliCipher(mode)) + " pool " + std::to_string(withPool) + " size " +
                             std::to_string(size));
                auto enc = newEncryptor(mode, kKey.data(), 256);
                auto dec = newDecryptor(mode, kKey.data(), 256);
                if (withPool) {
                    enc->setIvPool(pool.data(), pool.size());
                    dec->setIvPool(pool.data(), pool.size());
                }
                // The cast wraps for the largest size: 320 becomes seed 64.
                const Bytes plain = pattern(size, static_cast<std::uint8_t>(size));
                const Bytes sealed = seal(*enc, plain);
                const std::size_t header = withPool ? 2 : 16;
                Bytes iv(16);
                // The IV is random for each message, so it is recovered from the sealed header
                // before openssl can be asked for the same ciphertext. With a pool, the header
                // gives only where the 16 bytes start.
                if (withPool) {
                    ASSERT_TRUE(copyFromIvPool(iv.data(), pool.data(), poolOffset(sealed), 16, pool.size()));
                } else {
                    iv.assign(sealed.begin(), sealed.begin() + 16);
                }
                const Bytes reference = cliEncrypt(dir, mode, kKey, iv, plain);
                // The header is ours alone, so it is cut off before the comparison. Hex strings
                // make a mismatch readable in the test output.
                EXPECT_EQ(toHex(Bytes(sealed.begin() + header, sealed.end())), toHex(reference));

                // A second plaintext under the same header and IV proves the opening side against
                // openssl's output, independently of our own encryptor.
                const Bytes other = pattern(size, 77);
                const Bytes cliSealed =
                    concat(Bytes(sealed.begin(), sealed.begin() + header), cliEncrypt(dir, mode, kKey, iv, other));
                EXPECT_EQ(open(*dec, cliSealed), other);
            }
        }
    }
}

// With a 16-byte pool holding the vector's IV, offset 0 uses that IV as it
// stands; other offsets rotate it. Encrypts until offset 0 comes up.
Bytes sealWithFixedIv(std::int32_t mode, const Bytes& key, const Bytes& iv, const Bytes& plain) {
    // Fixed vectors need a chosen IV, but the encryptor draws its own. A pool of exactly 16 bytes
    // leaves 16 possible offsets, so if they are drawn evenly, 2000 attempts miss offset 0 with a
    // chance of about e to the power of -129.
    auto enc = newEncryptor(mode, key.data(), 256);
    EXPECT_TRUE(enc->setIvPool(iv.data(), iv.size()));
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const Bytes sealed = seal(*enc, plain);
        // The size test comes first because a refused call gives an empty buffer, which poolOffset
        // must not index.
        if (sealed.size() >= 2 && poolOffset(sealed) == 0) {
            // Only the ciphertext is returned, so callers can compare it directly or put a full IV
            // in front of it.
            return Bytes(sealed.begin() + 2, sealed.end());
        }
    }
    // GoogleTest's fatal assertions work only in functions returning void, so the failure is
    // recorded here and the empty result makes the caller's comparison fail too.
    ADD_FAILURE() << "pool offset 0 never chosen";
    return {};
}

TEST(TransformerTest, Nist80038aCbcAes256) {
    const Bytes iv = fromHex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = fromHex(
        "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    const Bytes cipher = fromHex(
        "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b");
    const Bytes sealed = sealWithFixedIv(Transformer::kAes256Cbc, kKey, iv, plain);
    ASSERT_EQ(sealed.size(), 80u);  // four blocks and the padding block
    // The published vector has no padding, so only the first 64 bytes are compared; the last 16
    // are the padding block.
    EXPECT_EQ(toHex(Bytes(sealed.begin(), sealed.begin() + 64)), toHex(cipher));

    // This decryptor has no pool, so it expects the full 16-byte IV in front, which also ties the
    // two header forms to the same ciphertext.
    auto dec = newDecryptor(Transformer::kAes256Cbc, kKey.data(), 256);
    EXPECT_EQ(open(*dec, concat(iv, sealed)), plain);
}

TEST(TransformerTest, Rfc8439ChaCha20) {
    const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // Block counter 1 (little-endian), then the nonce.
    const Bytes iv = fromHex("01000000 000000000000004a00000000");
    // The text is 114 bytes long and a ChaCha20 block is 64, so the match also covers the step of
    // the counter from 1 to 2.
    const Bytes plain = cryptotest::bytesOf(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.");
    const Bytes cipher = fromHex(
        "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
        "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
        "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
        "5af90bbf74a35be6b40b8eedf2785e42874d");
    EXPECT_EQ(toHex(sealWithFixedIv(Transformer::kChaCha20, key, iv, plain)), toHex(cipher));

    auto dec = newDecryptor(Transformer::kChaCha20, key.data(), 256);
    EXPECT_EQ(open(*dec, concat(iv, cipher)), plain);
}

// The copy wraps at most once. With 20 pool bytes, offset 10 and count 16, it takes the 10 bytes
// 0a to 13 and then 6 from the start, 00 to 05. Offset 20 has nothing left before the end, so it
// reads entirely from the start, while 21 is refused.
TEST(TransformerTest, CopyFromIvPool) {
    Bytes pool(20);
    std::iota(pool.begin(), pool.end(), 0);
    struct Case {
        std::uint64_t offset;
        std::uint64_t count;
        bool ok;
        Bytes expected;
    };
    const Case cases[] = {
        {0, 16, true, fromHex("000102030405060708090a0b0c0d0e0f")},
        {4, 16, true, fromHex("0405060708090a0b0c0d0e0f10111213")},
        {10, 16, true, fromHex("0a0b0c0d0e0f10111213000102030405")},
        {19, 16, true, fromHex("1300010203040506070809 0a0b0c0d0e")},
        {20, 16, true, fromHex("000102030405060708090a0b0c0d0e0f")},
        {21, 16, false, {}},
        {0, 21, false, {}},  // more than one wrap could supply
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " count " + std::to_string(c.count));
        // 0xEE does not occur in the pool, so a byte that was never written stands out in the
        // comparison.
        Bytes out(c.count, 0xEE);
        ASSERT_EQ(copyFromIvPool(out.data(), pool.data(), c.offset, c.count, pool.size()), c.ok);
        if (c.ok) {
            EXPECT_EQ(toHex(out), toHex(c.expected));
        }
    }
}

// A received pool offset picks the IV; offsets up to the pool length are
// accepted (the length itself meaning the pool's start), beyond it refused.
TEST(TransformerTest, ReceivedPoolOffsets) {
    testsupport::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    Bytes pool(20);
    std::iota(pool.begin(), pool.end(), 0x40);
    auto dec = newDecryptor(Transformer::kAes256Cbc, kKey.data(), 256);
    ASSERT_TRUE(dec->setIvPool(pool.data(), pool.size()));
    const Bytes plain = pattern(40);

    // Offset 10 leaves 10 bytes before the pool's end, so this IV is 4a to 53 followed by 40 to
    // 45.
    Bytes ivAt10(16);
    copyFromIvPool(ivAt10.data(), pool.data(), 10, 16, pool.size());
    EXPECT_EQ(open(*dec, concat(fromHex("000a"), cliEncrypt(dir, Transformer::kAes256Cbc, kKey, ivAt10, plain))),
              plain);

    // One ciphertext serves the three offsets below. A wrong IV would garble only the first CBC
    // block and leave the padding valid, so an empty result for offsets 21 and 65535 comes from
    // the offset check.
    const Bytes atStart = cliEncrypt(dir, Transformer::kAes256Cbc, kKey, Bytes(pool.begin(), pool.begin() + 16), plain);
    EXPECT_EQ(open(*dec, concat(fromHex("0014"), atStart)), plain);     // offset 20
    EXPECT_TRUE(open(*dec, concat(fromHex("0015"), atStart)).empty());  // offset 21
    EXPECT_TRUE(open(*dec, concat(fromHex("ffff"), atStart)).empty());
}

TEST(TransformerTest, PoolsShorterThanAnIvAreRefused) {
    const Bytes pool = pattern(16);
    auto enc = newEncryptor(Transformer::kChaCha20, kKey.data(), 256);
    // The pool must hold at least one IV of 16 bytes; 15 falls short by one.
    EXPECT_FALSE(enc->setIvPool(pool.data(), 15));
    EXPECT_FALSE(enc->setIvPool(nullptr, 32));
    // A refused pool leaves the transformer without one, so it goes on sending full IVs.
    EXPECT_FALSE(enc->hasIvPool());
    EXPECT_EQ(seal(*enc, pattern(10)).size(), 26u);  // still a 16-byte IV header

    ASSERT_TRUE(enc->setIvPool(pool.data(), 16));
    EXPECT_EQ(seal(*enc, pattern(10)).size(), 12u);
    // A null pointer with length 0 is the way to drop the pool and succeeds, unlike a null pointer
    // with a length. The header then returns to 16 bytes.
    ASSERT_TRUE(enc->setIvPool(nullptr, 0));
    EXPECT_EQ(seal(*enc, pattern(10)).size(), 26u);
}

TEST(TransformerTest, DamagedOrForeignBuffersFail) {
    testsupport::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const Bytes iv = fromHex("0f0e0d0c0b0a09080706050403020100");
    const Bytes plain = pattern(100);
    // Sealing through openssl with a fixed IV makes these bytes the same on every run, which our
    // encryptor's random IV would not.
    const Bytes sealed = concat(iv, cliEncrypt(dir, Transformer::kAes256Cbc, kKey, iv, plain));
    ASSERT_EQ(sealed.size(), 128u);

    auto dec = newDecryptor(Transformer::kAes256Cbc, kKey.data(), 256);
    ASSERT_EQ(open(*dec, sealed), plain);
    // 31 bytes are the 16-byte IV and 15 more. CBC always has at least one padded block, so 32 is
    // the smallest buffer that can open.
    EXPECT_TRUE(open(*dec, Bytes(sealed.begin(), sealed.begin() + 31)).empty());  // below IV + one block
    EXPECT_TRUE(open(*dec, Bytes(sealed.begin(), sealed.end() - 1)).empty());     // not whole blocks
    EXPECT_TRUE(open(*dec, Bytes(sealed.begin(), sealed.begin() + 16)).empty());
    EXPECT_TRUE(open(*dec, {}).empty());

    // Fixed inputs keep the outcome fixed: this wrong key fails the padding
    // check (openssl agrees: "bad decrypt").
    Bytes wrongKey = kKey;
    // Flips a single key bit, 60 to 61 in the first byte. Roughly one wrong key in 256 passes the
    // padding check by chance, so another key here could change the outcome.
    wrongKey[0] ^= 1;
    auto wrong = newDecryptor(Transformer::kAes256Cbc, wrongKey.data(), 256);
    EXPECT_TRUE(open(*wrong, sealed).empty());

    // ChaCha20 has no integrity: a wrong key opens to other bytes.
    auto chachaEnc = newEncryptor(Transformer::kChaCha20, kKey.data(), 256);
    auto chachaWrong = newDecryptor(Transformer::kChaCha20, wrongKey.data(), 256);
    const Bytes opened = open(*chachaWrong, seal(*chachaEnc, plain));
    EXPECT_EQ(opened.size(), plain.size());
    EXPECT_NE(opened, plain);
}

TEST(TransformerTest, ClearPrefixTravelsUnencrypted) {
    const Bytes pool = pattern(64, 5);
    for (const std::int32_t mode : {Transformer::kAes256Cbc, Transformer::kChaCha20}) {
        auto enc = newEncryptor(mode, kKey.data(), 256);
        auto dec = newDecryptor(mode, kKey.data(), 256);
        enc->setIvPool(pool.data(), pool.size());
        dec->setIvPool(pool.data(), pool.size());
        // With an 8-byte prefix, 42 bytes remain to encrypt. CBC pads them to 48, giving 2 + 8 +
        // 48 = 58 bytes, while ChaCha20 gives 2 + 50 = 52.
        const Bytes plain = pattern(50, 100);
        const Bytes sealed = seal(*enc, plain, 8);
        // Guards the iterators below, which reach 10 bytes into the buffer.
        ASSERT_GE(sealed.size(), 10u);
        EXPECT_EQ(Bytes(sealed.begin() + 2, sealed.begin() + 10), Bytes(plain.begin(), plain.begin() + 8));
        EXPECT_EQ(sealed.size(), mode == Transformer::kAes256Cbc ? 2u + 8u + 48u : 2u + 50u);
        // The buffer does not carry the prefix length, so the opening side must be told the same
        // 8.
        EXPECT_EQ(open(*dec, sealed, 8), plain);
        EXPECT_TRUE(seal(*enc, plain, 51).empty());  // a prefix longer than the input
    }
}

TEST(TransformerTest, EncryptSourcesSealsTheConcatenation) {
    const Bytes pool = pattern(100, 2);
    // 5 + 30 + 1 = 36 bytes. The pieces end at 5 and 35, away from the 16-byte block borders, so
    // blocks have to be assembled across sources.
    const Bytes a = pattern(5, 1), b = pattern(30, 2), c = pattern(1, 3);
    const Bytes whole = concat(concat(a, b), c);
    for (const std::int32_t mode : {Transformer::kAes256Cbc, Transformer::kChaCha20}) {
        for (const bool withPool : {false, true}) {
            auto enc = newEncryptor(mode, kKey.data(), 256);
            auto dec = newDecryptor(mode, kKey.data(), 256);
            if (withPool) {
                enc->setIvPool(pool.data(), pool.size());
                dec->setIvPool(pool.data(), pool.size());
            }
            // An empty source with a null pointer is allowed in the middle of the list and adds
            // nothing.
            const Transformer::Source sources[] = {{a.data(), 5}, {nullptr, 0}, {b.data(), 30}, {c.data(), 1}};
            Bytes out(whole.size() + Transformer::kEncryptOverhead);
            const std::uint64_t n = enc->encryptSources(sources, 4, out.data());
            const std::size_t header = withPool ? 2 : 16;
            // CBC pads the 36 bytes to 48; ChaCha20 leaves them at 36. The assertion also protects
            // the resize that follows.
            ASSERT_EQ(n, header + (mode == Transformer::kAes256Cbc ? 48u : 36u));
            out.resize(n);
            EXPECT_EQ(open(*dec, out), whole);

            // A negative length makes the whole call return 0.
            const Transformer::Source negative[] = {{a.data(), -1}};
            EXPECT_EQ(enc->encryptSources(negative, 1, out.data()), 0u);
        }
    }
}

TEST(TransformerTest, UnusableTransformersRefuseWork) {
    testsupport::RecordingLogger log;
    const Bytes plain = pattern(10);
    Bytes out(64);

    // An unknown mode still yields an object rather than null, so callers must look at direction()
    // or at the zero results to notice.
    auto badMode = newEncryptor(3, kKey.data(), 256);
    ASSERT_NE(badMode, nullptr);
    EXPECT_EQ(badMode->direction(), Transformer::kUnusable);
    EXPECT_EQ(badMode->process(plain.data(), plain.size(), 0, out.data()), 0u);
    EXPECT_TRUE(log.has(ILogger::kFatal, "Crypto", "no crypto"));
    EXPECT_EQ(badMode->encryptSources(nullptr, 0, out.data()), 0u);
    EXPECT_TRUE(log.has(ILogger::kFatal, "Crypto", "encryptSources called but this is a decryptor!"));

    // The key length is given in bits, and 128 is refused for AES-256 even though the pointer
    // leads to 32 bytes.
    auto shortKey = newEncryptor(Transformer::kAes256Cbc, kKey.data(), 128);
    EXPECT_EQ(shortKey->direction(), Transformer::kUnusable);
    EXPECT_TRUE(log.mentions("cipher key of 128 bits refused"));

    // An unknown direction is refused without a log line, unlike the bad key length above, so the
    // line count must stay the same.
    const std::size_t before = log.lines().size();
    auto noDirection = newTransformer(0, Transformer::kAes256Cbc, kKey.data(), 256);
    EXPECT_EQ(noDirection->direction(), Transformer::kUnusable);
    EXPECT_EQ(log.lines().size(), before);

    auto dec = newDecryptor(Transformer::kAes256Cbc, kKey.data(), 256);
    const Transformer::Source source = {plain.data(), 10};
    EXPECT_EQ(dec->encryptSources(&source, 1, out.data()), 0u);
}

// 2^31 bytes or more are refused before any byte is read.
TEST(TransformerTest, RefusesInputsOf2GiBOrMore) {
    testsupport::RecordingLogger log;
    Bytes small(64);
    Bytes out(64);
    auto enc = newEncryptor(Transformer::kChaCha20, kKey.data(), 256);
    // The buffer holds only 64 bytes although the call claims far more, so a transformer that
    // started reading would run off its end.
    EXPECT_EQ(enc->process(small.data(), Transformer::kMaxCipherLength, 0, out.data()), 0u);
    auto dec = newDecryptor(Transformer::kChaCha20, kKey.data(), 256);
    // The extra 16 bytes account for the IV header, so the ciphertext alone still reaches the
    // limit.
    EXPECT_EQ(dec->process(small.data(), Transformer::kMaxCipherLength + 16, 0, out.data()), 0u);
    EXPECT_TRUE(log.mentions("refusing to process"));
}

}  // namespace
