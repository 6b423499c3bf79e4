// The engine checks its threading rules in debug builds: a life cycle call
// from a thread other than its owner ends the process.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "engine/Engine.h"
#include "foundation/ThreadOwnership.h"

namespace {

#if ONDRIX_DCHECK_IS_ON

TEST(EngineOwnershipDeathTest, ALifeCycleCallFromASecondThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Engine engine;
            engine.performInitialization();
            std::thread([&engine] { engine.stop(); }).join();
        },
        testing::KilledBySignal(SIGABRT),
        "ownership check failed in void Engine::stop\\(\\): expected the thread that owns the object");
}

#endif

}  // namespace
