// The shared-key UDP datagram: an 11-byte header (version 1, reserved, op,
// 64-bit session id in network order), in encrypted mode a 32-bit counter in
// network order, then the payload (op 0 a relay frame, ops 1 and 2 the
// prober's 8-byte time). In encrypted mode header and payload are one
// message sealed by a transformer (IV field first).
//
// readSkusDatagram is the whole receive check short of the sender's address,
// with no I/O and no logging, so it can be fuzzed; the streamer logs by the
// verdict. Single-threaded per call: the decryptor and scratch belong to the
// caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Crypto {
class Transformer;
}

namespace Skus {

constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kOpMedia = 0;
constexpr std::uint8_t kOpProbe = 1;
constexpr std::uint8_t kOpReply = 2;
constexpr std::size_t kPlainHeaderSize = 11;
constexpr std::size_t kEncryptedHeaderSize = 15;
// The shortest datagram worth decrypting (IV index and one cipher byte).
constexpr std::size_t kMinEncryptedDatagram = 17;
// Room beyond the payload when sealing one datagram.
constexpr std::size_t kSealOverhead = 47;
// Counters ahead of the last one by more than this are accepted with a warning.
constexpr std::int32_t kResyncGap = 24;

enum class Verdict {
    kAccepted,
    kTooShort,
    kDecryptFailed,
    kBadVersion,
    kCounterRefused,
    kSessionMismatch,
};

enum class CounterCheck { kAccept, kAcceptResync, kRefuse };

// The duplicate/late window: with `last` 0 (nothing received yet) every
// counter is accepted; otherwise 0, `last` itself and counters behind it are
// refused, and a jump of more than kResyncGap is accepted as a resync.
CounterCheck checkCounter(std::uint32_t last, std::uint32_t counter);

// The counter after `counter` on the wire: 0xFFFFFFFF is followed by 1.
std::uint32_t nextCounter(std::uint32_t counter);

struct Datagram {
    std::uint8_t version = 0;
    std::uint8_t op = 0;
    std::uint64_t session = 0;
    std::uint32_t counter = 0;
    bool encrypted = false;
    bool resync = false;
    const std::uint8_t* payload = nullptr;  // inside the input or the scratch
    std::size_t payloadLength = 0;
};

// Reads one received datagram. `decryptor` null means plain mode. On
// kAccepted (and kSessionMismatch) `out` describes it; an accepted encrypted
// datagram moves `lastCounter` to its counter, every refused one leaves it.
// The counter is checked before the session, as the wire peer expects, but
// only a datagram of `session` moves it.
Verdict readDatagram(const std::uint8_t* bytes, std::size_t size, Crypto::Transformer* decryptor,
                     std::vector<std::uint8_t>& scratch, std::uint64_t session, std::uint32_t& lastCounter,
                     Datagram& out);

// Writes the plain header (11 bytes, or 15 with a counter when `encrypted`).
std::size_t writeHeader(std::uint8_t* out, std::uint8_t op, std::uint64_t session, bool encrypted,
                        std::uint32_t counter);

}  // namespace Skus
