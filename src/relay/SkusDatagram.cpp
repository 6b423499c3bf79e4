#include "relay/SkusDatagram.h"

#include <algorithm>
#include <cstring>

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

// How far `counter` lies ahead of `from` (negative: behind), as the sender
// counts: one less when it is not ahead, since the sender skips 0 when it
// wraps.
std::int32_t gapFrom(std::uint32_t from, std::uint32_t counter) {
    return static_cast<std::int32_t>(counter - from - (from >= counter ? 1u : 0u));
}

bool follows(std::uint32_t from, std::uint32_t counter) {
    const std::int32_t gap = gapFrom(from, counter);
    return gap >= 1 && gap <= kResyncGap;
}

// How many of the sender's steps `counter` lies behind `last` (0: it is
// `last`): one less when the two lie on either side of the wrap, since the
// sender skips 0.
std::uint32_t stepsBack(std::uint32_t last, std::uint32_t counter) {
    return last - counter - (counter > last ? 1u : 0u);
}

constexpr auto kReach = static_cast<std::uint32_t>(kResyncGap);

}  // namespace

std::uint32_t CounterWindow::position(std::uint32_t counter) const {
    return counter - origin_ - (counter < origin_ ? 1u : 0u);
}

const CounterWindow::Range* CounterWindow::rangeAt(std::uint32_t position) const {
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), position,
                                  [](std::uint32_t p, const Range& r) { return p < r.lo; });
    if (after == ranges_.begin()) {
        return nullptr;
    }
    const Range& range = *(after - 1);
    return position <= range.hi ? &range : nullptr;
}

int CounterWindow::trackFollowed(std::uint32_t counter) const {
    // The anchor first: a counter may follow two tracks that run close.
    if (!tracks_.empty() && follows(tracks_[anchor_].last, counter)) {
        return static_cast<int>(anchor_);
    }
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        if (follows(tracks_[i].last, counter)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int CounterWindow::trackLate(std::uint32_t counter) const {
    for (std::size_t n = 0; n < tracks_.size(); ++n) {
        const std::size_t i = (anchor_ + n) % tracks_.size();
        const Track& track = tracks_[i];
        const std::uint32_t back = stepsBack(track.last, counter);
        if (back >= 1 && back <= kReach && back <= stepsBack(track.last, track.first)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool CounterWindow::beforeTrack(std::uint32_t counter) const {
    for (const Track& track : tracks_) {
        const std::uint32_t back = stepsBack(track.last, counter);
        if (back >= 1 && back <= kReach && back > stepsBack(track.last, track.first)) {
            return true;
        }
    }
    return false;
}

bool CounterWindow::takenExactly(std::uint32_t counter) const {
    const Range* range = counter != 0 ? rangeAt(position(counter)) : nullptr;
    return range != nullptr && !range->closed;
}

const CounterWindow::Print* CounterWindow::printOf(std::uint32_t counter, std::size_t* track) const {
    for (std::size_t i = 0; counter != 0 && i < tracks_.size(); ++i) {
        for (const Print& kept : tracks_[i].prints) {
            if (kept.counter == counter) {
                if (track != nullptr) {
                    *track = i;
                }
                return &kept;
            }
        }
    }
    return nullptr;
}

bool CounterWindow::displaced(std::uint32_t counter, std::uint32_t print) const {
    if (const Print* taken = printOf(counter)) {
        return taken->print != print;
    }
    if (followsTrack(counter)) {
        return true;
    }
    const std::uint32_t before = counter == 1 ? 0xFFFFFFFFu : counter - 1;
    return std::find(ahead_.begin(), ahead_.end(), counter) != ahead_.end() && takenExactly(before);
}

bool CounterWindow::followsTrack(std::uint32_t counter) const {
    return counter != 0 && trackFollowed(counter) >= 0;
}

std::uint32_t CounterWindow::last() const {
    return tracks_.empty() ? 0 : tracks_[anchor_].last;
}

void CounterWindow::anchorOn(std::uint32_t counter) {
    std::size_t track = 0;
    if (printOf(counter, &track) != nullptr) {
        anchor_ = track;
    }
}

CounterWindow::Check CounterWindow::check(std::uint32_t counter) const {
    if (counter == 0) {
        return Check::kRefuse;
    }
    if (origin_ == 0) {
        return Check::kAccept;
    }
    if (const Range* range = rangeAt(position(counter))) {
        return range->closed ? Check::kRefuse : Check::kTaken;
    }
    if (trackFollowed(counter) >= 0) {
        return Check::kAccept;
    }
    // Before a late one: confirming takes the held datagram too.
    if (held_ != 0 && follows(held_, counter) && rangeAt(position(held_)) == nullptr) {
        return Check::kConfirm;
    }
    if (trackLate(counter) >= 0) {
        return Check::kLate;
    }
    return beforeTrack(counter) ? Check::kRefuse : Check::kHold;
}

void CounterWindow::apply(std::uint32_t counter, Check check, std::uint32_t print) {
    if (counter == 0) {
        return;
    }
    switch (check) {
        case Check::kAccept: {
            if (origin_ == 0) {
                origin_ = counter;
                tracks_.assign(1, Track{counter, counter, 0, {}, 0});
                anchor_ = 0;
                ranges_.clear();
                ahead_.clear();
                record(counter, print, 0);
                take(0);
                break;
            }
            const int track = trackFollowed(counter);
            if (track < 0) {
                return;
            }
            tracks_[static_cast<std::size_t>(track)].last = counter;
            record(counter, print, static_cast<std::size_t>(track));
            take(static_cast<std::size_t>(track));
            break;
        }
        case Check::kLate: {
            const int track = trackLate(counter);
            if (track < 0) {
                return;
            }
            record(counter, print, static_cast<std::size_t>(track));
            take(static_cast<std::size_t>(track));
            break;
        }
        case Check::kConfirm: {
            if (held_ == 0) {
                return;
            }
            // The track first: recording may close a gap, and the one it
            // goes on into must count as within its reach.
            const std::size_t track = addTrack(held_, counter);
            record(held_, heldPrint_, track);
            record(counter, print, track);
            break;
        }
        case Check::kHold:
            held_ = counter;
            heldPrint_ = print;
            return;
        case Check::kTaken:
        case Check::kRefuse:
            return;
    }
    // Whatever was taken first decides against the held counter.
    held_ = 0;
}

void CounterWindow::take(std::size_t index) {
    tracks_[index].used = ++sequence_;
    if (index == anchor_) {
        ++anchorTakes_;
    }
}

std::size_t CounterWindow::addTrack(std::uint32_t first, std::uint32_t last) {
    if (tracks_.size() < kTracks) {
        tracks_.push_back(Track{first, last, ++sequence_, {}, 0});
        return tracks_.size() - 1;
    }
    // The least recently used track other than the anchor gives way, in its
    // place.
    std::size_t oldest = anchor_ == 0 ? 1 : 0;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        if (i != anchor_ && tracks_[i].used < tracks_[oldest].used) {
            oldest = i;
        }
    }
    tracks_[oldest] = Track{first, last, ++sequence_, {}, 0};
    return oldest;
}

void CounterWindow::record(std::uint32_t counter, std::uint32_t print, std::size_t track) {
    const std::uint32_t p = position(counter);
    if (rangeAt(p) != nullptr) {
        return;
    }
    Track& taking = tracks_[track];
    taking.prints[taking.nextPrint] = Print{counter, print};
    taking.nextPrint = (taking.nextPrint + 1) % kPrints;
    if (!takenExactly(counter == 1 ? 0xFFFFFFFFu : counter - 1)) {
        if (ahead_.size() == kAheadKept) {
            ahead_.erase(ahead_.begin());
        }
        ahead_.push_back(counter);
    }
    auto next = std::upper_bound(ranges_.begin(), ranges_.end(), p,
                                 [](std::uint32_t value, const Range& r) { return value < r.lo; });
    const bool joinsNext = next != ranges_.end() && !next->closed && next->lo == p + 1;
    const bool joinsPrevious = next != ranges_.begin() && !(next - 1)->closed && (next - 1)->hi + 1 == p;
    if (joinsPrevious && joinsNext) {
        (next - 1)->hi = next->hi;
        ranges_.erase(next);
    } else if (joinsPrevious) {
        (next - 1)->hi = p;
    } else if (joinsNext) {
        next->lo = p;
    } else {
        ranges_.insert(next, Range{p, p, false});
    }
    if (ranges_.size() > kRanges) {
        closeOneGap();
    }
}

void CounterWindow::closeOneGap() {
    // A gap no track can reach, else one only tracks other than the anchor
    // reach, else any (the anchor's reach spans fewer gaps than there are,
    // so the gap it goes on into stays open); among those, the one the
    // anchor would come to last: gaps behind it first, then the farthest
    // ahead. The relay's datagrams go on along the anchor, so a gap closed
    // just ahead of it would refuse them all once they get there.
    const std::uint32_t anchorAt = position(tracks_[anchor_].last);
    std::size_t best = 0;
    int bestReach = 3;
    std::uint32_t bestAhead = 0;
    for (std::size_t i = 0; i + 1 < ranges_.size(); ++i) {
        const std::int64_t gapLo = std::int64_t{ranges_[i].hi} + 1;
        const std::int64_t gapHi = std::int64_t{ranges_[i + 1].lo} - 1;
        int reach = 0;
        for (std::size_t t = 0; t < tracks_.size(); ++t) {
            const std::int64_t at = position(tracks_[t].last);
            if (gapLo <= at + kResyncGap && gapHi >= at - kResyncGap) {
                reach = std::max(reach, t == anchor_ ? 2 : 1);
            }
        }
        // Steps from the anchor's last to the gap's first counter, modulo
        // 2^32: a gap behind the anchor comes only after a wrap.
        const std::uint32_t ahead = ranges_[i].hi + 1 - anchorAt;
        if (reach < bestReach || (reach == bestReach && ahead > bestAhead)) {
            bestReach = reach;
            bestAhead = ahead;
            best = i;
        }
    }
    ranges_[best] = Range{ranges_[best].lo, ranges_[best + 1].hi, true};
    ranges_.erase(ranges_.begin() + static_cast<std::ptrdiff_t>(best) + 1);
}

std::uint32_t nextCounter(std::uint32_t counter) {
    return counter == 0xFFFFFFFFu ? 1u : counter + 1u;
}

std::uint32_t fingerprint(const std::uint8_t* bytes, std::size_t size) {
    std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ size;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + at, 8);
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 32;
    }
    std::uint64_t tail = 0;
    if (at < size) {
        std::memcpy(&tail, bytes + at, size - at);
    }
    hash = (hash ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return static_cast<std::uint32_t>(hash ^ (hash >> 33));
}

std::uint64_t ProbeLedger::sent(std::uint64_t now, std::uint64_t anchorTakes) {
    lastTime_ = std::max(now, lastTime_ + 1);
    probes_[next_] = Probe{lastTime_, anchorTakes};
    next_ = (next_ + 1) % kAwaited;
    return lastTime_;
}

bool ProbeLedger::consume(std::uint64_t time, std::uint64_t& anchorTakes) {
    for (Probe& probe : probes_) {
        if (time != 0 && probe.time == time) {
            anchorTakes = probe.anchorTakes;
            probe = Probe{};
            return true;
        }
    }
    return false;
}

void ProbeLedger::clear() {
    probes_.fill(Probe{});
    next_ = 0;
    heldAnswer_ = 0;
    heldAnchorTakes_ = 0;
}

ProbeLedger::Outcome ProbeLedger::read(const Datagram& datagram, Verdict verdict, std::uint64_t session,
                                       std::uint64_t anchorTakesBefore) {
    Outcome outcome;
    const bool refused = verdict == Verdict::kCounterRefused && datagram.refusedOfSession;
    if (datagram.session != session || (verdict != Verdict::kAccepted && verdict != Verdict::kHeld && !refused)) {
        return outcome;
    }
    std::uint64_t anchorTakes = 0;
    if (datagram.op == kOpReply && datagram.payload != nullptr && datagram.payloadLength == sizeof(std::uint64_t)) {
        std::uint64_t time = 0;
        std::memcpy(&time, datagram.payload, sizeof(time));
        outcome.answered = consume(time, anchorTakes);
    }
    if (refused) {
        return outcome;
    }
    if (verdict == Verdict::kHeld) {
        // A newer held datagram replaces the older in the window too.
        heldAnswer_ = outcome.answered ? datagram.counter : 0;
        heldAnchorTakes_ = anchorTakes;
        return outcome;
    }
    // Taken. The window took its held datagram first (a confirmed jump) or
    // dropped it.
    if (datagram.encrypted && datagram.check == CounterWindow::Check::kConfirm && heldAnswer_ != 0 &&
        heldAnswer_ == datagram.held) {
        outcome.restores = true;
        if (heldAnchorTakes_ == anchorTakesBefore) {
            outcome.anchorOn = heldAnswer_;
        }
    }
    heldAnswer_ = 0;
    if (outcome.answered) {
        outcome.restores = true;
        if (datagram.encrypted && anchorTakes == anchorTakesBefore) {
            outcome.anchorOn = datagram.counter;
        }
    }
    return outcome;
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
                     std::vector<std::uint8_t>& scratch, std::uint64_t session, CounterWindow& window, Datagram& out) {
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
        out.check = window.check(out.counter);
        if (CounterWindow::refuses(out.check)) {
            // Only a datagram of this session tells that forged ones took
            // the relay's counters, and only its payload is read.
            if (out.session == session) {
                out.refusedOfSession = true;
                out.displaced = window.displaced(out.counter, fingerprint(bytes, size));
                out.payload = clear + headerSize;
                out.payloadLength = clearSize - headerSize;
            }
            return Verdict::kCounterRefused;
        }
        if (out.check == CounterWindow::Check::kConfirm) {
            out.held = window.held();
        }
    }
    out.payload = clear + headerSize;
    out.payloadLength = clearSize - headerSize;
    if (out.session != session) {
        return Verdict::kSessionMismatch;
    }
    // Only a datagram of this session changes the window: one that merely
    // opened with the right version (a foreign or random datagram does so
    // now and then) must not push it ahead and make the real ones late.
    if (!out.encrypted) {
        out.onAnchor = true;
        return Verdict::kAccepted;
    }
    const std::uint64_t anchorTakes = window.anchorTakes();
    window.apply(out.counter, out.check, fingerprint(bytes, size));
    out.onAnchor = window.anchorTakes() != anchorTakes;
    return out.check == CounterWindow::Check::kHold ? Verdict::kHeld : Verdict::kAccepted;
}

}  // namespace Skus
