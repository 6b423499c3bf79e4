// The thread ownership checks: silent on the owner; elsewhere a fatal line
// naming the function, the expected owner and the current thread, then the
// end of the process. Release builds compile them out.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/TaskExecutor.h"
#include "foundation/ThreadOwnership.h"

namespace {

std::unique_ptr<TaskExecutor> startedExecutor(const char* name) {
    auto executor = std::make_unique<TaskExecutor>();
    executor->setName(name);
    executor->start();
    return executor;
}

// Runs `body` on a thread named `name` and waits for it.
void runOnThread(const char* name, const std::function<void()>& body) {
    std::thread([name, &body] {
        PlatformSetThreadName(name);
        body();
    }).join();
}

// State owned by the executor "ownerQ", plus a part owned by whichever
// thread first touches it.
class Owned {
public:
    explicit Owned(TaskExecutor* owner) : owner_(owner) {}

    // Runs on "ownerQ".
    void touch() {
        ONDRIX_DCHECK_ON(owner_);
        ++touches_;
    }
    // Runs on "ownerQ", for code that cannot reach the executor object.
    void touchByName() {
        ONDRIX_DCHECK_ON_NAMED("ownerQ");
        ++touches_;
    }
    // Runs on the thread that owns the object.
    void touchOnOwnerThread() {
        ONDRIX_DCHECK_ON_THREAD(ownerThread_);
        ++touches_;
    }
    void handOver() { ownerThread_.detach(); }

    int touches() const { return touches_; }

private:
    TaskExecutor* owner_;
    ThreadChecker ownerThread_;
    int touches_ = 0;
};

TEST(ThreadOwnershipTest, OwnersPass) {
    const auto owner = startedExecutor("ownerQ");
    Owned owned(owner.get());
    EXPECT_EQ(TaskExecutor::current(), nullptr);
    TaskExecutor* seen = nullptr;
    ASSERT_TRUE(owner->submitAndWait("touch", [&] {
        seen = TaskExecutor::current();
        owned.touch();
        owned.touchByName();
    }));
    EXPECT_EQ(seen, owner.get());

    // The first thread to touch owns the object until it is handed over.
    owned.touchOnOwnerThread();
    owned.touchOnOwnerThread();
    owned.handOver();
    runOnThread("heir", [&owned] { owned.touchOnOwnerThread(); });
    EXPECT_EQ(owned.touches(), 5);
}

#if ONDRIX_DCHECK_IS_ON

TEST(ThreadOwnershipDeathTest, AnyOtherThreadEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string failed = "F/ThreadOwnership: ownership check failed in ";
    const std::string onOwnerQ = "expected executor 'ownerQ', running on thread ";
    struct Case {
        std::function<void()> wrongTouch;
        std::string message;
    };
    const Case cases[] = {
        {[] {
             Owned owned(startedExecutor("ownerQ").release());
             owned.touch();
         },
         failed + "void .*Owned::touch\\(\\): " + onOwnerQ + "'.*' \\(tid [0-9]+\\) on no executor"},
        {[] {
             Owned owned(startedExecutor("ownerQ").release());
             const auto other = startedExecutor("otherQ");
             other->submitAndWait("wrongTouch", [&owned] { owned.touch(); });
         },
         failed + "void .*Owned::touch\\(\\): " + onOwnerQ + "'otherQ' \\(tid [0-9]+\\) on executor 'otherQ'"},
        {[] {
             Owned owned(nullptr);
             runOnThread("stranger", [&owned] { owned.touchByName(); });
         },
         failed + "void .*Owned::touchByName\\(\\): " + onOwnerQ + "'stranger' \\(tid [0-9]+\\) on no executor"},
        {[] {
             Owned owned(nullptr);
             owned.touchOnOwnerThread();
             runOnThread("intruder", [&owned] { owned.touchOnOwnerThread(); });
         },
         failed + "void .*Owned::touchOnOwnerThread\\(\\): expected the thread that owns the object, running on thread "
                  "'intruder'"},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(c.wrongTouch(), testing::KilledBySignal(SIGABRT), c.message);
    }
}

#else

TEST(ThreadOwnershipTest, ReleaseBuildsCompileTheChecksOut) {
    int evaluated = 0;
    const auto count = [&evaluated] {
        ++evaluated;
        return static_cast<TaskExecutor*>(nullptr);
    };
    ONDRIX_DCHECK_ON(count());
    Owned owned(nullptr);
    owned.touch();
    owned.touchByName();
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(owned.touches(), 2);
}

#endif

}  // namespace
