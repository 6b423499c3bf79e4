// The machine's CPU load, sampled on a thread of its own ("processMonitor")
// so that the engine can report it. The engine owns one monitor, starts it
// first when it starts and stops it first when it stops.
#pragma once

#include <atomic>
#include <thread>

#include "foundation/CpuLoad.h"
#include "foundation/OndrixSemaphore.h"

namespace Sys {

class ProcessMonitor {
public:
    // When values appear: the first about firstIntervalMs after start, then
    // every shortWaitMs for shortWaits rounds, then every longWaitMs.
    struct Schedule {
        int firstIntervalMs = 100;
        int shortWaitMs = 500;
        int shortWaits = 10;
        int longWaitMs = 5000;
    };

    ProcessMonitor();
    explicit ProcessMonitor(const Schedule& schedule);
    // Stops the monitor when that was not done.
    virtual ~ProcessMonitor();
    ProcessMonitor(const ProcessMonitor&) = delete;
    ProcessMonitor& operator=(const ProcessMonitor&) = delete;

    // Starts the sampling thread; nothing when already running. Owner thread.
    void start();
    // Ends the sampling thread and joins it; a wait in progress ends at once.
    // Nothing when not running. Owner thread.
    void stop();

    // The current load in percent (0 to 100, two decimals). Any thread.
    double systemCpuLoad() const { return cpuLoad_.load(); }

private:
    // Runs on the "processMonitor" thread.
    void run();

    CpuLoad cpuLoad_;
    const Schedule schedule_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    OndrixSemaphore wake_;
};

}  // namespace Sys
