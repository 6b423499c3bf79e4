// Transaction ids and deadlines: ids never 0 and never one still pending,
// sweeps that call back only the expired, cancels that call back none.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "relay/TransactionManager.h"

namespace {

constexpr std::uint32_t kHourMs = 3'600'000;

// What the time-out callback saw; the callback is a plain function.
std::vector<std::pair<std::uint32_t, Leaf*>> timedOut;
TransactionManager* reentered = nullptr;

bool recordTimeout(std::uint32_t id, Leaf* leaf) {
    timedOut.emplace_back(id, leaf);
    if (reentered != nullptr) {
        reentered->begin(&recordTimeout, nullptr, kHourMs);
    }
    return true;
}

Leaf* leafTag(int n) {
    static int tags[4];
    return reinterpret_cast<Leaf*>(&tags[n]);
}

class TransactionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        timedOut.clear();
        reentered = nullptr;
    }

    TransactionManager manager;
};

TEST_F(TransactionManagerTest, IdsStartAtOneWrapPastZeroAndSkipPendingOnes) {
    EXPECT_EQ(manager.begin(&recordTimeout, nullptr, kHourMs), 1u);
    EXPECT_EQ(manager.begin(&recordTimeout, nullptr, kHourMs), 2u);
    EXPECT_EQ(manager.begin(&recordTimeout, nullptr, kHourMs), 3u);

    // 1 to 3 are pending: after 0 the next free id is 4.
    manager.continueIdsAfter(UINT32_MAX - 1);
    EXPECT_EQ(manager.begin(&recordTimeout, nullptr, kHourMs), UINT32_MAX);
    EXPECT_EQ(manager.begin(&recordTimeout, nullptr, kHourMs), 4u);

    manager.complete(2);
    manager.continueIdsAfter(1);
    EXPECT_EQ(manager.begin(&recordTimeout, nullptr, kHourMs), 2u);
    EXPECT_EQ(manager.begin(&recordTimeout, nullptr, kHourMs), 5u);
    EXPECT_EQ(manager.pendingCount(), 6u);
}

TEST_F(TransactionManagerTest, SweepCallsBackOnlyTheExpiredInIdOrderAndForgetsThem) {
    const std::uint32_t first = manager.begin(&recordTimeout, leafTag(0), 0);
    const std::uint32_t waiting = manager.begin(&recordTimeout, leafTag(1), kHourMs);
    const std::uint32_t second = manager.begin(&recordTimeout, leafTag(2), 0);

    manager.sweep();
    const std::vector<std::pair<std::uint32_t, Leaf*>> expected{{first, leafTag(0)}, {second, leafTag(2)}};
    EXPECT_EQ(timedOut, expected);
    EXPECT_EQ(manager.pendingCount(), 1u);

    // Answers that come after their time-out find nothing, and say so.
    EXPECT_FALSE(manager.complete(first));
    EXPECT_FALSE(manager.complete(0));
    manager.sweep();
    EXPECT_EQ(timedOut.size(), 2u);
    EXPECT_EQ(manager.pendingCount(), 1u);
    EXPECT_TRUE(manager.complete(waiting));
    EXPECT_FALSE(manager.complete(waiting));
    EXPECT_EQ(manager.pendingCount(), 0u);
}

TEST_F(TransactionManagerTest, CallbackMayUseTheManager) {
    reentered = &manager;
    manager.begin(&recordTimeout, nullptr, 0);
    manager.sweep();
    EXPECT_EQ(timedOut.size(), 1u);
    EXPECT_EQ(manager.pendingCount(), 1u);
}

TEST_F(TransactionManagerTest, CancelAllCallsNoCallback) {
    manager.begin(&recordTimeout, nullptr, 0);
    manager.begin(&recordTimeout, nullptr, kHourMs);
    manager.cancelAll();
    manager.sweep();
    EXPECT_TRUE(timedOut.empty());
    EXPECT_EQ(manager.pendingCount(), 0u);
    // Ids go on after a cancel.
    EXPECT_EQ(manager.begin(&recordTimeout, nullptr, kHourMs), 3u);
}

}  // namespace
