/*
 * Checks the time helpers in Utils: duration and timestamp texts, the stopwatch's states, and the
 * monotonic and wall clocks, where readings of a running clock are held to bounds rather than
 * exact values.
 */
#include "foundation/Clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Clock, DurationTexts) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    };
    // Units that come to zero are left out, so 7205 s shows no minutes. A year counts 365 days and
    // there is no month: 400 days leave 35, hence 5 weeks.
    const Case cases[] = {
        {0, ""},
        {1, "1 second"},
        {60, "1 minute"},
        {7205, "2 hours, 5 seconds"},
        {90061, "1 day, 1 hour, 1 minute, 1 second"},
        {32'745'600, "1 year, 2 weeks"},
        {400 * 86'400ull, "1 year, 5 weeks"},
        {2 * 604'800ull + 2, "2 weeks, 2 seconds"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::formatDuration(c.seconds), c.text) << c.seconds;
    }
}

TEST(Clock, Iso8601DropsTheFraction) {
    // The argument counts 100 ns units since 1970, so 7'890'000 below is 0.789 s.
    EXPECT_EQ(Utils::formatIso8601(0), "1970-01-01T00:00:00.000Z");
    // 2024-02-29 12:34:56.789 UTC
    const std::uint64_t t = 1709210096ull * 10'000'000ull + 7'890'000ull;
    EXPECT_EQ(Utils::formatIso8601(t), "2024-02-29T12:34:56.000Z");
}

TEST(Clock, StopwatchForms) {
    Utils::Stopwatch idle{Utils::Stopwatch::Idle{}};
    EXPECT_FALSE(idle.isRunning());
    EXPECT_EQ(idle.elapsedNanos(), 0.0);

    // Built without the Idle tag, a stopwatch is already running.
    Utils::Stopwatch sw;
    EXPECT_TRUE(sw.isRunning());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sw.stop();
    const double first = sw.elapsedNanos();
    EXPECT_GE(first, 2'000'000.0);
    EXPECT_EQ(sw.elapsedNanos(), first);  // stopped: stable

    // A restart clears the stop time and times from the restart: never
    // longer than has passed since just before it, however late the thread
    // runs.
    const std::uint64_t beforeRestart = Utils::monotonicNs();
    sw.start();
    EXPECT_TRUE(sw.isRunning());
    const double sinceRestart = sw.elapsedNanos();
    EXPECT_LE(sinceRestart, static_cast<double>(Utils::monotonicNs() - beforeRestart));
}

TEST(Clock, MonotonicAndWallClockAgree) {
    const std::uint64_t a = Utils::monotonicMs();
    const std::uint64_t b = Utils::monotonicMs();
    EXPECT_LE(a, b);
    // Read after b, so its whole milliseconds can't be fewer.
    EXPECT_EQ(Utils::monotonicNs() / 1'000'000u >= b, true);
    // The wall clock is after 2020 and agrees with time().
    const std::uint64_t now = Utils::epochMs();
    EXPECT_GT(now, 1'577'836'800'000ull);
    // Both sides are whole seconds read at different moments, so they may differ by one across a
    // second's boundary.
    EXPECT_NEAR(static_cast<double>(now / 1000), static_cast<double>(::time(nullptr)), 2.0);
}

}  // namespace
