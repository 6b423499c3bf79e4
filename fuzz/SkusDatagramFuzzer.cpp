// Shared-key UDP datagrams as the streamer receives them (Skus::readDatagram:
// decryption, version, counter window, session), the relay frame an accepted
// media datagram carries (checkDatagramFrame), and the counter window over
// runs of datagrams or bare counters.
//
// Input: byte 0 is the mode (0 plain; 1 to 4 the crypto type with full IVs;
// 5 to 8 the crypto type less 4 with a 64-byte IV pool), bytes 1 to 4 the
// last accepted counter (network order, 0: none yet), the rest the datagram.
// With bit 7 of the mode set the rest is a run of datagrams instead, each
// after its length (2 bytes, network order). Mode 9 feeds the window bare
// counters: records of 5 bytes, a flag byte and the counter (network
// order); with bit 0 of the flag the record is the relay's next datagram
// instead (its counter the relay's last one's next, the first one the
// record's own), so that forged counters run among the relay's own, and
// with bit 2 too the relay's reply to the owner's latest probe (the owner
// sends one first when none is awaited); any other record's bytes are
// those of the relay's datagram with its counter (a network duplicate)
// with bit 1 of the flag, else a forger's own, and with bit 2 it is a copy
// of the relay's latest reply moved onto the record's counter. With bit 3
// the owner sends a probe before the record (with bit 4 too, within the
// same millisecond as its last one); with bit 5 on the relay's record its
// counter truly jumps (see WindowWatch::relay). Each datagram is read
// for the probes' ledger (Skus::ProbeLedger) as the streamer reads it, and
// the anchor moves where the ledger says. The key
// is derived from the password "00112233445566778899aabbccddeeff" and the
// session is 0x1122334455667788, as in the committed seeds.
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "crypto/KeyDerivation.h"
#include "crypto/Transformer.h"
#include "relay/ProtocolUtils.h"
#include "relay/SkusDatagram.h"

namespace {

constexpr std::uint64_t kSession = 0x1122334455667788ull;
constexpr std::uint8_t kRunBit = 0x80;
constexpr std::uint8_t kCounterRun = 9;

using Check = Skus::CounterWindow::Check;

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

std::uint32_t read32(const std::vector<std::uint8_t>& b) {
    return b.size() < 4 ? 0
                        : (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// What the window promises over a run: a refused counter changes nothing,
// a held one only the held counter, a taken one is taken once, ever (0
// never), a counter refused as taken was taken, and its tracks and ranges
// stay within their bounds. Among the relay's own datagrams (mode 9),
// whatever else comes: one whose predecessor was taken, with no other
// datagram taken since, is not held, and when refused (its counter taken
// for another) it is displaced if its predecessor became its track's last;
// one that is held is taken when the relay's next confirms it, unless
// another datagram was taken or held between them; one refused as taken had
// its counter taken for another; and one is refused otherwise only once the
// ranges filled up (a closed range) or when it lies just before a counter
// taken (before a track's first). A closed range never stops the relay's
// track while it is the anchor and few of the others' counters taken lie
// near it (kNearSpan), however many lie far. Any refused datagram whose
// counter was among the last kPrints taken on the anchor's track is
// displaced exactly when its bytes differ from those taken, however many
// were taken on other tracks since. The anchor's last counter moves only
// with a datagram taken on it or with a reply of the relay's: datagrams
// taken on other tracks, however many, never make theirs the anchor; and
// the relay's reply makes its own track the anchor.
//
// What the probes' ledger promises: a probe is answered at most once, and
// only while it is among the latest kAwaited sent; the relay's first reply
// to an awaited probe answers it, whatever the window makes of it, and a
// forger's copy of a reply never does (a forger copies only what the relay
// sent, after it). The anchor moves only at a taken datagram of the
// relay's that answered (or its held answer, once confirmed), never at a
// refused or held one nor at a copy, and only when the anchor's track took
// nothing since that probe went; then to the relay's track. A path comes
// back only at a taken datagram that answered a probe not answered before.
class ProbesWatch {
public:
    // The owner sends a probe (within the millisecond of the last with
    // `sameTime`) while the anchor has taken `anchorTakes`.
    void probe(bool sameTime, std::uint64_t anchorTakes) {
        if (!sameTime || clock_ == 0) {
            clock_ += 1 + clock_ % 3;
        }
        const std::uint64_t time = ledger_.sent(clock_, anchorTakes);
        FUZZ_CHECK(time > latest_ && time >= clock_, "each probe carries a time of its own");
        latest_ = time;
        sent_.push_back({time, anchorTakes});
        if (sent_.size() > Skus::ProbeLedger::kAwaited) {
            sent_.pop_front();
        }
    }
    // Whether the latest probe is still awaited.
    bool latestAwaited() const { return latest_ != 0 && awaited(latest_); }
    std::uint64_t latest() const { return latest_; }
    std::uint64_t relayReply() const { return relayReply_; }

    // One datagram the window judged `check` (`held`: its held counter
    // before), a reply echoing `time` when `time` is not 0, the relay's own
    // when `relay`; `anchorTakes` before it was applied. Returns where the
    // anchor moves (0: nowhere).
    std::uint32_t read(std::uint32_t counter, Check check, std::uint32_t held, std::uint64_t time, bool relay,
                       std::uint64_t anchorTakes) {
        Skus::Datagram d;
        d.session = kSession;
        d.encrypted = true;
        d.counter = counter;
        d.check = check;
        d.held = check == Check::kConfirm ? held : 0;
        d.op = time != 0 ? Skus::kOpReply : Skus::kOpMedia;
        d.payload = reinterpret_cast<const std::uint8_t*>(&time);
        d.payloadLength = time != 0 ? sizeof(time) : 0;
        Skus::Verdict verdict = Skus::Verdict::kAccepted;
        if (Skus::CounterWindow::refuses(check)) {
            verdict = Skus::Verdict::kCounterRefused;
            d.refusedOfSession = true;
        } else if (check == Check::kHold) {
            verdict = Skus::Verdict::kHeld;
        }
        const bool expected = time != 0 && awaited(time);
        const Skus::ProbeLedger::Outcome outcome = ledger_.read(d, verdict, kSession, anchorTakes);
        FUZZ_CHECK(outcome.answered == (relay && expected),
                   "the relay's first reply to an awaited probe answers it, whatever the window makes of it; a "
                   "forger's copy never does, and nothing answers a probe twice");
        FUZZ_CHECK(!outcome.answered || answered_.insert(time).second, "a probe is answered at most once");
        std::uint64_t answeredTakes = 0;
        if (outcome.answered) {
            answeredTakes = takesOf(time);
            consume(time);
        }
        if (relay && time != 0) {
            relayReply_ = time;
        }
        const bool taken = verdict == Skus::Verdict::kAccepted;
        const bool heldAnswerTaken = taken && check == Check::kConfirm && heldAnswer_ != 0 && heldAnswer_ == held;
        FUZZ_CHECK(!outcome.restores || (taken && (outcome.answered || heldAnswerTaken)),
                   "only a taken datagram that answered a probe not answered before brings a path back");
        FUZZ_CHECK(outcome.restores == (taken && (outcome.answered || heldAnswerTaken)),
                   "a taken answer brings a path back");
        if (outcome.anchorOn != 0) {
            FUZZ_CHECK(taken, "the anchor never moves on a refused or held datagram");
            const bool ownAnswer = outcome.anchorOn == counter && outcome.answered;
            const bool heldOne = heldAnswerTaken && outcome.anchorOn == held;
            FUZZ_CHECK(ownAnswer || heldOne, "the anchor moves only at a datagram that answered");
            FUZZ_CHECK((ownAnswer ? answeredTakes : heldAnchorTakes_) == anchorTakes,
                       "the anchor moves only when its track took nothing since the probe went");
        } else if (taken && outcome.answered && answeredTakes == anchorTakes) {
            FUZZ_CHECK(false, "a taken answer with the anchor's track quiet since the probe moves the anchor");
        }
        if (verdict == Skus::Verdict::kHeld) {
            heldAnswer_ = outcome.answered ? counter : 0;
            heldAnchorTakes_ = answeredTakes;
        } else if (taken) {
            heldAnswer_ = 0;
        }
        return outcome.anchorOn;
    }

private:
    struct Sent {
        std::uint64_t time;
        std::uint64_t anchorTakes;
    };
    bool awaited(std::uint64_t time) const {
        for (const Sent& probe : sent_) {
            if (probe.time == time && answered_.count(time) == 0) {
                return true;
            }
        }
        return false;
    }
    // The anchor's takes as the probe with `time` went.
    std::uint64_t takesOf(std::uint64_t time) const {
        for (const Sent& probe : sent_) {
            if (probe.time == time) {
                return probe.anchorTakes;
            }
        }
        return ~std::uint64_t{0};
    }
    void consume(std::uint64_t time) { answered_.insert(time); }

    Skus::ProbeLedger ledger_;
    std::uint64_t clock_ = 0;   // the prober's clock
    std::uint64_t latest_ = 0;  // the latest probe's time
    std::deque<Sent> sent_;     // the latest kAwaited probes, oldest first
    std::set<std::uint64_t> answered_;
    std::uint64_t relayReply_ = 0;  // the time the relay's latest reply echoed
    // The held datagram answered (its counter, 0 none) and the anchor's
    // takes as that probe went.
    std::uint32_t heldAnswer_ = 0;
    std::uint64_t heldAnchorTakes_ = 0;
};

class WindowWatch {
public:
    explicit WindowWatch(Skus::CounterWindow& window) : window_(window) {}

    void prime(std::uint32_t last) {
        if (last != 0) {
            before();
            window_.apply(last, Check::kAccept, 0);
            take(last, 0, true);
        }
    }
    // Before a datagram's counter is looked at.
    void before() {
        last_ = window_.last();
        held_ = window_.held();
        anchorTakes_ = window_.anchorTakes();
    }
    void unchanged() const {
        FUZZ_CHECK(window_.last() == last_ && window_.held() == held_, "a refused datagram leaves the window");
    }
    // Whether `counter` was taken with the bytes `print`.
    bool tookSameBytes(std::uint32_t counter, std::uint32_t print) const {
        const auto taken = taken_.find(counter);
        return taken != taken_.end() && taken->second == print;
    }
    // A datagram refused, and whether the window found it displaced.
    void refused(std::uint32_t counter, std::uint32_t print, bool displaced) const {
        for (const auto& [taken, takenPrint] : recentOnAnchor_) {
            if (taken == counter) {
                FUZZ_CHECK(displaced == (takenPrint != print),
                           "a datagram refused at a counter the anchor's track took lately is displaced when its "
                           "bytes differ, whatever other tracks took since");
            }
        }
    }
    // The datagram with `counter` (`check`) was read for the probes; when
    // the ledger says so the owner moves the anchor, to the track of the
    // datagram (or its held answer) the relay sent.
    void probes(std::uint32_t counter, Check check, std::uint64_t time, bool relay) {
        const std::uint32_t anchorOn = probes_.read(counter, check, held_, time, relay, anchorTakes_);
        if (anchorOn == 0) {
            return;
        }
        window_.anchorOn(anchorOn);
        if (check == Check::kAccept || check == Check::kConfirm) {
            FUZZ_CHECK(window_.last() == counter, "the relay's reply makes its track the anchor");
        }
        // Another track's latest takes are not known here.
        recentOnAnchor_.clear();
    }
    // Before a record: the owner probes.
    void probe(bool sameTime) { probes_.probe(sameTime, window_.anchorTakes()); }
    void after(std::uint32_t counter, Check check, std::uint32_t print) {
        FUZZ_CHECK(window_.tracks() <= Skus::CounterWindow::kTracks, "the tracks stay within their bound");
        FUZZ_CHECK(window_.ranges() <= Skus::CounterWindow::kRanges, "the ranges stay within their bound");
        rangesFilled_ = rangesFilled_ || window_.ranges() == Skus::CounterWindow::kRanges;
        const bool onAnchor = window_.anchorTakes() != anchorTakes_;
        FUZZ_CHECK(onAnchor || window_.last() == last_ || last_ == 0,
                   "only a datagram taken on the anchor's track moves its last counter");
        switch (check) {
            case Check::kTaken:
                FUZZ_CHECK(taken_.count(counter) != 0, "a counter refused as taken was taken");
                unchanged();
                return;
            case Check::kRefuse:
                unchanged();
                return;
            case Check::kHold:
                FUZZ_CHECK(window_.held() == counter && window_.last() == last_,
                           "a held counter changes only the held counter");
                FUZZ_CHECK(last_ != 0, "the first datagram is taken");
                heldPrint_ = print;
                return;
            case Check::kConfirm:
                FUZZ_CHECK(held_ != 0 && window_.held() == 0, "only a held counter is confirmed, once");
                FUZZ_CHECK(!onAnchor, "a confirmed jump starts a track of its own");
                take(held_, heldPrint_, false);
                break;
            case Check::kAccept:
            case Check::kLate:
                FUZZ_CHECK(window_.held() == 0, "a datagram taken first drops the held counter");
                break;
        }
        take(counter, print, onAnchor);
    }

    // The relay's next datagram (mode 9), a reply to a probe when `isReply`:
    // checked, applied and judged.
    // With `jumps`, the relay's counter truly jumps: 25 plus the low 20 bits
    // of `first` steps ahead of its last (never, all jumps together, back
    // onto its own counters).
    void relay(std::uint32_t first, bool isReply, bool jumps) {
        if (isReply && !probes_.latestAwaited()) {
            probe(false);
        }
        std::uint32_t counter = relayLast_ == 0 ? (first != 0 ? first : 1) : Skus::nextCounter(relayLast_);
        const std::uint64_t steps = 25 + (first & 0xFFFFFu);
        if (jumps && relayLast_ != 0 && relayJumped_ + steps < (1ull << 31)) {
            relayJumped_ += steps;
            counter = static_cast<std::uint32_t>((std::uint64_t{relayLast_} - 1 + steps) % 0xFFFFFFFFull + 1);
            // Its datagrams no longer follow its last one, nor the anchor.
            relayTaken_ = relayTakenAsLast_ = relayHeld_ = relayAnchor_ = false;
        }
        // Whether it follows the anchor's last, which the relay's own made.
        const bool anchored = relayLast_ != 0 && relayAnchor_ && within(window_.last(), counter);
        relayLast_ = counter;
        before();
        const Check check = window_.check(counter);
        const std::uint32_t print = relayPrint(counter);
        const bool displaced = Skus::CounterWindow::refuses(check) && window_.displaced(counter, print);
        if (Skus::CounterWindow::refuses(check)) {
            refused(counter, print, displaced);
        }
        window_.apply(counter, check, print);
        after(counter, check, print);
        probes(counter, check, isReply ? probes_.latest() : 0, true);
        if (anchored && nearTaken_ <= kNearMost) {
            FUZZ_CHECK(check != Check::kRefuse, "a closed range never stops the relay's track, the anchor, for far counters");
        }
        relayAnchor_ = relayAnchor_ && (anchored || relayFirst_) &&
                       (check == Check::kTaken || (check == Check::kAccept && window_.last() == counter));
        relayFirst_ = false;
        const bool free = taken_.count(counter) == 0 || !Skus::CounterWindow::refuses(check);
        if (relayTaken_ && !otherTaken_ && free) {
            FUZZ_CHECK(check != Check::kHold, "the relay's datagram after one taken is not held");
        }
        // Unless its own bytes were taken with its counter (a copy with
        // them came first): that is a duplicate.
        if (relayLast_ != 0 && relayTakenAsLast_ && !otherTaken_ && Skus::CounterWindow::refuses(check) &&
            check != Check::kRefuse && !tookSameBytes(counter, print)) {
            FUZZ_CHECK(displaced, "the relay's datagram refused after its track's last is displaced");
        }
        if (check == Check::kRefuse && counter != 0) {
            FUZZ_CHECK(rangesFilled_ || takenJustAfter(counter),
                       "the relay's datagram is refused only as taken, in a closed range or just before a track");
        }
        if (relayHeld_ && !otherTaken_ && !otherHeld_ && free) {
            FUZZ_CHECK(check == Check::kConfirm, "the relay's held datagram is taken when its next confirms it");
        }
        if (check == Check::kTaken) {
            FUZZ_CHECK(othersTaken_.count(counter) != 0, "the relay's counter refused as taken was another's");
        }
        relayTaken_ = !Skus::CounterWindow::refuses(check) && check != Check::kHold;
        relayTakenAsLast_ = relayTaken_ && check != Check::kLate;
        relayHeld_ = check == Check::kHold;
        otherTaken_ = false;
        otherHeld_ = false;
    }
    // Any other datagram's counter, with the bytes of the relay's datagram
    // with that counter when `duplicate`.
    // A copy of the relay's latest reply when `isReply`.
    void other(std::uint32_t counter, bool duplicate, bool isReply) {
        before();
        const Check check = window_.check(counter);
        const std::uint32_t print = duplicate ? relayPrint(counter) : ~relayPrint(counter);
        if (Skus::CounterWindow::refuses(check)) {
            refused(counter, print, window_.displaced(counter, print));
        }
        window_.apply(counter, check, print);
        after(counter, check, print);
        probes(counter, check, isReply ? probes_.relayReply() : 0, false);
        if (check == Check::kHold) {
            otherHeld_ = true;
        } else if (!Skus::CounterWindow::refuses(check)) {
            otherTaken_ = true;
            othersTaken_.insert(counter);
            noteNear(counter);
            if (check == Check::kConfirm) {
                // The held one was the relay's only if it is its last.
                othersTaken_.insert(held_);
                noteNear(held_);
            }
        }
        if (relayLast_ == 0) {
            relayAnchor_ = false;  // another datagram came first
        }
    }
    static std::uint32_t relayPrint(std::uint32_t counter) {
        std::uint8_t bytes[4];
        std::memcpy(bytes, &counter, sizeof(bytes));
        return Skus::fingerprint(bytes, sizeof(bytes));
    }

private:
    // Whether `counter` lies 1 to 24 steps after `from`.
    static bool within(std::uint32_t from, std::uint32_t counter) {
        for (int step = 0; step < Skus::kResyncGap; ++step) {
            from = Skus::nextCounter(from);
            if (from == counter) {
                return true;
            }
        }
        return false;
    }
    // Whether a counter 1 to 24 steps after `counter` was taken.
    bool takenJustAfter(std::uint32_t counter) const {
        for (int step = 0; step < Skus::kResyncGap; ++step) {
            counter = Skus::nextCounter(counter);
            if (taken_.count(counter) != 0) {
                return true;
            }
        }
        return false;
    }

    void take(std::uint32_t counter, std::uint32_t print, bool onAnchor) {
        FUZZ_CHECK(counter != 0, "0 is never taken");
        FUZZ_CHECK(taken_.emplace(counter, print).second, "no counter is taken twice");
        if (!onAnchor) {
            return;
        }
        recentOnAnchor_.emplace_back(counter, print);
        if (recentOnAnchor_.size() > Skus::CounterWindow::kPrints) {
            recentOnAnchor_.pop_front();
        }
    }
    // Another datagram's counter taken within kNearSpan of the relay's (or
    // before the relay's first): the window may then need to close gaps the
    // relay's track goes on into.
    void noteNear(std::uint32_t counter) {
        const std::uint32_t ahead = counter - relayLast_;
        if (relayLast_ == 0 || ahead <= kNearSpan || ahead >= 0u - kNearSpan) {
            ++nearTaken_;
        }
    }

    // Other datagrams' counters taken this close to the relay's, ahead or
    // behind, count as near; with at most kNearMost of them the record has
    // far gaps enough to close (two tracks other than the anchor reach
    // fewer than 64 - 1 - kNearMost gaps).
    static constexpr std::uint32_t kNearSpan = 1u << 16;
    static constexpr std::size_t kNearMost = 6;

    Skus::CounterWindow& window_;
    ProbesWatch probes_;
    // Every counter taken, with the fingerprint of the datagram that took
    // it.
    std::map<std::uint32_t, std::uint32_t> taken_;
    // The last kPrints counters taken on the anchor's track with their
    // fingerprints, oldest first (since the last reply).
    std::deque<std::pair<std::uint32_t, std::uint32_t>> recentOnAnchor_;
    std::uint32_t heldPrint_ = 0;
    std::size_t nearTaken_ = 0;
    // Whether every datagram of the relay's so far followed the anchor's
    // last and became it, or was refused as taken (nothing else came
    // first).
    bool relayAnchor_ = true;
    bool relayFirst_ = true;
    bool rangesFilled_ = false;
    std::uint32_t last_ = 0;
    std::uint32_t held_ = 0;
    std::uint64_t anchorTakes_ = 0;
    // Mode 9: the relay's last counter; whether its last datagram was taken
    // or held; whether another datagram was taken or held since; the
    // counters taken for other datagrams.
    std::uint32_t relayLast_ = 0;
    std::uint64_t relayJumped_ = 0;  // the steps of its jumps so far
    bool relayTaken_ = false;
    bool relayTakenAsLast_ = false;
    bool relayHeld_ = false;
    bool otherTaken_ = false;
    bool otherHeld_ = false;
    std::set<std::uint32_t> othersTaken_;
};

void readOne(const std::vector<std::uint8_t>& datagram, Crypto::Transformer* decryptor, WindowWatch& watch,
             Skus::CounterWindow& window) {
    static std::vector<std::uint8_t> scratch;
    Skus::Datagram out;
    watch.before();
    const std::uint32_t lastBefore = window.last();
    const Skus::Verdict verdict =
        Skus::readDatagram(datagram.data(), datagram.size(), decryptor, scratch, kSession, window, out);

    const bool read = verdict == Skus::Verdict::kAccepted || verdict == Skus::Verdict::kHeld ||
                      verdict == Skus::Verdict::kSessionMismatch;
    const std::uint32_t print = Skus::fingerprint(datagram.data(), datagram.size());
    if (!read) {
        watch.unchanged();
        FUZZ_CHECK(out.refusedOfSession == (verdict == Skus::Verdict::kCounterRefused && out.session == kSession),
                   "only a refused datagram of the session has its payload read");
        if (out.refusedOfSession) {
            watch.refused(out.counter, print, out.displaced);
            FUZZ_CHECK(out.payload == scratch.data() + Skus::kEncryptedHeaderSize &&
                           out.payload + out.payloadLength <= scratch.data() + scratch.size(),
                       "a refused datagram's payload lies inside what was read");
        }
        return;
    }
    FUZZ_CHECK(out.version == Skus::kVersion, "a read datagram has version 1");
    FUZZ_CHECK((verdict != Skus::Verdict::kSessionMismatch) == (out.session == kSession), "the session decides");
    const std::uint8_t* begin = decryptor != nullptr ? scratch.data() : datagram.data();
    const std::size_t limit = decryptor != nullptr ? scratch.size() : datagram.size();
    FUZZ_CHECK(out.payload >= begin && out.payload + out.payloadLength <= begin + limit,
               "the payload lies inside what was read");
    if (decryptor == nullptr) {
        FUZZ_CHECK(window.last() == lastBefore, "plain datagrams carry no counter");
        watch.unchanged();
        std::uint8_t header[Skus::kEncryptedHeaderSize];
        FUZZ_CHECK(Skus::writeHeader(header, out.op, out.session, false, 0) == Skus::kPlainHeaderSize &&
                       header[0] == datagram[0] && std::memcmp(header + 2, datagram.data() + 2, 9) == 0,
                   "the header writes back as read");
    } else if (verdict == Skus::Verdict::kSessionMismatch) {
        watch.unchanged();
    } else {
        FUZZ_CHECK((verdict == Skus::Verdict::kHeld) == (out.check == Check::kHold), "a held datagram is not taken");
        watch.after(out.counter, out.check, print);
    }
    if (verdict == Skus::Verdict::kAccepted && out.op == Skus::kOpMedia) {
        std::string error;
        if (ProtocolUtils::checkDatagramFrame(out.payload, out.payloadLength, error)) {
            FUZZ_CHECK(out.payloadLength >= ProtocolUtils::kHeaderSize, "an accepted frame has its header");
        } else {
            FUZZ_CHECK(!error.empty(), "a refused frame says why");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();
    Skus::CounterWindow window;
    WindowWatch watch(window);
    if (mode == kCounterRun) {
        while (input.remaining() >= 5) {
            const std::uint8_t flag = input.byte();
            const std::uint32_t counter = read32(input.bytes(4));
            if ((flag & 8) != 0) {
                watch.probe((flag & 16) != 0);
            }
            if ((flag & 1) != 0) {
                watch.relay(counter, (flag & 4) != 0, (flag & 32) != 0);
            } else {
                watch.other(counter, (flag & 2) != 0, (flag & 4) != 0);
            }
        }
        return 0;
    }
    const std::uint8_t cipher = mode & static_cast<std::uint8_t>(~kRunBit);
    if (cipher > 8 || input.remaining() < 4) {
        return 0;
    }
    watch.prime(read32(input.bytes(4)));
    Crypto::Transformer* decryptor = cipher == 0 ? nullptr : decryptorFor(cipher);
    if ((mode & kRunBit) == 0) {
        readOne(input.rest(), decryptor, watch, window);
        return 0;
    }
    while (input.remaining() >= 2) {
        const std::uint16_t length = input.u16();
        readOne(input.bytes(length), decryptor, watch, window);
    }
    return 0;
}
