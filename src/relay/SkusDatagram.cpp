#include "relay/SkusDatagram.h"

#include "crypto/Transformer.h"

namespace Skus {

namespace {

std::uint64_t read64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

std::uint32_t read32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

CounterCheck checkCounter(std::uint32_t last, std::uint32_t counter) {
    if (last == 0) {
        return CounterCheck::kAccept;
    }
    if (counter == 0 || counter == last) {
        return CounterCheck::kRefuse;
    }
    // Unsigned arithmetic wraps; the extra 1 when the counter is behind skips
    // the 0 that the sender never uses.
    const std::uint32_t distance = counter - last - (last >= counter ? 1u : 0u);
    const auto gap = static_cast<std::int32_t>(distance);
    if (gap < 0) {
        return CounterCheck::kRefuse;
    }
    return gap > kResyncGap ? CounterCheck::kAcceptResync : CounterCheck::kAccept;
}

std::uint32_t nextCounter(std::uint32_t counter) {
    return counter == 0xFFFFFFFFu ? 1u : counter + 1u;
}

std::size_t writeHeader(std::uint8_t* out, std::uint8_t op, std::uint64_t session, bool encrypted,
                        std::uint32_t counter) {
    out[0] = kVersion;
    out[1] = 0;
    out[2] = op;
    for (int i = 0; i < 8; ++i) {
        out[3 + i] = static_cast<std::uint8_t>(session >> (56 - 8 * i));
    }
    if (!encrypted) {
        return kPlainHeaderSize;
    }
    out[11] = static_cast<std::uint8_t>(counter >> 24);
    out[12] = static_cast<std::uint8_t>(counter >> 16);
    out[13] = static_cast<std::uint8_t>(counter >> 8);
    out[14] = static_cast<std::uint8_t>(counter);
    return kEncryptedHeaderSize;
}

Verdict readDatagram(const std::uint8_t* bytes, std::size_t size, Crypto::Transformer* decryptor,
                     std::vector<std::uint8_t>& scratch, std::uint64_t session, std::uint32_t& lastCounter,
                     Datagram& out) {
    out = Datagram{};
    const std::uint8_t* clear = bytes;
    std::size_t clearSize = size;
    if (decryptor != nullptr) {
        if (size < kMinEncryptedDatagram) {
            return Verdict::kTooShort;
        }
        if (scratch.size() < size + 32) {
            scratch.resize(size + 32);
        }
        clearSize = static_cast<std::size_t>(decryptor->process(bytes, size, 0, scratch.data()));
        if (clearSize == 0) {
            return Verdict::kDecryptFailed;
        }
        clear = scratch.data();
        // A short plaintext from a valid-looking cipher text is a damaged or
        // foreign datagram, not a header.
        if (clearSize < kEncryptedHeaderSize) {
            return Verdict::kDecryptFailed;
        }
    } else if (size < kPlainHeaderSize) {
        return Verdict::kTooShort;
    }
    out.version = clear[0];
    if (out.version != kVersion) {
        return Verdict::kBadVersion;
    }
    out.op = clear[2];
    out.session = read64(clear + 3);
    std::size_t headerSize = kPlainHeaderSize;
    if (decryptor != nullptr) {
        out.encrypted = true;
        out.counter = read32(clear + 11);
        headerSize = kEncryptedHeaderSize;
        const CounterCheck check = checkCounter(lastCounter, out.counter);
        if (check == CounterCheck::kRefuse) {
            return Verdict::kCounterRefused;
        }
        out.resync = check == CounterCheck::kAcceptResync;
    }
    out.payload = clear + headerSize;
    out.payloadLength = clearSize - headerSize;
    if (out.session != session) {
        return Verdict::kSessionMismatch;
    }
    // Only a datagram of this session moves the window: one that merely
    // opened with the right version (a foreign or random datagram does so
    // now and then) must not push it ahead and make the real ones late.
    if (out.encrypted) {
        lastCounter = out.counter;
    }
    return Verdict::kAccepted;
}

}  // namespace Skus
