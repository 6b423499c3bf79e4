/*
 * Checks how ByteArray manages its buffer: append grows it to the exact size needed or reuses
 * spare room, a move hands it over and leaves the source empty, and clear goes back to the null
 * state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "crypto/ByteArray.h"

namespace {

TEST(ByteArrayTest, AppendGrowsToExactlyTheLengthNeeded) {
    ByteArray bytes;
    EXPECT_EQ(bytes.data, nullptr);
    bytes.append("abc", 3);
    EXPECT_EQ(bytes.capacity, 3u);
    EXPECT_EQ(bytes.length, 3u);
    bytes.append("defgh", 5);
    EXPECT_EQ(bytes.capacity, 8u);
    ASSERT_EQ(bytes.length, 8u);
    EXPECT_EQ(std::memcmp(bytes.data, "abcdefgh", 8), 0);

    // Spare room (a user shortened the length) is reused without growing.
    bytes.length = 2;
    // Length 2 plus 1 fits in capacity 8, so the byte lands at index 2, over the old 'c'.
    bytes.append("Z", 1);
    EXPECT_EQ(bytes.capacity, 8u);
    EXPECT_EQ(std::memcmp(bytes.data, "abZ", 3), 0);

    // A null source or a zero count adds nothing, even with a non-zero count beside the null.
    bytes.append(nullptr, 4);
    bytes.append("x", 0);
    EXPECT_EQ(bytes.length, 3u);
}

TEST(ByteArrayTest, MoveAndClear) {
    ByteArray a;
    a.append("12345", 5);
    ByteArray b(std::move(a));
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(b.length, 5u);
    ByteArray c;
    c.append("x", 1);
    c = std::move(b);
    EXPECT_EQ(std::memcmp(c.data, "12345", 5), 0);
    c.clear();
    EXPECT_EQ(c.data, nullptr);
    EXPECT_EQ(c.capacity, 0u);
    EXPECT_EQ(c.length, 0u);
}

}  // namespace
