// Draws from a mission's key material: in order, wrapping at the end, and
// never starting with the bytes an earlier draw started with.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "discovery/MissionKeyPool.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes drawn(MissionKeyPool& pool, std::size_t count) {
    Bytes out(count);
    return pool.draw(count, out.data()) ? out : Bytes{};
}

TEST(MissionKeyPool, DrawsFollowThePoolAndSkipRepeatedStarts) {
    struct Step {
        std::size_t count;
        Bytes expected;
    };
    const struct {
        const char* name;
        Bytes pool;
        std::vector<Step> steps;
    } cases[] = {
        {"in order, wrapping at the end",
         {10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
         {{4, {10, 11, 12, 13}}, {4, {14, 15, 16, 17}}, {4, {18, 19, 10, 11}}}},
        // [1 2] again moves one byte on; later [1 2 1] repeats the first
        // draw over its two bytes and moves on too.
        {"repeats move the start",
         {1, 2, 1, 2, 3, 4, 5, 6},
         {{2, {1, 2}}, {2, {2, 3}}, {3, {4, 5, 6}}, {3, {2, 1, 2}}}},
        // A longer draw is compared over the shorter earlier one's length,
        // and a shorter one over its own.
        {"compared over the shorter length", {7, 8, 9, 7, 8, 1, 7, 2}, {{3, {7, 8, 9}}, {2, {8, 1}}, {1, {2}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MissionKeyPool pool(c.pool);
        for (const Step& step : c.steps) {
            EXPECT_EQ(drawn(pool, step.count), step.expected);
        }
    }
}

TEST(MissionKeyPool, RefusesWhenNoNewDrawIsLeft) {
    MissionKeyPool pool(Bytes(4, 0x5a));
    EXPECT_EQ(drawn(pool, 2), Bytes(2, 0x5a));
    // Every start now repeats the first draw.
    EXPECT_EQ(drawn(pool, 2), Bytes{});
    EXPECT_EQ(drawn(pool, 3), Bytes{});
    std::uint8_t byte = 0;
    EXPECT_FALSE(pool.draw(0, &byte));
    EXPECT_FALSE(MissionKeyPool(Bytes{1, 2, 3}).draw(4, &byte));
}

}  // namespace
