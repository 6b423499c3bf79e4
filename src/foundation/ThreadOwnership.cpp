/*
 * Ends the process when code runs on a thread other than the one it is meant for. The check
 * functions return silently on a match and otherwise call fail, which reports the expected and the
 * actual thread and does not return. Executor checks compare against TaskExecutor::current(),
 * while checkOnThread relies on a ThreadChecker, which binds itself to the first thread that asks.
 */
#include "foundation/ThreadOwnership.h"

#include <ondrix/ondrix.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"
#include "platform/Thread.h"

namespace {

constexpr const char* kTag = "ThreadOwnership";

// "thread 'name' (tid N) on executor 'name'" or "... on no executor".
std::string describeCurrentThread() {
    char name[256];
    PlatformGetThreadName(name, sizeof(name));
    std::string text = "thread '";
    text += name;
    text += "' (tid ";
    text += std::to_string(platform::currentThreadId());
    text += ")";
    const TaskExecutor* current = TaskExecutor::current();
    if (current != nullptr) {
        text += " on executor '" + current->name() + "'";
    } else {
        text += " on no executor";
    }
    return text;
}

[[noreturn]] void fail(const char* function, const std::string& expected) {
    const std::string line = "ownership check failed in " + std::string(function) + ": expected " + expected +
                             ", running on " + describeCurrentThread();
    LOGF(kTag, "%s", line.c_str());
    // The flush has to come before the abort below, which ends the process.
    if (ILogger* logger = processLogger(); logger != nullptr) {
        logger->flush();
    }
    const std::string console = "F/" + std::string(kTag) + ": " + line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, console.data(), console.size());
    PlatformAbort();
    // PlatformAbort returns only when a debugger resumed the process.
    std::abort();
}

}  // namespace

bool ThreadChecker::isCurrent() const noexcept {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner = owner_.load(std::memory_order_relaxed);
    if (owner == std::thread::id()) {
        // The first thread to check takes ownership; a race between two first
        // checkers leaves one of them failing, as it should.
        if (owner_.compare_exchange_strong(owner, self, std::memory_order_relaxed)) {
            return true;
        }
    }
    // A failed exchange has loaded the winner's id into owner, so this comparison also holds for
    // the thread that lost the race.
    return owner == self;
}

// Leaves the checker unowned: the next thread to call isCurrent becomes the owner, whichever it
// is.
void ThreadChecker::detach() noexcept {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
}

namespace threadownership {

void checkOnExecutor(const TaskExecutor* expected, const char* function) noexcept {
    // current() is null off the workers, so without the null test a null expected would pass
    // there.
    if (expected != nullptr && TaskExecutor::current() == expected) {
        return;
    }
    fail(function,
         expected != nullptr ? "executor '" + expected->name() + "'" : std::string("an executor (none given)"));
}

void checkOnExecutorNamed(const char* expectedName, const char* function) noexcept {
    const TaskExecutor* current = TaskExecutor::current();
    // Matches by text, not identity: another executor with an equal name passes too.
    if (current != nullptr && expectedName != nullptr && current->name() == expectedName) {
        return;
    }
    fail(function, "executor '" + std::string(expectedName != nullptr ? expectedName : "") + "'");
}

void checkOnThread(const ThreadChecker& checker, const char* function) noexcept {
    if (checker.isCurrent()) {
        return;
    }
    fail(function, "the thread that owns the object");
}

}  // namespace threadownership
