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

#include <array>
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

// A short hash of a datagram's bytes as received: what tells a network
// duplicate (the same bytes) from another datagram with the same counter.
// Not a MAC: the relay's next datagram is unknown to whoever forges one.
std::uint32_t fingerprint(const std::uint8_t* bytes, std::size_t size);

// The receive window over the relay's counters: which datagrams are taken
// (delivered), held, or refused.
//
// Nothing in a datagram is authenticated, and its counter lies in the first
// cipher block: flipping bits of a captured datagram's IV (AES-CBC with full
// IVs) or cipher text (ChaCha20) moves its counter wherever the flipper
// likes without the key. Forged datagrams cannot be told from the relay's
// by their counters alone, so the window rests on two rules that hold
// whatever they do:
//  - Every counter taken in the session stays recorded. A counter is
//    refused as taken (kTaken) only if it was taken, and no counter is ever
//    taken twice. The record is a sorted list of at most kRanges ranges of
//    counters; when more are needed, two neighbouring ranges become one
//    closed range: its counters are refused (kRefuse), never claimed
//    taken. The gap closed is one no track can reach, else one only tracks
//    other than the anchor reach (a confirmed pair's track is added before
//    its counters are recorded, so it counts); among those, the one the
//    anchor's track would come to last: behind it first, then the farthest
//    ahead. So forged pairs far apart never close the gap the relay's
//    track goes on into.
//  - The relay's datagrams are followed on a track of their own, whatever
//    track forged ones run on: a counter 1 to kResyncGap ahead of a track's
//    last counter is taken on that track, and one up to kResyncGap behind
//    it (from the track's first counter on) that was never taken is taken
//    too (the network reorders). Up to kTracks tracks are kept; a new one
//    takes the place of the least recently used, never of the anchor: the
//    first track, until the owner finds that the relay's answer to one of
//    its probes was taken on another while nothing came on the anchor
//    since the probe went (anchorOn; ProbeLedger says when). Only the
//    relay, which holds the key, can read a probe's time, and a copy of its
//    reply moved onto another track comes after the reply, which answered:
//    so however many datagrams forged ones take on a track of their own,
//    and whatever replies they copy onto it, they never make it the
//    anchor, while a relay that truly jumped goes on on a new track, which
//    its answer to the next probe makes the anchor. So forged pairs cannot
//    push the relay's track out, and a replay is refused whatever they
//    did.
// A counter that fits no track is held, not taken: the next datagram taken
// decides. If it follows the held counter by 1 to kResyncGap, it confirms a
// jump (a relay that lost more than kResyncGap datagrams in a row): the
// held datagram is taken, then it, on a new track. Any other datagram taken
// first drops the held one, so a forged copy among the relay's datagrams
// costs nothing. What forged datagrams can still cost: one that follows a
// track or lies within reach behind it, or two sent back to back that
// confirm each other, are taken, each in place of the relay's datagram
// with its counter, which is then refused as taken. displaced tells such a
// refusal apart from a replay: for the last kPrints datagrams each track
// took, by the bytes (a datagram with the same counter but other bytes took
// it; the same bytes are a network duplicate or a replay). Each track keeps
// its own, so datagrams taken on other tracks, however many, never push out
// those of copies that took the relay's next counters on its track. Further
// back, by the counter alone: it follows a track (a forged one took it
// ahead of the relay's), or it was taken while the counter before it was
// not, and that one has been taken since (it was taken ahead of the relay's
// datagrams that came after it). The owner leaves the path when forged
// datagrams keep taking the relay's counters.
// 0 is never taken, nor a counter within reach behind a track's last that
// lies before the track's first: the window cannot tell what the relay
// sent before it came.
//
// Not thread-safe: the streamer's reader thread owns it.
class CounterWindow {
public:
    enum class Check {
        kAccept,   // the session's first counter, or 1 to kResyncGap after a track's last
        kLate,     // up to kResyncGap behind a track's last, from its first on, never taken
        kConfirm,  // follows the held counter: the held datagram is taken, then this one
        kHold,     // fits no track: held until the next datagram taken decides
        kTaken,    // taken before: a replay or a duplicate
        kRefuse,   // 0, within reach before a track's first counter, or in a closed range
    };
    static constexpr std::size_t kTracks = 3;
    static constexpr std::size_t kRanges = 64;
    // The fingerprints kept per track, of the latest datagrams it took:
    // 8 bytes each with the counter, 512 bytes a track, 1.5 KB for kTracks.
    static constexpr std::size_t kPrints = 64;

    static bool refuses(Check check) { return check == Check::kTaken || check == Check::kRefuse; }

    // What a datagram with `counter` would be; changes nothing.
    Check check(std::uint32_t counter) const;
    // Takes `counter` as `check` found it (a datagram of this session whose
    // bytes have the fingerprint `print`).
    void apply(std::uint32_t counter, Check check, std::uint32_t print);
    // For a refused `counter` of a datagram with the fingerprint `print`:
    // whether another datagram took its counter (see above). Beyond the
    // last kPrints its track took, a network duplicate of a datagram the
    // network also reordered looks the same.
    bool displaced(std::uint32_t counter, std::uint32_t print) const;
    // The datagram taken with `counter` answered one of the owner's probes
    // where the relay sent it (ProbeLedger says when): the track that took
    // it is the relay's, the anchor. Nothing when no track keeps that
    // counter.
    void anchorOn(std::uint32_t counter);

    // The last counter of the anchor's track, 0 before the first.
    std::uint32_t last() const;
    // Datagrams taken on the anchor's track so far (whichever track it was
    // then): what tells the owner that the relay's own came.
    std::uint64_t anchorTakes() const { return anchorTakes_; }
    // The held counter, 0 when none.
    std::uint32_t held() const { return held_; }
    std::size_t tracks() const { return tracks_.size(); }
    std::size_t ranges() const { return ranges_.size(); }

private:
    // A counter taken and the fingerprint of the datagram that took it
    // (counter 0: an empty slot).
    struct Print {
        std::uint32_t counter = 0;
        std::uint32_t print = 0;
    };
    struct Track {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        // When it last took a datagram (a sequence number), for dropping the
        // least recently used.
        std::uint64_t used = 0;
        // The latest kPrints counters it took with their fingerprints, a
        // ring written at `nextPrint`.
        std::array<Print, kPrints> prints{};
        std::size_t nextPrint = 0;
    };
    // Counters taken, by their steps from the session's first counter
    // (`lo` to `hi`); a closed range also holds counters never taken.
    struct Range {
        std::uint32_t lo = 0;
        std::uint32_t hi = 0;
        bool closed = false;
    };

    std::uint32_t position(std::uint32_t counter) const;
    const Range* rangeAt(std::uint32_t position) const;
    // The track `counter` follows or is late on, -1 when none.
    int trackFollowed(std::uint32_t counter) const;
    int trackLate(std::uint32_t counter) const;
    // Whether `counter` lies within reach behind a track's last counter but
    // before its first: what the relay sent before the window saw it.
    bool beforeTrack(std::uint32_t counter) const;
    // Whether `counter` follows a track's last counter by 1 to kResyncGap.
    bool followsTrack(std::uint32_t counter) const;
    bool takenExactly(std::uint32_t counter) const;
    // The print kept for `counter` and the track keeping it; null when no
    // track keeps one.
    const Print* printOf(std::uint32_t counter, std::size_t* track = nullptr) const;
    // Records `counter`, taken on track `track` by a datagram with the
    // fingerprint `print`.
    void record(std::uint32_t counter, std::uint32_t print, std::size_t track);
    void closeOneGap();
    void take(std::size_t track);
    // Adds a track from `first` to `last`; returns its index.
    std::size_t addTrack(std::uint32_t first, std::uint32_t last);

    std::uint32_t origin_ = 0;  // the session's first counter taken; positions count from it
    std::vector<Track> tracks_;
    std::size_t anchor_ = 0;
    std::vector<Range> ranges_;
    // The latest counters taken while the counter before them was not
    // (kAheadKept of them, oldest first).
    static constexpr std::size_t kAheadKept = 32;
    std::vector<std::uint32_t> ahead_;
    std::uint32_t held_ = 0;
    std::uint32_t heldPrint_ = 0;
    std::uint64_t sequence_ = 0;
    std::uint64_t anchorTakes_ = 0;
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
    // A refused datagram of this session that CounterWindow::displaced
    // finds displaced: another datagram, forged, took its counter.
    bool displaced = false;
    // A refused datagram of this session: its payload is read too (a reply
    // whose counter a forged datagram took still answers a probe).
    bool refusedOfSession = false;
    // An accepted datagram taken on the anchor's track (always in plain
    // mode, which has no window).
    bool onAnchor = false;
    const std::uint8_t* payload = nullptr;  // inside the input or the scratch
    std::size_t payloadLength = 0;
};

// Reads one received datagram. `decryptor` null means plain mode (no
// counter, the window untouched). On kAccepted, kHeld and kSessionMismatch
// `out` describes it, on kCounterRefused its header, and its payload too
// when it is of `session` (refusedOfSession). The counter is checked
// before the session, as the wire peer expects, but only a datagram of
// `session` changes the window: an accepted one (kAccepted) is taken, a
// held one (kHeld) becomes its held counter; every refused one leaves it.
Verdict readDatagram(const std::uint8_t* bytes, std::size_t size, Crypto::Transformer* decryptor,
                     std::vector<std::uint8_t>& scratch, std::uint64_t session, CounterWindow& window, Datagram& out);

// The owner's probes whose replies are awaited, and what a reply may move.
//
// A reply (op 2) echoes a probe's 8 bytes: the prober's time, which only
// the relay, holding the key, can read. But nothing binds a reply's payload
// to its counter: a copy of the relay's reply with its counter moved (onto
// a forged track, or onto a counter a forged copy took ahead of it) echoes
// the same time. So the rules rest on what a forger cannot do, send a copy
// before the original it copies:
//  - Each probe carries a time of its own (the prober's clock, one more
//    than the last probe's when the clock has not moved on), so no reply
//    answers two probes. The first datagram of the session that brings the
//    time of an awaited probe answers it, whatever the window makes of it:
//    taken, held or refused. Any later datagram with that time, a copy
//    moved anywhere, answers nothing.
//  - Only a taken answer moves anything: a refused one consumes its probe
//    and moves nothing; a held one moves what it may once it is taken (the
//    next datagram confirms it), nothing when it is dropped.
//  - The window's anchor moves to a taken answer's track only when the
//    anchor's track took nothing since the probe was sent (the anchor's
//    take count then is kept with the probe): a relay that truly jumped
//    sends nothing more on its old track, while a forger copying the
//    relay's reply finds the relay's own datagrams, or its own copies,
//    still coming on it.
//  - A left path comes back only at a taken answer.
// Pure (no clock, no I/O, no threads): the owner serialises the calls,
// since its probes may go from another thread than its reader's.
class ProbeLedger {
public:
    // The latest probes whose replies are awaited.
    static constexpr std::size_t kAwaited = 8;

    // What one datagram did.
    struct Outcome {
        // It consumed an awaited probe (it is the first to bring its time).
        bool answered = false;
        // The window's anchor moves to the track that took the datagram with
        // this counter (CounterWindow::anchorOn); 0: it stays.
        std::uint32_t anchorOn = 0;
        // A taken answer: a path the owner left comes back.
        bool restores = false;
    };

    // A probe goes at `now` (the prober's clock, in ms) while the window's
    // anchor has taken `anchorTakes` datagrams (CounterWindow::anchorTakes):
    // the time it carries, `now` or one more than the last probe's.
    std::uint64_t sent(std::uint64_t now, std::uint64_t anchorTakes);
    // One datagram as readDatagram found it for `session`, with the window's
    // anchorTakes before it was read. Datagrams of other sessions, and those
    // readDatagram could not read, do nothing.
    Outcome read(const Datagram& datagram, Verdict verdict, std::uint64_t session, std::uint64_t anchorTakesBefore);
    // Forgets every probe and the held answer (not the last probe's time:
    // later probes still carry later times).
    void clear();

private:
    struct Probe {
        std::uint64_t time = 0;  // 0: none
        std::uint64_t anchorTakes = 0;
    };
    // Consumes the awaited probe with `time`; true when there was one,
    // `anchorTakes` then what the anchor had taken as it went.
    bool consume(std::uint64_t time, std::uint64_t& anchorTakes);

    std::array<Probe, kAwaited> probes_{};
    std::size_t next_ = 0;
    std::uint64_t lastTime_ = 0;
    // The window's held datagram answered a probe: its counter (0: it did
    // not, or none is held) and the anchor's takes as that probe went.
    std::uint32_t heldAnswer_ = 0;
    std::uint64_t heldAnchorTakes_ = 0;
};

// Writes the plain header (11 bytes, or 15 with a counter when `encrypted`).
std::size_t writeHeader(std::uint8_t* out, std::uint8_t op, std::uint64_t session, bool encrypted,
                        std::uint32_t counter);

}  // namespace Skus
