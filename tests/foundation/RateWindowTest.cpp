// At most N events in any window: the ring of the last N times.
#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/RateWindow.h"

namespace {

TEST(RateWindow, AllowsTheLimitInAnyWindowAndMoreOnlyOnceTheOldestIsAWindowBack) {
    RateWindow<3> window(1000);
    const struct {
        std::uint64_t atMs;
        bool taken;
    } events[] = {
        // The limit at once, then nothing until the first is 1000 ms back.
        {5000, true},
        {5000, true},
        {5400, true},
        {5999, false},
        {6000, true},
        {6000, true},
        // The window moves on with each event taken.
        {6399, false},
        {6400, true},
        {6400, false},
        {6999, false},
        {7000, true},
        {7000, true},
        {7399, false},
        {7400, true},
        // After a pause, the whole limit again.
        {9000, true},
        {9000, true},
        {9000, true},
        {9000, false},
    };
    for (const auto& e : events) {
        SCOPED_TRACE(e.atMs);
        EXPECT_EQ(window.allows(e.atMs), e.taken);
        EXPECT_EQ(window.take(e.atMs), e.taken);
    }
}

TEST(RateWindow, NoteCountsAnEventWithoutAskingAndAllowsAsksWithoutCounting) {
    RateWindow<2> window;
    EXPECT_TRUE(window.allows(100));
    EXPECT_TRUE(window.allows(100));
    window.note(100);
    window.note(100);
    EXPECT_FALSE(window.allows(1099));
    // Noted though not allowed: the window counts from the newest two.
    window.note(1099);
    EXPECT_TRUE(window.allows(1100));
    window.note(1100);
    EXPECT_FALSE(window.allows(2098));
    EXPECT_TRUE(window.allows(2099));
}

}  // namespace
