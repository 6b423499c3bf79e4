// RateWindow: at most `Limit` events in any window of `windowMs`
// milliseconds, for work that outside input can ask for at any rate (a
// relay's challenges, frames nobody asked for). It keeps the times of the
// last `Limit` events in a ring: one more event is allowed when fewer than
// `Limit` were noted, or when the oldest of the last `Limit` lies a whole
// window back.
//
// Times are monotonic milliseconds given by the caller. Not thread-safe: an
// object belongs to one thread (its owner's executor).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

template <std::size_t Limit>
class RateWindow {
    static_assert(Limit > 0, "a window allows at least one event");

public:
    explicit RateWindow(std::uint64_t windowMs = 1000) : windowMs_(windowMs) {}

    static constexpr std::size_t limit() { return Limit; }

    // Whether one more event at `nowMs` stays within the limit; nothing is
    // noted.
    bool allows(std::uint64_t nowMs) const { return noted_ < Limit || nowMs - timesMs_[next_] >= windowMs_; }

    // Counts an event at `nowMs`, allowed or not.
    void note(std::uint64_t nowMs) {
        timesMs_[next_] = nowMs;
        next_ = (next_ + 1) % Limit;
        noted_ = std::min(noted_ + 1, Limit);
    }

    // allows, and when it does, note.
    bool take(std::uint64_t nowMs) {
        if (!allows(nowMs)) {
            return false;
        }
        note(nowMs);
        return true;
    }

private:
    std::uint64_t windowMs_;
    // The next slot to write holds the oldest of the last Limit events.
    std::array<std::uint64_t, Limit> timesMs_{};
    std::size_t next_ = 0;
    std::size_t noted_ = 0;
};
