#include "relay/SkusDatagram.h"

#include <utility>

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

bool near(std::uint32_t a, std::uint32_t b) {
    return a == b || follows(a, b) || follows(b, a);
}

// How many of the sender's steps `counter` lies behind `last` (0: it is
// `last`), for a counter on a track ending at `last`: one less when the
// track crosses the wrap between them, since the sender skips 0.
std::uint32_t stepsBack(std::uint32_t last, std::uint32_t counter) {
    return last - counter - (counter > last ? 1u : 0u);
}

constexpr auto kReach = static_cast<std::uint32_t>(kResyncGap);
static_assert(kReach > 0 && kReach < 31, "a track's taken counters fit its bitmap");
constexpr std::uint32_t kReachBits = (1u << (kReach + 1)) - 1;

}  // namespace

CounterWindow::Track::Mark CounterWindow::Track::mark(std::uint32_t counter) const {
    if (last == 0 || counter - first > last - first) {
        return Mark::kNone;
    }
    const std::uint32_t back = stepsBack(last, counter);
    if (back > kReach || ((takenBits >> back) & 1u) != 0) {
        return Mark::kTaken;
    }
    return Mark::kFree;
}

void CounterWindow::Track::advance(std::uint32_t counter) {
    const std::int32_t gap = gapFrom(last, counter);
    takenBits = gap >= 1 && gap <= kResyncGap ? ((takenBits << gap) | 1u) & kReachBits : 1u;
    last = counter;
}

void CounterWindow::Track::take(std::uint32_t counter) {
    takenBits |= 1u << stepsBack(last, counter);
}

CounterWindow::Check CounterWindow::check(std::uint32_t counter) const {
    if (main_.last == 0) {
        return Check::kAccept;
    }
    if (counter == 0 || taken(counter)) {
        return Check::kRefuse;
    }
    if (follows(main_.last, counter)) {
        return Check::kAccept;
    }
    if (main_.mark(counter) == Track::Mark::kFree) {
        return Check::kLate;
    }
    if (other_.last != 0 && follows(other_.last, counter)) {
        return Check::kReturn;
    }
    if (other_.mark(counter) == Track::Mark::kFree) {
        return Check::kLate;
    }
    if (held_ != 0 && follows(held_, counter) && !taken(held_)) {
        return Check::kConfirm;
    }
    const std::int32_t gap = gapFrom(main_.last, counter);
    if (gap > kResyncGap || (open_ && gap < 0 && stepsBack(main_.last, counter) > kReach)) {
        return Check::kHold;
    }
    return Check::kRefuse;
}

void CounterWindow::apply(std::uint32_t counter, Check check) {
    switch (check) {
        case Check::kAccept:
            if (main_.last == 0) {
                main_ = Track{counter, counter, counter != 0 ? 1u : 0u};
            } else {
                main_.advance(counter);
            }
            break;
        case Check::kLate:
            (main_.mark(counter) == Track::Mark::kFree ? main_ : other_).take(counter);
            break;
        case Check::kReturn:
            std::swap(main_, other_);
            main_.advance(counter);
            break;
        case Check::kConfirm:
            other_ = main_;
            main_ = Track{held_, held_, 1u};
            main_.advance(counter);
            held_ = 0;
            break;
        case Check::kHold:
            held_ = counter;
            return;
        case Check::kRefuse:
            return;
    }
    tidy();
}

void CounterWindow::setOpen(bool open) {
    open_ = open;
    tidy();
}

void CounterWindow::tidy() {
    if (other_.last != 0 && near(main_.last, other_.last)) {
        // One track from the earlier start to the later end, which took
        // what either took.
        const bool otherLater = gapFrom(main_.last, other_.last) > 0;
        const Track& later = otherLater ? other_ : main_;
        const Track& earlier = otherLater ? main_ : other_;
        const std::uint32_t first =
            later.last - main_.first >= later.last - other_.first ? main_.first : other_.first;
        const std::uint32_t takenBits =
            (later.takenBits | (earlier.takenBits << stepsBack(later.last, earlier.last))) & kReachBits;
        main_ = Track{first, later.last, takenBits};
        other_ = Track{};
    }
    if (held_ != 0 && (near(main_.last, held_) || taken(held_) || (!open_ && gapFrom(main_.last, held_) < 0))) {
        held_ = 0;
    }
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
        if (out.check == CounterWindow::Check::kRefuse) {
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
        return Verdict::kAccepted;
    }
    window.apply(out.counter, out.check);
    return out.check == CounterWindow::Check::kHold ? Verdict::kHeld : Verdict::kAccepted;
}

}  // namespace Skus
