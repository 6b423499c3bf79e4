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
// with bit 2 too a reply of the relay's to a probe (the owner then tells the
// window, anchorOn); any other record's bytes are those of the relay's
// datagram with its counter (a network duplicate) with bit 1 of the flag,
// else a forger's own. The key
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
    // The relay's reply with `counter` was taken: the owner tells the window.
    void reply(std::uint32_t counter, Check check) {
        window_.anchorOn(counter);
        if (check == Check::kAccept || check == Check::kConfirm) {
            FUZZ_CHECK(window_.last() == counter, "the relay's reply makes its track the anchor");
        }
        // Another track's latest takes are not known here.
        recentOnAnchor_.clear();
    }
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
    void relay(std::uint32_t first, bool isReply) {
        const std::uint32_t counter = relayLast_ == 0 ? (first != 0 ? first : 1) : Skus::nextCounter(relayLast_);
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
        if (isReply && !Skus::CounterWindow::refuses(check) && check != Check::kHold) {
            reply(counter, check);
        }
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
    void other(std::uint32_t counter, bool duplicate) {
        before();
        const Check check = window_.check(counter);
        const std::uint32_t print = duplicate ? relayPrint(counter) : ~relayPrint(counter);
        if (Skus::CounterWindow::refuses(check)) {
            refused(counter, print, window_.displaced(counter, print));
        }
        window_.apply(counter, check, print);
        after(counter, check, print);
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
        if (verdict == Skus::Verdict::kCounterRefused && out.session == kSession) {
            watch.refused(out.counter, print, out.displaced);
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
            if ((flag & 1) != 0) {
                watch.relay(counter, (flag & 4) != 0);
            } else {
                watch.other(counter, (flag & 2) != 0);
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
