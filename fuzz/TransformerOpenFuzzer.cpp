// Opening sealed buffers (media packets, blobs, store bodies) with the cipher
// transformer, and sealing the same bytes to open them again.
//
// The transformers live for the whole run, as a media stream's do: each call
// must stand alone whatever the calls before it were given.
//
// Input:
//   0     bit 0: ChaCha20 (else AES-256-CBC); bit 1: IVs from the pool
//   1     the clear prefix's length
//   2...  the sealed buffer; also sealed and opened as plaintext
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "crypto/Transformer.h"

namespace {

using Crypto::Transformer;

constexpr std::uint8_t kKey[Transformer::kKeyLength] = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

// A pool of IVs, as key material would give one.
const std::vector<std::uint8_t>& ivPool() {
    static const std::vector<std::uint8_t> pool = [] {
        std::vector<std::uint8_t> bytes(300);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
        }
        return bytes;
    }();
    return pool;
}

struct Pair {
    std::unique_ptr<Transformer> encryptor;
    std::unique_ptr<Transformer> decryptor;
};

Pair& transformers(bool chacha, bool pooled) {
    static Pair pairs[2][2];
    Pair& pair = pairs[chacha][pooled];
    if (pair.encryptor == nullptr) {
        const std::int32_t mode = chacha ? Transformer::kChaCha20 : Transformer::kAes256Cbc;
        pair.encryptor = newEncryptor(mode, kKey, 256);
        pair.decryptor = newDecryptor(mode, kKey, 256);
        FUZZ_CHECK(pair.encryptor->direction() == Transformer::kEncrypt &&
                       pair.decryptor->direction() == Transformer::kDecrypt,
                   "transformers set up");
        if (pooled) {
            FUZZ_CHECK(pair.encryptor->setIvPool(ivPool().data(), ivPool().size()) &&
                           pair.decryptor->setIvPool(ivPool().data(), ivPool().size()),
                       "IV pools accepted");
        }
    }
    return pair;
}

// Opens `sealed` into an exactly sized output; returns the plaintext.
std::vector<std::uint8_t> open(Transformer& decryptor, const std::vector<std::uint8_t>& sealed,
                               std::uint64_t clearLength, std::size_t headerLength) {
    const std::size_t room = sealed.size() + Transformer::kDecryptOverhead;
    const auto output = std::make_unique<std::uint8_t[]>(room);
    const std::uint64_t length = decryptor.process(sealed.data(), sealed.size(), clearLength, output.get());
    if (length == 0) {
        return {};
    }
    FUZZ_CHECK(length + headerLength <= sealed.size(), "the plaintext is shorter than what was sealed");
    FUZZ_CHECK(clearLength <= length, "the clear prefix is part of the plaintext");
    FUZZ_CHECK(std::memcmp(output.get(), sealed.data() + headerLength, clearLength) == 0,
               "the clear prefix travels as it is");
    return std::vector<std::uint8_t>(output.get(), output.get() + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::uint8_t flags = input.byte();
    const bool chacha = (flags & 0x01) != 0;
    const bool pooled = (flags & 0x02) != 0;
    const std::uint64_t clearLength = input.byte();
    const std::vector<std::uint8_t> bytes = input.rest();
    Pair& pair = transformers(chacha, pooled);
    const std::size_t headerLength = pooled ? Transformer::kPoolOffsetLength : Transformer::kIvLength;

    // The input as a sealed buffer: whatever opens must seal and open again.
    const std::vector<std::uint8_t> plain = open(*pair.decryptor, bytes, clearLength, headerLength);
    if (!plain.empty()) {
        std::vector<std::uint8_t> resealed(plain.size() + Transformer::kEncryptOverhead);
        resealed.resize(pair.encryptor->process(plain.data(), plain.size(), clearLength, resealed.data()));
        FUZZ_CHECK(open(*pair.decryptor, resealed, clearLength, headerLength) == plain, "opened bytes round trip");
    }

    // The input as plaintext.
    std::vector<std::uint8_t> sealed(bytes.size() + Transformer::kEncryptOverhead);
    const std::uint64_t sealedLength = pair.encryptor->process(bytes.data(), bytes.size(), clearLength, sealed.data());
    if (clearLength > bytes.size()) {
        FUZZ_CHECK(sealedLength == 0, "a clear prefix longer than the input is refused");
        return 0;
    }
    const std::uint64_t encrypted = bytes.size() - clearLength;
    const std::uint64_t expected = headerLength + clearLength + (chacha ? encrypted : 16 * (encrypted / 16 + 1));
    FUZZ_CHECK(sealedLength == expected, "sealed length");
    sealed.resize(sealedLength);
    if (!bytes.empty()) {
        FUZZ_CHECK(open(*pair.decryptor, sealed, clearLength, headerLength) == bytes, "plaintext round trips");
    }
    return 0;
}
