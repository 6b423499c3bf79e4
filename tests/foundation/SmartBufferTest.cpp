/*
 * Checks SmartBuffer's growth, replacement, reservation, fixing and moving for three element
 * types. The fixture supplies numbered elements and copies a buffer's used part for comparison,
 * while capacity(), reallocations() and inPlaceAppends() show which path a call took. What a call
 * does with a null source depends on the count: zero frees the array, a count that fits keeps it,
 * and a larger one replaces it by an empty array. Expected capacities follow from two rules, n + 1
 * and n x 2.5 + 1.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/SmartBuffer.h"

namespace {

template <typename T>
class SmartBufferTest : public testing::Test {
protected:
    // Counts up from `first`, so with the default no element is zero and every position is
    // distinct. The largest value used here, 20, fits each element type.
    static std::vector<T> values(std::size_t n, int first = 1) {
        std::vector<T> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            v[i] = static_cast<T>(first + static_cast<int>(i));
        }
        return v;
    }

    // Takes length() elements, not capacity(): slots past the length have no defined contents to
    // compare.
    static std::vector<T> contents(const SmartBuffer<T>& buffer) {
        return std::vector<T>(buffer.data(), buffer.data() + buffer.length());
    }
};

using ElementTypes = testing::Types<unsigned char, short, float>;
// Each test below runs once per element type, with TypeParam as that type. The fixture is then a
// dependent base class, which is why its helpers are called through `this->`.
TYPED_TEST_SUITE(SmartBufferTest, ElementTypes);

TYPED_TEST(SmartBufferTest, AppendGrowsByTheCapacityRule) {
    SmartBuffer<TypeParam> buffer;
    const auto src = this->values(10);
    EXPECT_EQ(buffer.growCapacity(10), 11u);  // no array yet: n + 1

    buffer.append(src.data(), 10);
    EXPECT_EQ(buffer.capacity(), 11u);
    EXPECT_EQ(buffer.length(), 10u);
    EXPECT_EQ(buffer.growCapacity(14), 36u);  // an array: n x 2.5 + 1

    // 10 + 4 = 14 elements exceed the 11 slots, so the array grows to 14 x 2.5 + 1 = 36. This is
    // the second allocation, the first being the one that made the 11.
    buffer.append(src.data(), 4);
    EXPECT_EQ(buffer.capacity(), 36u);
    EXPECT_EQ(buffer.length(), 14u);
    EXPECT_EQ(buffer.reallocations(), 2u);
    EXPECT_EQ(buffer.inPlaceAppends(), 0u);

    buffer.append(src.data(), 10);  // 24 fit in 36
    EXPECT_EQ(buffer.capacity(), 36u);
    EXPECT_EQ(buffer.inPlaceAppends(), 1u);

    std::vector<TypeParam> expected = src;
    expected.insert(expected.end(), src.begin(), src.begin() + 4);
    expected.insert(expected.end(), src.begin(), src.end());
    EXPECT_EQ(this->contents(buffer), expected);
}

TYPED_TEST(SmartBufferTest, AppendWithoutSourceOrCount) {
    SmartBuffer<TypeParam> buffer;
    const auto src = this->values(10);
    buffer.append(src.data(), 10);

    buffer.append(src.data(), 0);  // nothing
    EXPECT_EQ(buffer.length(), 10u);

    // The count alone is held against the capacity: 5 is within 11, although 10 + 5 would not be.
    // Nothing is added to the length either.
    buffer.append(nullptr, 5);  // fits: reserving keeps the contents
    EXPECT_EQ(this->contents(buffer), src);

    buffer.append(nullptr, 50);  // does not fit: a new empty array of 51
    EXPECT_EQ(buffer.capacity(), 51u);
    EXPECT_EQ(buffer.length(), 0u);

    // A null source with count 0 frees the array, unlike the real source with count 0 above, which
    // changes nothing.
    buffer.append(nullptr, 0);  // frees
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(buffer.length(), 0u);
}

TYPED_TEST(SmartBufferTest, AssignReplacesTheContents) {
    SmartBuffer<TypeParam> buffer;
    const auto src = this->values(20);

    buffer.assign(src.data(), 10);
    EXPECT_EQ(buffer.capacity(), 11u);
    // 20 exceeds 11, and an array exists already, so the capacity becomes 20 x 2.5 + 1 = 51.
    buffer.assign(src.data(), 20);
    EXPECT_EQ(buffer.capacity(), 51u);
    EXPECT_EQ(this->contents(buffer), src);
    buffer.assign(src.data() + 5, 5);
    EXPECT_EQ(buffer.capacity(), 51u);
    // An assignment that fits counts as an in-place append too; the two before it both
    // reallocated.
    EXPECT_EQ(buffer.inPlaceAppends(), 1u);
    EXPECT_EQ(this->contents(buffer), std::vector<TypeParam>(src.begin() + 5, src.begin() + 10));

    buffer.assign(src.data(), 0);  // empty, array kept
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_EQ(buffer.capacity(), 51u);

    // Without a source the size is n + 1 even though an array exists: 101, not the 251 that the x
    // 2.5 rule would give.
    buffer.assign(nullptr, 100);  // room for 100, empty
    EXPECT_EQ(buffer.capacity(), 101u);
    EXPECT_EQ(buffer.length(), 0u);

    buffer.assign(nullptr, 0);  // frees
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.capacity(), 0u);
}

TYPED_TEST(SmartBufferTest, SourceMayLieInTheBufferItself) {
    SmartBuffer<TypeParam> buffer;
    const auto src = this->values(10);
    buffer.assign(src.data(), 10);

    // The 20 elements needed do not fit in 11 slots, so source and old array are the same memory
    // during the growth.
    buffer.append(buffer.data(), buffer.length());  // grows: copied before the old array goes
    std::vector<TypeParam> doubled = src;
    doubled.insert(doubled.end(), src.begin(), src.end());
    EXPECT_EQ(this->contents(buffer), doubled);

    // Elements 2 to 6 move to places 0 to 4. Places 2 to 4 are both read and written, so the copy
    // must cope with overlap.
    buffer.assign(buffer.data() + 2, 5);  // in place, overlapping
    EXPECT_EQ(this->contents(buffer), std::vector<TypeParam>(src.begin() + 2, src.begin() + 7));
}

TYPED_TEST(SmartBufferTest, AllocateAndReserveDiscardOnlyWhenGrowing) {
    const auto src = this->values(10);
    for (const bool useReserve : {false, true}) {
        SmartBuffer<TypeParam> buffer;
        // Both calls must behave alike, so the same checks run once through each.
        const auto room = [&](std::uint64_t n) { useReserve ? buffer.reserve(n) : buffer.allocate(n); };
        buffer.assign(src.data(), 10);

        room(11);  // capacity 11 is enough
        EXPECT_EQ(this->contents(buffer), src);
        EXPECT_EQ(buffer.reallocations(), 1u);

        // One element past the capacity replaces the array, with 12 + 1 = 13 slots, and drops the
        // contents rather than copying them over.
        room(12);
        EXPECT_EQ(buffer.capacity(), 13u);
        EXPECT_EQ(buffer.length(), 0u);
        EXPECT_EQ(buffer.reallocations(), 2u);
    }
}

TYPED_TEST(SmartBufferTest, ConsumeDropsFromTheFront) {
    SmartBuffer<TypeParam> buffer;
    const auto src = this->values(10);
    buffer.assign(src.data(), 10);

    buffer.consume(3);
    EXPECT_EQ(this->contents(buffer), std::vector<TypeParam>(src.begin() + 3, src.end()));
    buffer.consume(0);
    EXPECT_EQ(buffer.length(), 7u);
    // Asking for more than the 7 left empties the buffer instead of failing. The array stays, at
    // its 11 slots.
    buffer.consume(100);
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_EQ(buffer.capacity(), 11u);
}

// The list mixes sizes that fit with sizes that would grow, as well as both ways of freeing,
// because these take different paths in an ordinary buffer.
TYPED_TEST(SmartBufferTest, FixedBufferIgnoresEveryChange) {
    const auto src = this->values(10);
    const std::vector<std::function<void(SmartBuffer<TypeParam>&)>> changes = {
        [&](auto& b) { b.assign(src.data(), 5); },
        [&](auto& b) { b.assign(src.data(), 50); },
        [](auto& b) { b.assign(nullptr, 0); },
        [](auto& b) { b.assign(nullptr, 50); },
        [&](auto& b) { b.append(src.data(), 1); },
        [&](auto& b) { b.append(src.data(), 50); },
        [](auto& b) { b.append(nullptr, 0); },
        [](auto& b) { b.append(nullptr, 50); },
        [](auto& b) { b.allocate(50); },
        [](auto& b) { b.reserve(50); },
        [](auto& b) { b.consume(3); },
        [](auto& b) { b.deallocate(); },
        [](auto& b) { EXPECT_FALSE(b.setLength(0)); },
    };
    // Each change gets a buffer of its own, so an effect is reported under the index that caused
    // it. The buffer is filled before setFixed(true), since a fixed one would ignore the
    // assignment.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SmartBuffer<TypeParam> buffer;
        buffer.assign(src.data(), 10);
        buffer.setFixed(true);
        const TypeParam* array = buffer.data();

        changes[i](buffer);
        EXPECT_EQ(buffer.data(), array) << "change " << i;
        EXPECT_EQ(buffer.capacity(), 11u) << "change " << i;
        EXPECT_EQ(this->contents(buffer), src) << "change " << i;
        EXPECT_TRUE(buffer.isFixed());
    }
}

TYPED_TEST(SmartBufferTest, SetLengthStaysWithinTheArray) {
    SmartBuffer<TypeParam> buffer;
    buffer.allocate(100);
    // allocate(100) makes 101 slots, and the length may use all of them. A refused length returns
    // false and leaves the old one.
    EXPECT_TRUE(buffer.setLength(101));
    EXPECT_EQ(buffer.length(), 101u);
    EXPECT_FALSE(buffer.setLength(102));
    EXPECT_EQ(buffer.length(), 101u);
}

TYPED_TEST(SmartBufferTest, MoveTransfersTheArray) {
    SmartBuffer<TypeParam> from;
    const auto src = this->values(10);
    from.assign(src.data(), 10);
    // The same address before and after shows that the array itself changed hands and no elements
    // were copied, for construction and for assignment.
    const TypeParam* array = from.data();

    SmartBuffer<TypeParam> to(std::move(from));
    EXPECT_EQ(to.data(), array);
    EXPECT_EQ(this->contents(to), src);
    EXPECT_EQ(from.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(from.capacity(), 0u);

    SmartBuffer<TypeParam> other;
    other = std::move(to);
    EXPECT_EQ(other.data(), array);
}

TYPED_TEST(SmartBufferTest, ImpossibleSizesThrowAndChangeNothing) {
    SmartBuffer<TypeParam> buffer;
    const auto src = this->values(10);
    buffer.assign(src.data(), 10);

    EXPECT_THROW(buffer.allocate(UINT64_MAX), std::length_error);
    EXPECT_THROW(buffer.append(src.data(), SmartBuffer<TypeParam>::kMaxElements), std::length_error);
    // Here the total is exactly kMaxElements, yet growing by x 2.5 + 1 would go past it. The count
    // is also far larger than the source array, so the exception has to come before any element is
    // read.
    EXPECT_THROW(buffer.append(buffer.data(), SmartBuffer<TypeParam>::kMaxElements - buffer.length()),
                 std::length_error);
    EXPECT_EQ(this->contents(buffer), src);
    EXPECT_EQ(buffer.capacity(), 11u);
}

}  // namespace
