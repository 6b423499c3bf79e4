#include "api/LibrarySetup.h"

#include <mutex>

#include "foundation/ConsoleLogger.h"
#include "foundation/Environment.h"
#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"

namespace {

constexpr const char* kTag = "====OndrixInterface====";
constexpr const char* kLogSourceName = "com.veskalab.ondrix";
constexpr std::size_t kEnvBufferSize = 2048;

std::mutex gSetupMutex;
// Guarded by gSetupMutex.
bool gInitialised = false;
ConsoleLogger* gLogger = nullptr;

// Creates and publishes the process logger and applies the logging switches.
void startLogging() {
    gLogger = new ConsoleLogger(kLogSourceName);
    setProcessLogger(gLogger);
    gLogger->enable();
    gLogger->applyLevelFromEnvironment();
    char value[kEnvBufferSize];
    if (Utils::getEnv("ONDRIX_LOG_SYSLOG", value, sizeof(value))) {
        gLogger->setSyslogEnabled(value[0] == 'Y' || value[0] == 'y');
    }
}

void readExecutorSwitches() {
    const bool tracking = Utils::getEnvBool("ONDRIX_TRACK_TE_OPERATIONS", false);
    TaskExecutor::setOperationTracking(tracking);
    if (tracking) {
        LOGW(kTag, "TaskExecutor tracking operations is enabled - performance may be degraded");
    }
}

// Unpublishes first, so no new line reaches the logger; its destructor then
// writes what is still queued.
void stopLogging() {
    setProcessLogger(nullptr);
    delete gLogger;
    gLogger = nullptr;
}

}  // namespace

bool initGlobals() {
    std::lock_guard<std::mutex> lock(gSetupMutex);
    if (gInitialised) {
        return true;
    }
    gInitialised = true;
    try {
        startLogging();
        readExecutorSwitches();
    } catch (...) {
        // Out of memory or threads: leave nothing half built.
        stopLogging();
        gInitialised = false;
        return false;
    }
    return true;
}

void deinitGlobals() {
    std::lock_guard<std::mutex> lock(gSetupMutex);
    if (!gInitialised) {
        return;
    }
    gInitialised = false;
    stopLogging();
}
