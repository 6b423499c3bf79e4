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
// How far ahead of the last accepted counter a datagram may be and still be
// taken at once (the relay's datagrams lost on the way leave such gaps), and
// how far behind it one never taken is still taken (the network reorders).
constexpr std::int32_t kResyncGap = 24;

// The counter after `counter` on the wire: 0xFFFFFFFF is followed by 1.
std::uint32_t nextCounter(std::uint32_t counter);

// The receive window over the relay's counters: duplicates and late
// datagrams are refused, one reordered within the window is taken, and a
// jump ahead is taken only once the next datagram confirms it.
//
// Nothing in a datagram is authenticated, and its counter lies in the first
// cipher block: flipping bits of a captured datagram's IV (AES-CBC with full
// IVs) or cipher text (ChaCha20) moves its counter wherever the flipper
// likes without the key. Whatever one such datagram does to the window, the
// relay's datagrams after it must still be taken. So:
//  - The window keeps, per track, which of the kResyncGap counters before
//    its last one were taken (a bitmap, as SRTP and IPsec keep). A counter
//    behind the last within that reach that was never taken is taken; one
//    taken before, or farther behind, is refused. A forged datagram up to
//    kResyncGap ahead so costs only itself and the relay's datagram with
//    the same counter: the relay's datagrams it skipped are still taken.
//  - A counter more than kResyncGap ahead of the last one is held, not
//    accepted. The next datagram that follows it within kResyncGap confirms
//    it: the held datagram is taken, then the confirming one. Meanwhile a
//    counter that follows the last one is taken as ever, and another jump
//    replaces the held one. A lone forged or damaged datagram so costs only
//    itself, while a relay whose counter truly jumps (more than kResyncGap
//    of its datagrams lost) is followed at its next datagram.
//  - The track a confirmed jump left stays open: a datagram that follows
//    its last counter, or one it never took within its reach, is taken too.
//    Two consistent forgeries (copies of two consecutive datagrams with the
//    same bits flipped) confirm each other like a real jump, and nothing can
//    tell them apart, but the relay's own datagrams go on being taken beside
//    them. A counter taken on either track is refused, so a replay is not
//    taken twice.
//  - While open (the owner has found the path dead), a counter far behind is
//    held too, so whatever track forgeries left the window on, two of the
//    relay's datagrams in a row bring it back.
// A counter before the first one taken is late, not skipped: the window
// cannot tell what the relay sent before it started.
// Limits, since the format has no MAC: forged datagrams within a track's
// reach are taken (their payload is a replayed one, or one with flipped
// bits), each in place of the relay's datagram with its counter; forged
// datagrams that move a track ahead again and again leave the relay's
// datagrams behind its reach; a second confirmed jump forgets the older
// track, so two forged pairs between two of the relay's datagrams push the
// relay's track out, and its datagrams are refused until the owner finds
// the path dead and opens the window; while open, two replayed datagrams in
// a row are taken again.
//
// Not thread-safe: the streamer's reader thread owns it.
class CounterWindow {
public:
    enum class Check {
        kAccept,   // follows the last accepted counter (or is the first one)
        kLate,     // behind the last of a track within its reach, never taken
        kReturn,   // follows the track the last confirmed jump left
        kConfirm,  // follows the held jump: the held datagram is taken, then this one
        kHold,     // a jump: held until the next datagram confirms it
        kRefuse,   // 0, a counter taken before, or late beyond the reach
    };

    // What a datagram with `counter` would be; changes nothing.
    Check check(std::uint32_t counter) const;
    // Takes `counter` as `check` found it (a datagram of this session).
    void apply(std::uint32_t counter, Check check);
    // Opened when the path was found dead, closed when it comes back (a
    // jump held from behind is dropped then).
    void setOpen(bool open);

    // The newest counter of the track the window follows (a late one taken
    // leaves it), 0 before the first.
    std::uint32_t last() const { return main_.last; }
    // The held jump, 0 when none.
    std::uint32_t held() const { return held_; }
    // The last counter of the track the last confirmed jump left, 0 when none.
    std::uint32_t previous() const { return other_.last; }
    bool isOpen() const { return open_; }

private:
    // The counters from `first` to `last` (on the circle): those taken on
    // this track, and the ones it skipped. A skipped one within kResyncGap
    // of `last` may still come; farther back it is late. None while `last`
    // is 0.
    struct Track {
        enum class Mark { kNone, kTaken, kFree };

        std::uint32_t first = 0;
        std::uint32_t last = 0;
        // Bit d: the counter d steps before `last` was taken (bit 0 is
        // `last`), for d up to kResyncGap.
        std::uint32_t takenBits = 0;

        // kNone: outside the track; kFree: skipped and still within reach.
        Mark mark(std::uint32_t counter) const;
        // `counter` follows `last` (within kResyncGap): it becomes the last.
        void advance(std::uint32_t counter);
        // `counter` is kFree: it is taken.
        void take(std::uint32_t counter);
    };
    bool taken(std::uint32_t counter) const {
        return main_.mark(counter) == Track::Mark::kTaken || other_.mark(counter) == Track::Mark::kTaken;
    }
    // Makes one track of two that came within reach of each other, and drops
    // a held jump that is none any more.
    void tidy();

    Track main_;
    Track other_;
    std::uint32_t held_ = 0;
    bool open_ = false;
};

enum class Verdict {
    kAccepted,
    kTooShort,
    kDecryptFailed,
    kBadVersion,
    kCounterRefused,
    kSessionMismatch,
    // A valid datagram of this session whose counter jumps: the window holds
    // it until the next datagram confirms it.
    kHeld,
};

struct Datagram {
    std::uint8_t version = 0;
    std::uint8_t op = 0;
    std::uint64_t session = 0;
    std::uint32_t counter = 0;
    bool encrypted = false;
    // How the window took the counter (encrypted mode); kConfirm: `held` is
    // the counter of the held datagram this one confirmed.
    CounterWindow::Check check = CounterWindow::Check::kAccept;
    std::uint32_t held = 0;
    const std::uint8_t* payload = nullptr;  // inside the input or the scratch
    std::size_t payloadLength = 0;
};

// Reads one received datagram. `decryptor` null means plain mode (no
// counter, the window untouched). On kAccepted, kHeld and kSessionMismatch
// `out` describes it. The counter is checked before the session, as the wire
// peer expects, but only a datagram of `session` changes the window: an
// accepted one (kAccepted) is taken, a held one (kHeld) becomes its held
// jump; every refused one leaves it.
Verdict readDatagram(const std::uint8_t* bytes, std::size_t size, Crypto::Transformer* decryptor,
                     std::vector<std::uint8_t>& scratch, std::uint64_t session, CounterWindow& window, Datagram& out);

// Writes the plain header (11 bytes, or 15 with a counter when `encrypted`).
std::size_t writeHeader(std::uint8_t* out, std::uint8_t op, std::uint64_t session, bool encrypted,
                        std::uint32_t counter);

}  // namespace Skus
