// Separate wrapper objects on separate threads share nothing but OpenSSL and
// the logger: run them side by side (meant for the TSan build).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto/CryptoErrors.h"
#include "crypto/CryptoRandom.h"
#include "crypto/Digester.h"
#include "crypto/KeyDerivation.h"
#include "crypto/Md5.h"
#include "crypto/Transformer.h"
#include "foundation/RecordingLogger.h"

namespace {

// Runs four threads, each taking its own key, pool, encryptor, decryptor and digester through
// derivation, sealing, opening and hashing. Problems are counted in one shared atomic, and the
// main thread checks that count after the joins.
TEST(CryptoConcurrencyTest, ThreadsWithTheirOwnObjects) {
    testsupport::RecordingLogger log;
    constexpr int kThreads = 4;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            // The thread number is the first password byte, so the threads derive from different
            // inputs.
            const std::uint8_t password[] = {static_cast<std::uint8_t>(t), 1, 2, 3};
            DerivedKey key;
            // Returning early also skips the log call further down, so the line count at the end
            // falls short as well.
            if (deriveKey(password, sizeof(password), key.data()) != kDerivedKeyLength) {
                ++failures;
                return;
            }
            std::vector<std::uint8_t> pool;
            if (!generateKeyMaterial(password, sizeof(password), 256, pool, nullptr, nullptr)) {
                ++failures;
                return;
            }
            // Threads 0 and 2 take AES-256-CBC, threads 1 and 3 ChaCha20, so both modes run side
            // by side.
            const std::int32_t mode = t % 2 == 0 ? Crypto::Transformer::kAes256Cbc : Crypto::Transformer::kChaCha20;
            auto enc = newEncryptor(mode, key.data(), 256);
            auto dec = newDecryptor(mode, key.data(), 256);
            enc->setIvPool(pool.data(), pool.size());
            dec->setIvPool(pool.data(), pool.size());
            std::vector<std::uint8_t> plain(300, static_cast<std::uint8_t>(t));
            std::vector<std::uint8_t> sealed(plain.size() + Crypto::Transformer::kEncryptOverhead);
            std::vector<std::uint8_t> opened(sealed.size() + Crypto::Transformer::kDecryptOverhead);
            for (int i = 0; i < 200; ++i) {
                // With 200 rounds over 300 bytes, round i replaces byte i; bytes 200 to 299 keep
                // the value t.
                plain[i % plain.size()] = static_cast<std::uint8_t>(randomUint32());
                const std::uint64_t n = enc->process(plain.data(), plain.size(), 0, sealed.data());
                // A zero length counts as a failed seal and short-circuits the decryption.
                // Otherwise the opened length must be 300 again before the bytes are compared.
                if (n == 0 || dec->process(sealed.data(), n, 0, opened.data()) != plain.size() ||
                    !std::equal(plain.begin(), plain.end(), opened.begin())) {
                    ++failures;
                }
            }
            Crypto::Digester digester;
            if (!digester.init() || !digester.update(plain.data(), plain.size()) || !digester.finish() ||
                md5(plain.data(), plain.size()).size() != 32) {
                ++failures;
            }
            logCryptoError(0);
            getCryptoErrors();
        });
    }
    // Joining comes before the checks because the threads hold a reference to failures and may
    // still be logging.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(log.lines().size(), static_cast<std::size_t>(kThreads));  // the logCryptoError lines
}

}  // namespace
