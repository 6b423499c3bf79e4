/*
 * Samples the CPU load on a thread of its own, often at first and then rarely. The semaphore
 * serves as an interruptible sleep, so stop need not sit out a long wait. With the default
 * schedule, ten waits of 500 ms cover about five seconds before the 5000 ms waits begin.
 */
#include "foundation/ProcessMonitor.h"

#include <ondrix/ondrix.h>

namespace Sys {

ProcessMonitor::ProcessMonitor() : ProcessMonitor(Schedule{}) {}

ProcessMonitor::ProcessMonitor(const Schedule& schedule) : schedule_(schedule) {}

ProcessMonitor::~ProcessMonitor() {
    stop();
}

void ProcessMonitor::start() {
    if (thread_.joinable()) {
        return;
    }
    // Drops a notification left from an earlier stop, which would otherwise cut the first wait
    // short.
    wake_.reset();
    running_.store(true);
    thread_ = std::thread([this] { run(); });
}

void ProcessMonitor::stop() {
    if (!thread_.joinable()) {
        return;
    }
    // Cleared before the notification, so the woken thread finds it false and leaves its loop.
    running_.store(false);
    wake_.notify();
    thread_.join();
}

void ProcessMonitor::run() {
    PlatformSetThreadName("processMonitor");
    cpuLoad_.update();  // the first sample only
    wake_.waitFor(static_cast<std::uint64_t>(schedule_.firstIntervalMs));
    cpuLoad_.update();
    int shortWaits = schedule_.shortWaits;
    while (running_.load()) {
        cpuLoad_.update();
        if (shortWaits > 0) {
            --shortWaits;
            wake_.waitFor(static_cast<std::uint64_t>(schedule_.shortWaitMs));
        } else {
            wake_.waitFor(static_cast<std::uint64_t>(schedule_.longWaitMs));
        }
    }
}

}  // namespace Sys
