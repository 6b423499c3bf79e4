#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "foundation/ExecutorTestSupport.h"
#include "foundation/WakeableThread.h"

namespace {

// A sender as the transports build one: it drains a queue whenever woken and
// notes each step of the handshake, so the test sees what start and stop
// waited for.
class QueueDrainer {
public:
    void start() { worker_.start([this] { body(); }); }
    void stop() { worker_.stop(); }
    void post(int item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(item);
        }
        worker_.wake();
    }
    std::vector<int> handled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }
    bool running() const { return worker_.running(); }

    std::atomic<bool> underWay{false};
    std::atomic<bool> finished{false};

private:
    void body() {
        underWay = true;
        finished = false;
        worker_.signalStarted();
        while (worker_.running()) {
            worker_.waitForWake();
            std::lock_guard<std::mutex> lock(mutex_);
            handled_.insert(handled_.end(), queue_.begin(), queue_.end());
            queue_.clear();
        }
        finished = true;
        worker_.signalStopped();
    }

    WakeableThread worker_;
    std::mutex mutex_;
    std::vector<int> queue_;
    std::vector<int> handled_;
};

// start returns once the body is under way and work queued before it is
// still seen; stop returns once the body has finished; the same object
// starts again; stop before any start returns at once.
TEST(WakeableThreadTest, StartAndStopWaitForTheBodyAndRestart) {
    QueueDrainer drainer;
    drainer.stop();
    EXPECT_FALSE(drainer.running());

    for (int round = 0; round < 2; ++round) {
        drainer.post(round * 10);
        drainer.start();
        EXPECT_TRUE(drainer.underWay) << "round " << round;
        EXPECT_TRUE(drainer.running());
        drainer.post(round * 10 + 1);
        EXPECT_TRUE(testsupport::waitUntil([&] { return drainer.handled().size() == 2u * (round + 1); }))
            << "round " << round;
        drainer.stop();
        EXPECT_TRUE(drainer.finished) << "round " << round;
        EXPECT_FALSE(drainer.running());
        drainer.underWay = false;
    }
    EXPECT_EQ(drainer.handled(), (std::vector<int>{0, 1, 10, 11}));
}

}  // namespace
