// Crypto wrapper costs:
// - Transformer::process per packet (20, 160, 320, 1200 bytes; AES-256-CBC
//   and ChaCha20; random IV or IV pool) beside raw EVP calls doing the same
//   sealing on a prepared context. allocs/op counts operator new and
//   OpenSSL's own mallocs per packet: it must be 0.
// - Key derivation (PBKDF2-HMAC-SHA-1, 15000 iterations) and key material.
// - Signing and verifying with RSA-2048 and P-256 certificates, per second.
//   Compare with `openssl speed -seconds 2 rsa2048 ecdsap256`.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "BenchIdentity.h"
#include "OpenSslAllocationCounter.h"
#include "crypto/KeyDerivation.h"
#include "crypto/Signer.h"
#include "crypto/Transformer.h"
#include "crypto/Verifier.h"

namespace {

using bench::Identity;
using bench::identity;

// Measures packet encryption, key derivation and certificate signatures. The packet benchmarks
// share one argument order (mode, size, pool), set by packetArgs() and read back by position, so a
// change there must reach each of them. They read this counter before and after the loop and
// report the difference per iteration, which makes a single stray allocation visible. The
// signature benchmarks take their key pair from identity(), where a nonzero argument selects RSA
// and zero selects P-256.
std::uint64_t allocations() {
    return bench::allocationCountWithOpenSsl();
}

// 32 bytes, matching the 256 bits passed to newEncryptor() and newDecryptor().
const std::uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                               0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                               0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

std::vector<std::uint8_t> ivPool() {
    std::vector<std::uint8_t> pool(1024);
    for (std::size_t i = 0; i < pool.size(); ++i) {
        // A fixed pattern, the same on each call: pool[0] is 11, and pool[7] is 270 cut to its low
        // byte, 14.
        pool[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    return pool;
}

void setLabel(benchmark::State& state) {
    state.SetLabel(std::string(state.range(0) == Crypto::Transformer::kAes256Cbc ? "aes-256-cbc" : "chacha20") +
                   (state.range(2) != 0 ? " pool" : " random-iv"));
}

// Args: mode, payload bytes, pool (0/1).
void BM_TransformerSeal(benchmark::State& state) {
    const auto mode = static_cast<std::int32_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    const std::vector<std::uint8_t> pool = ivPool();
    auto enc = newEncryptor(mode, kKey, 256);
    if (state.range(2) != 0) {
        // Set before the first process() call. The pool is declared ahead of the encryptor and so
        // outlives it.
        enc->setIvPool(pool.data(), pool.size());
    }
    std::vector<std::uint8_t> plain(size, 0x5a);
    // Sized for the payload plus the room process() may add around it.
    std::vector<std::uint8_t> out(size + Crypto::Transformer::kEncryptOverhead);
    enc->process(plain.data(), size, 0, out.data());  // warm the thread's random generator
    // Read after the warming call, so one-time allocations made there are not charged to the
    // packets.
    const std::uint64_t before = allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(enc->process(plain.data(), size, 0, out.data()));
        benchmark::ClobberMemory();
    }
    // Divided by the iteration count: 3 allocations in 1000 iterations show as 0.003, so even a
    // rare one keeps the figure from being 0.
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(allocations() - before), benchmark::Counter::kAvgIterations);
    // Counts payload bytes only, not the IV or the padding.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    setLabel(state);
}

// The same sealing written directly against EVP on a prepared context.
void BM_RawEvpSeal(benchmark::State& state) {
    const auto mode = static_cast<std::int32_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    const bool withPool = state.range(2) != 0;
    const std::vector<std::uint8_t> pool = ivPool();
    // Fetched once, so the loop does no algorithm lookup. The reference is released at the end, as
    // is the context.
    EVP_CIPHER* cipher =
        EVP_CIPHER_fetch(nullptr, mode == Crypto::Transformer::kAes256Cbc ? "AES-256-CBC" : "ChaCha20", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sets the cipher and key without an IV. The later calls pass null for both, which keeps them
    // and skips a new key setup.
    EVP_EncryptInit_ex(ctx, cipher, nullptr, kKey, nullptr);
    std::vector<std::uint8_t> plain(size, 0x5a);
    // 16 bytes for the IV and up to 16 of CBC padding. A 320-byte payload fills whole blocks and
    // gains a full one: 16 + 336 = 352 = 320 + 32.
    std::vector<std::uint8_t> out(size + 32);
    std::uint8_t ivBuffer[16];
    const std::uint64_t before = allocations();
    for (auto _ : state) {
        // Without a pool the IV sits at the head of the packet and is used from there; the
        // ciphertext follows it.
        const std::uint8_t* iv = out.data();
        std::size_t header = 16;
        if (withPool) {
            std::uint16_t r = 0;
            RAND_bytes(reinterpret_cast<unsigned char*>(&r), 2);
            // 65536 is a multiple of the pool's 1024 bytes, so the remainder favours no offset.
            const std::size_t offset = r % pool.size();
            // The IV wraps around the end of the pool: offset 1015 takes 9 bytes there and 7 from
            // the start. At offset 1000 all 16 fit and the second copy has length 0.
            const std::size_t first = std::min<std::size_t>(16, pool.size() - offset);
            std::memcpy(ivBuffer, pool.data() + offset, first);
            std::memcpy(ivBuffer + first, pool.data(), 16 - first);
            // The packet carries the two-byte offset, high byte first, in place of the IV: 1000
            // becomes 3, 232. The header thus shrinks from 16 bytes to 2.
            out[0] = static_cast<std::uint8_t>(offset >> 8);
            out[1] = static_cast<std::uint8_t>(offset);
            iv = ivBuffer;
            header = 2;
        } else {
            RAND_bytes(out.data(), 16);
        }
        int n1 = 0;
        int n2 = 0;
        // Starts a new message by changing the IV alone.
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx, out.data() + header, &n1, plain.data(), static_cast<int>(size));
        // Writes what is left after the update. In CBC mode 20 bytes give 16 from the update and a
        // padded block of 16 here; ChaCha20 has no padding, so n2 is 0.
        EVP_EncryptFinal_ex(ctx, out.data() + header + n1, &n2);
        benchmark::DoNotOptimize(n1 + n2);
        benchmark::ClobberMemory();
    }
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(allocations() - before), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    setLabel(state);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

// Seals one packet before timing and opens that same packet in each iteration. Both sides need the
// same mode, key and pool.
void BM_TransformerOpen(benchmark::State& state) {
    const auto mode = static_cast<std::int32_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    const std::vector<std::uint8_t> pool = ivPool();
    auto enc = newEncryptor(mode, kKey, 256);
    auto dec = newDecryptor(mode, kKey, 256);
    if (state.range(2) != 0) {
        enc->setIvPool(pool.data(), pool.size());
        dec->setIvPool(pool.data(), pool.size());
    }
    std::vector<std::uint8_t> plain(size, 0x5a);
    std::vector<std::uint8_t> sealed(size + Crypto::Transformer::kEncryptOverhead);
    // The sealed length can be less than the buffer's size, so it is kept and passed to the
    // decryptor.
    const std::uint64_t sealedLength = enc->process(plain.data(), size, 0, sealed.data());
    std::vector<std::uint8_t> out(sealed.size() + Crypto::Transformer::kDecryptOverhead);
    const std::uint64_t before = allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(dec->process(sealed.data(), sealedLength, 0, out.data()));
        benchmark::ClobberMemory();
    }
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(allocations() - before), benchmark::Counter::kAvgIterations);
    setLabel(state);
}

// Registers 2 modes * 2 pool settings * 4 sizes = 16 runs. The nesting sets only the order of the
// runs; the argument positions are fixed by the Args call.
void packetArgs(benchmark::internal::Benchmark* b) {
    for (const int mode : {Crypto::Transformer::kAes256Cbc, Crypto::Transformer::kChaCha20}) {
        for (const int pool : {0, 1}) {
            for (const int size : {20, 160, 320, 1200}) {
                b->Args({mode, size, pool});
            }
        }
    }
}

BENCHMARK(BM_TransformerSeal)->Apply(packetArgs);
BENCHMARK(BM_RawEvpSeal)->Apply(packetArgs);
BENCHMARK(BM_TransformerOpen)->Apply(packetArgs);

void BM_DeriveKey(benchmark::State& state) {
    const std::uint8_t password[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71};
    std::uint8_t key[kDerivedKeyLength];
    for (auto _ : state) {
        benchmark::DoNotOptimize(deriveKey(password, sizeof(password), key));
    }
}
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);

void BM_GenerateKeyMaterial(benchmark::State& state) {
    const char input[] = "group password";
    std::vector<std::uint8_t> material;
    for (auto _ : state) {
        // Subtracting 1 leaves out the terminating zero, so 14 characters go in. The argument is
        // the wanted size, 1024 or 65536.
        benchmark::DoNotOptimize(generateKeyMaterial(input, sizeof(input) - 1, static_cast<std::size_t>(state.range(0)),
                                                     material, nullptr, nullptr));
    }
}
BENCHMARK(BM_GenerateKeyMaterial)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

const std::string kMessage(100, 'm');

// Signing with a loaded key (signUsingCertificate), as `openssl speed` signs.
void BM_Sign(benchmark::State& state) {
    const Identity& id = identity(state.range(0) != 0);
    std::vector<std::uint8_t> signature;
    std::string error;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            signUsingCertificate(kMessage.data(), kMessage.size(), id.x509, id.key, signature, error));
    }
    // kIsRate divides the count by the elapsed time, giving signatures per second.
    state.counters["sign/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(state.range(0) != 0 ? "rsa2048" : "p256");
}
BENCHMARK(BM_Sign)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Signing from PEM texts each time (Signer::init + update + finish).
void BM_SignerFromPem(benchmark::State& state) {
    const Identity& id = identity(state.range(0) != 0);
    for (auto _ : state) {
        Crypto::Signer signer;
        signer.init(id.certificate, id.privateKey);
        signer.update(kMessage.data(), kMessage.size());
        benchmark::DoNotOptimize(signer.finish());
    }
    state.counters["sign/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(state.range(0) != 0 ? "rsa2048" : "p256");
}
BENCHMARK(BM_SignerFromPem)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Verifying from the certificate's PEM text (Verifier::init + update +
// finish), the path of signature verification requests.
void BM_VerifierFromPem(benchmark::State& state) {
    const Identity& id = identity(state.range(0) != 0);
    std::vector<std::uint8_t> signature;
    std::string error;
    // Made once, before timing. If signing failed, the check in the loop would not pass and the
    // run would end with an error.
    signUsingCertificate(kMessage.data(), kMessage.size(), id.x509, id.key, signature, error);
    for (auto _ : state) {
        Crypto::Verifier verifier;
        verifier.init(id.certificate);
        verifier.update(kMessage.data(), kMessage.size());
        if (!verifier.finish(signature.data(), signature.size())) {
            state.SkipWithError("signature did not verify");
            // The loop has to be left after SkipWithError(), which only marks the run.
            break;
        }
    }
    state.counters["verify/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(state.range(0) != 0 ? "rsa2048" : "p256");
}
BENCHMARK(BM_VerifierFromPem)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Verification alone (update + finish): the certificate is read outside the
// timed part, so the figure compares with `openssl speed`'s verify/s.
void BM_VerifierCheckOnly(benchmark::State& state) {
    const Identity& id = identity(state.range(0) != 0);
    std::vector<std::uint8_t> signature;
    std::string error;
    signUsingCertificate(kMessage.data(), kMessage.size(), id.x509, id.key, signature, error);
    for (auto _ : state) {
        // The verifier is made and given its certificate while the clock is stopped. Its
        // destruction at the end of the body falls back into the timed part.
        state.PauseTiming();
        Crypto::Verifier verifier;
        verifier.init(id.certificate);
        state.ResumeTiming();
        verifier.update(kMessage.data(), kMessage.size());
        if (!verifier.finish(signature.data(), signature.size())) {
            state.SkipWithError("signature did not verify");
            break;
        }
    }
    state.counters["verify/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetLabel(state.range(0) != 0 ? "rsa2048" : "p256");
}
BENCHMARK(BM_VerifierCheckOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
