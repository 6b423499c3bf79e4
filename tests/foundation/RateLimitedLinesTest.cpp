// One rate-limited line per kind: kinds are held back apart, a line that goes
// out after its interval says how many of its kind were held back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundation/RateLimitedLines.h"
#include "foundation/RecordingLogger.h"

namespace {

constexpr const char* kTag = "Test";

TEST(RateLimitedLines, EachKindIsWrittenOncePerIntervalWithWhatItHeldBack) {
    testsupport::RecordingLogger log;
    std::uint64_t nowMs = 1000;
    RateLimitedLines lines([&] { return nowMs; }, 30000);
    static const char kRefusal[] = "refused";
    for (int i = 0; i < 10; ++i) {
        lines.write(ILogger::kWarning, kTag, "too small from %d", i);
        lines.write(ILogger::kWarning, kTag, "bad version from %d", i);
        // A kind of its own, whatever the text.
        lines.writeKind(kRefusal, ILogger::kWarning, kTag, "%s (%d)", kRefusal, i);
    }
    EXPECT_EQ(log.lines().size(), 3u);
    EXPECT_TRUE(log.has(ILogger::kWarning, kTag, "too small from 0"));
    EXPECT_TRUE(log.has(ILogger::kWarning, kTag, "bad version from 0"));
    EXPECT_TRUE(log.has(ILogger::kWarning, kTag, "refused (0)"));

    nowMs += 29999;
    lines.write(ILogger::kWarning, kTag, "too small from %d", 10);
    EXPECT_EQ(log.lines().size(), 3u);
    nowMs += 1;
    lines.write(ILogger::kWarning, kTag, "too small from %d", 11);
    EXPECT_TRUE(log.has(ILogger::kWarning, kTag, "too small from 11 (10 more suppressed)"));

    // Interval 0: every line; no limiter: straight to the log.
    lines.setIntervalMs(0);
    lines.write(ILogger::kError, kTag, "every %d", 1);
    lines.write(ILogger::kError, kTag, "every %d", 2);
    RateLimitedLines::writeTo(nullptr, ILogger::kError, kTag, "direct %d", 1);
    RateLimitedLines::writeTo(nullptr, ILogger::kError, kTag, "direct %d", 2);
    EXPECT_EQ(log.count("every "), 2u);
    EXPECT_EQ(log.count("direct "), 2u);
}

}  // namespace
