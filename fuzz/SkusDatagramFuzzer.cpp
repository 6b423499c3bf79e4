// Shared-key UDP datagrams as the streamer receives them (Skus::readDatagram:
// decryption, version, counter window, session), and the relay frame an
// accepted media datagram carries (checkDatagramFrame).
//
// Input: byte 0 is the mode (0 plain; 1 to 4 the crypto type with full IVs;
// 5 to 8 the crypto type less 4 with a 64-byte IV pool), bytes 1 to 4 the
// last received counter (network order), the rest the datagram. The key is
// derived from the password "00112233445566778899aabbccddeeff" and the
// session is 0x1122334455667788, as in the committed seeds.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "crypto/KeyDerivation.h"
#include "crypto/Transformer.h"
#include "relay/ProtocolUtils.h"
#include "relay/SkusDatagram.h"

namespace {

constexpr std::uint64_t kSession = 0x1122334455667788ull;

struct Cipher {
    std::unique_ptr<Crypto::Transformer> decryptor;
    std::vector<std::uint8_t> pool;
};

// Made once per mode: a transformer keeps its key for its whole life.
Crypto::Transformer* decryptorFor(std::uint8_t mode) {
    static Cipher ciphers[9];
    Cipher& c = ciphers[mode];
    if (c.decryptor == nullptr) {
        DerivedKey key{};
        FUZZ_CHECK(deriveKeyFromHexPassword("00112233445566778899aabbccddeeff", key), "the fuzzing key derives");
        const std::int32_t type = mode > 4 ? mode - 4 : mode;
        c.decryptor = newDecryptor(type <= 2 ? Crypto::Transformer::kAes256Cbc : Crypto::Transformer::kChaCha20,
                                   key.data(), 256);
        if (mode > 4) {
            FUZZ_CHECK(generateKeyMaterial(key.data(), key.size(), 64, c.pool, "", ""), "the pool derives");
            FUZZ_CHECK(c.decryptor->setIvPool(c.pool.data(), 32), "the pool is taken");
        }
    }
    return c.decryptor.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();
    if (mode > 8 || input.remaining() < 4) {
        return 0;
    }
    const std::vector<std::uint8_t> counterBytes = input.bytes(4);
    const std::uint32_t initial = (std::uint32_t{counterBytes[0]} << 24) | (std::uint32_t{counterBytes[1]} << 16) |
                                  (std::uint32_t{counterBytes[2]} << 8) | counterBytes[3];
    const std::vector<std::uint8_t> datagram = input.rest();

    Crypto::Transformer* decryptor = mode == 0 ? nullptr : decryptorFor(mode);
    static std::vector<std::uint8_t> scratch;
    std::uint32_t last = initial;
    Skus::Datagram out;
    const Skus::Verdict verdict =
        Skus::readDatagram(datagram.data(), datagram.size(), decryptor, scratch, kSession, last, out);

    if (verdict == Skus::Verdict::kAccepted || verdict == Skus::Verdict::kSessionMismatch) {
        FUZZ_CHECK(out.version == Skus::kVersion, "an accepted datagram has version 1");
        FUZZ_CHECK((verdict == Skus::Verdict::kAccepted) == (out.session == kSession), "the session decides");
        const std::uint8_t* begin = decryptor != nullptr ? scratch.data() : datagram.data();
        const std::size_t limit = decryptor != nullptr ? scratch.size() : datagram.size();
        FUZZ_CHECK(out.payload >= begin && out.payload + out.payloadLength <= begin + limit,
                   "the payload lies inside what was read");
        if (decryptor != nullptr) {
            FUZZ_CHECK(last == (verdict == Skus::Verdict::kAccepted ? out.counter : initial),
                       "an accepted counter becomes the last one, another session's leaves it");
            FUZZ_CHECK(Skus::checkCounter(initial, out.counter) != Skus::CounterCheck::kRefuse,
                       "only counters the window takes are accepted");
        } else {
            FUZZ_CHECK(last == initial, "plain datagrams carry no counter");
            std::uint8_t header[Skus::kEncryptedHeaderSize];
            FUZZ_CHECK(Skus::writeHeader(header, out.op, out.session, false, 0) == Skus::kPlainHeaderSize &&
                           header[0] == datagram[0] && std::memcmp(header + 2, datagram.data() + 2, 9) == 0,
                       "the header writes back as read");
        }
        if (verdict == Skus::Verdict::kAccepted && out.op == Skus::kOpMedia) {
            std::string error;
            if (ProtocolUtils::checkDatagramFrame(out.payload, out.payloadLength, error)) {
                FUZZ_CHECK(out.payloadLength >= ProtocolUtils::kHeaderSize, "an accepted frame has its header");
            } else {
                FUZZ_CHECK(!error.empty(), "a refused frame says why");
            }
        }
    } else {
        FUZZ_CHECK(last == initial, "a refused datagram leaves the counter");
    }
    return 0;
}
