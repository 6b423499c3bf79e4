// Debug checks that state is touched only by the thread that owns it.
//
// Most state belongs to one executor: a method that must run there says so
// in one comment line and checks it on its first line, in the same words:
//
//     // Runs on "engineMainQ".
//     void Engine::housekeeper() {
//         ONDRIX_DCHECK_ON(engineMainQ_);
//
// ONDRIX_DCHECK_ON(executor) takes a TaskExecutor pointer (raw, unique or
// shared) and passes when the calling thread is that executor's worker.
// ONDRIX_DCHECK_ON_NAMED("slowIo") passes when the calling thread is the
// worker of an executor of that name; it serves code that cannot reach the
// executor object (static functions, the C-interface layer's process-wide
// executors). Objects owned by a thread that is not an executor's (a host
// thread driving a component) hold a ThreadChecker and use
// ONDRIX_DCHECK_ON_THREAD(checker).
//
// The checks are active in builds without NDEBUG (Debug builds, which the
// sanitizer builds are) and in builds defining ONDRIX_ENABLE_DCHECKS, and
// compile to nothing otherwise: their argument is then not evaluated, but
// must still compile. A failed check logs a fatal line naming the function,
// the expected owner and the current thread, also writes it straight to
// standard error (the logger thread may never get to it), and ends the
// process through PlatformAbort.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#if !defined(NDEBUG) || defined(ONDRIX_ENABLE_DCHECKS)
#define ONDRIX_DCHECK_IS_ON 1
#else
#define ONDRIX_DCHECK_IS_ON 0
#endif

class TaskExecutor;

// The owner of an object used from one thread that is not an executor's
// worker. It belongs to the first thread that checks it; detach() hands it
// to the next one (after the object has been passed on to another thread).
// Any thread.
class ThreadChecker {
public:
    // True on the owning thread; binds to the calling thread when none owns
    // the checker yet.
    bool isCurrent() const noexcept;
    void detach() noexcept;

private:
    mutable std::atomic<std::thread::id> owner_{};
};

namespace threadownership {

// Each passes when the calling thread is the expected owner; otherwise logs
// the failure for `function` and ends the process.
void checkOnExecutor(const TaskExecutor* expected, const char* function) noexcept;
void checkOnExecutorNamed(const char* expectedName, const char* function) noexcept;
void checkOnThread(const ThreadChecker& checker, const char* function) noexcept;

template <typename ExecutorPointer>
const TaskExecutor* executorOf(const ExecutorPointer& pointer) noexcept {
    return std::to_address(pointer);
}

}  // namespace threadownership

#if ONDRIX_DCHECK_IS_ON
#define ONDRIX_DCHECK_ON(executor) \
    ::threadownership::checkOnExecutor(::threadownership::executorOf(executor), __PRETTY_FUNCTION__)
#define ONDRIX_DCHECK_ON_NAMED(name) ::threadownership::checkOnExecutorNamed((name), __PRETTY_FUNCTION__)
#define ONDRIX_DCHECK_ON_THREAD(checker) ::threadownership::checkOnThread((checker), __PRETTY_FUNCTION__)
#else
#define ONDRIX_DCHECK_ON(executor) static_cast<void>(sizeof(::threadownership::executorOf(executor)))
#define ONDRIX_DCHECK_ON_NAMED(name) static_cast<void>(sizeof(name))
#define ONDRIX_DCHECK_ON_THREAD(checker) static_cast<void>(sizeof(checker))
#endif
