/*
 * Starts and stops a worker thread, using semaphores to wait for the body's own signals.
 */
#include "foundation/WakeableThread.h"

#include <utility>

void WakeableThread::start(std::function<void()> body) {
    // Set before the thread starts, or the body could see running() false and leave early.
    running_.store(true, std::memory_order_release);
    wake_.reset();
    started_.reset();
    stopped_.reset();
    thread_ = std::thread(std::move(body));
    started_.wait();
    wake_.notify();
}

void WakeableThread::stop() {
    running_.store(false, std::memory_order_release);
    wake_.notify();
    if (thread_.joinable()) {
        stopped_.wait();
        thread_.join();
    }
}
