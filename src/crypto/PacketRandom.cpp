#include "crypto/PacketRandom.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace Crypto {
namespace {

// Moves in every child process after fork. OpenSSL's generators notice a
// fork themselves; the explicit reseed makes a child's first packet
// independent of its parent's state whatever the library version does.
std::atomic<std::uint64_t> forkGeneration{0};

void onForkChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

class ThreadGenerator {
public:
    ThreadGenerator() {
        static std::once_flag forkHook;
        std::call_once(forkHook, [] { pthread_atfork(nullptr, nullptr, onForkChild); });
        EVP_RAND* method = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
        if (method == nullptr) {
            return;
        }
        context_ = EVP_RAND_CTX_new(method, RAND_get0_primary(nullptr));
        EVP_RAND_free(method);
        if (context_ == nullptr) {
            return;
        }
        char cipher[] = "AES-256-CTR";
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER, cipher, 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_RAND_instantiate(context_, 256, 0, nullptr, 0, params) != 1) {
            EVP_RAND_CTX_free(context_);
            context_ = nullptr;
        }
        generation_ = forkGeneration.load(std::memory_order_relaxed);
    }
    ~ThreadGenerator() {
        EVP_RAND_CTX_free(context_);
        OPENSSL_cleanse(block_, sizeof(block_));
    }
    ThreadGenerator(const ThreadGenerator&) = delete;
    ThreadGenerator& operator=(const ThreadGenerator&) = delete;

    // Hands out bytes of a block drawn in one generator call: the generator's
    // fixed cost per call (its state update re-keys the cipher) is many times
    // that of the bytes one packet needs. A child after fork drops what its
    // parent drew and reseeds before drawing again.
    bool generate(unsigned char* out, std::size_t count) {
        if (context_ == nullptr || count > sizeof(block_)) {
            return false;
        }
        const std::uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
        if (generation != generation_) {
            used_ = sizeof(block_);
            if (EVP_RAND_reseed(context_, 0, nullptr, 0, nullptr, 0) != 1) {
                return false;
            }
            generation_ = generation;
        }
        if (sizeof(block_) - used_ < count) {
            if (EVP_RAND_generate(context_, block_, sizeof(block_), 256, 0, nullptr, 0) != 1) {
                return false;
            }
            used_ = 0;
        }
        std::memcpy(out, block_ + used_, count);
        OPENSSL_cleanse(block_ + used_, count);  // each byte is handed out once
        used_ += count;
        return true;
    }

private:
    unsigned char block_[4096];
    std::size_t used_ = sizeof(block_);
    EVP_RAND_CTX* context_ = nullptr;
    std::uint64_t generation_ = 0;
};

}  // namespace

bool packetRandomBytes(unsigned char* out, std::size_t count) noexcept {
    thread_local ThreadGenerator generator;
    if (generator.generate(out, count)) {
        return true;
    }
    return count <= INT_MAX && RAND_bytes(out, static_cast<int>(count)) == 1;
}

}  // namespace Crypto
