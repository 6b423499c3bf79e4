// A worker thread that sleeps until it is woken, with the start and stop
// handshake its owner relies on: start returns only once the body has said
// it is under way, and stop returns only once the body has said it is done
// and the thread has been joined.
//
// One thread (the owner) starts and stops it. wake and running may be called
// from any thread. The body runs on the worker: it calls signalStarted once,
// then waits for work with waitForWake while running() holds, and calls
// signalStopped once it will touch its owner's state no more.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "foundation/OndrixSemaphore.h"

class WakeableThread {
public:
    WakeableThread() = default;
    WakeableThread(const WakeableThread&) = delete;
    WakeableThread& operator=(const WakeableThread&) = delete;

    // Runs `body` on a new thread and waits for its signalStarted; the body
    // then finds a wake pending, so work queued before start is seen. Owner
    // thread, and only while stopped.
    void start(std::function<void()> body);
    // Turns running() false, wakes the body, waits for its signalStopped and
    // joins it. Harmless when not started. Owner thread.
    void stop();

    // True from start until stop begins.
    bool running() const { return running_.load(std::memory_order_acquire); }
    // Wakes the body; wakes before it waits collapse into one.
    void wake() { wake_.notify(); }

    // Body only.
    void waitForWake() { wake_.wait(); }
    void signalStarted() { started_.notify(); }
    void signalStopped() { stopped_.notify(); }

private:
    std::atomic<bool> running_{false};
    OndrixSemaphore wake_;
    OndrixSemaphore started_;
    OndrixSemaphore stopped_;
    std::thread thread_;
};
