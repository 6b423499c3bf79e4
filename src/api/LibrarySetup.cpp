#include "api/LibrarySetup.h"

#include <ondrix/ondrix.h>

#include <atomic>
#include <string>
#include <vector>

#include "api/ApiLayer.h"
#include "api/ApiResult.h"
#include "api/CertStoreLookups.h"
#include "api/GlobalVars.h"
#include "api/LifecycleLock.h"
#include "api/LoggingHook.h"
#include "certstore/CertStore.h"
#include "crypto/CaCache.h"
#include "crypto/CryptoModule.h"
#include "group/ArgumentLog.h"
#include "foundation/ConsoleLogger.h"
#include "foundation/Environment.h"
#include "foundation/Logger.h"
#include "foundation/NetworkOnline.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "group/RtpTrafficLog.h"
#include "platform/StandardDescriptors.h"
#include "timeline/RawQueryMemory.h"

namespace {

using OndrixApi::kInterfaceTag;

constexpr const char* kLogSourceName = "com.veskalab.ondrix";
constexpr std::size_t kEnvBufferSize = 2048;

// Written under the lifecycle lock.
std::atomic<ConsoleLogger*> gLogger{nullptr};

// Creates and publishes the process logger and applies the logging switches.
void startLogging() {
    ConsoleLogger* logger = new ConsoleLogger(kLogSourceName);
    gLogger.store(logger);
    setProcessLogger(logger);
    logger->enable();
    logger->applyLevelFromEnvironment();
    // A host callback set before the library existed takes the lines from
    // the first one on.
    if (OndrixApi::hostLogCallback() != nullptr) {
        logger->setOutputOverride(OndrixApi::internalLoggingHook);
    }
    char value[kEnvBufferSize];
    if (Utils::getEnv("ONDRIX_LOG_SYSLOG", value, sizeof(value))) {
        logger->setSyslogEnabled(value[0] == 'Y' || value[0] == 'y');
    }
}

// Unpublishes first, so no new line reaches the logger; its destructor then
// writes what is still queued.
void stopLogging() {
    setProcessLogger(nullptr);
    delete gLogger.exchange(nullptr);
}

void readSwitches() {
    char value[kEnvBufferSize];
    const bool argsClassesSet = Utils::getEnv("ONDRIX_LOG_ARGS_CLASSES", value, sizeof(value));
    ArgumentLog::setEnabledClasses(argsClassesSet ? value : "");
    const bool tracking = Utils::getEnvBool("ONDRIX_TRACK_TE_OPERATIONS", false);
    TaskExecutor::setOperationTracking(tracking);
    if (tracking) {
        LOGW(kInterfaceTag, "TaskExecutor tracking operations is enabled - performance may be degraded");
    }
    Rtp::setTrafficLogging(Utils::getEnvBool("ONDRIX_LOG_ALL_TRAFFIC", false));
}

void installTrustedRootLocations() {
    setTrustedRootCertificateLocations(nullptr);
    const std::string setting = Utils::getEnvString("ONDRIX_TRUSTED_ROOT_CERTIFICATE_LOCATIONS", "");
    if (!setting.empty()) {
        const std::vector<std::string> locations = Utils::split(setting, ";");
        setTrustedRootCertificateLocations(&locations);
    }
}

// Deletes what a failed set-up built; under the lifecycle lock.
void undoSetUp(GlobalVars* globals, bool platformReady) {
    stopLogging();
    if (platformReady) {
        PlatformDeinit();
    }
    publishGlobalVars(nullptr);
    delete globals;
    ProcessFlags::globalsInitialised = false;
}

// SQLite takes an allocator only before its initialisation: the loader runs
// this before a host linked against the library, or loading it before
// touching SQLite, can use SQLite. Only the layer's set-up, no logging: the
// process may not have its standard descriptors yet.
__attribute__((constructor)) void installRawQueryMemoryAtLoad() {
    RawQueryMemory::installAllocator();
}

}  // namespace

void setUpSqliteForRawQueries() {
    const std::string refused = RawQueryMemory::takeOver();
    if (!refused.empty()) {
        LOGW(kInterfaceTag, "raw timeline queries will be refused: %s", refused.c_str());
    }
}

bool initGlobals() {
    OndrixApi::LifecycleLock lock;
    if (!lock.held()) {
        return false;
    }
    if (ProcessFlags::globalsInitialised) {
        return true;
    }
    // Before anything opens a file: a closed standard descriptor would be
    // handed to it, and console lines would land there.
    platform::ensureStandardDescriptorsOpen();
    ProcessFlags::globalsInitialised = true;
    ProcessFlags::quiet = false;

    GlobalVars* globals = nullptr;
    bool platformReady = false;
    try {
        globals = new GlobalVars();
        publishGlobalVars(globals);
        Rtp::setTrafficLogging(false);
        NetworkOnline::set(true);
        if (!PlatformInit()) {
            undoSetUp(globals, false);
            return false;
        }
        platformReady = true;
        startLogging();
        readSwitches();
        initCryptoModule(certStoreCertificateLookup, certStorePrivateKeyLookup);
        installTrustedRootLocations();
    } catch (...) {
        // Out of memory or threads: leave nothing half built.
        if (platformReady) {
            deinitCryptoModule();
        }
        undoSetUp(globals, platformReady);
        return false;
    }
    ProcessFlags::libraryReady = true;
    ProcessFlags::notificationsEnabled = true;
    return true;
}

void deinitGlobals() {
    OndrixApi::LifecycleLock lock;
    if (!lock.held() || !ProcessFlags::globalsInitialised) {
        return;
    }
    ProcessFlags::quiet = true;
    // The engine and its executors stay until ondrixShutdown.
    OndrixApi::internalStop(true);
    // The lines held for the host's callback while no notification thread
    // exists reach it before the tear-down (as ondrixShutdown would deliver
    // them); lines of a notification thread still running stay its own.
    OndrixApi::deliverHeldLogLines();
    ProcessFlags::globalsInitialised = false;
    GlobalVars* globals = globalVars();
    globals->certStore->close();
    deinitCryptoModule();
    stopLogging();
    PlatformDeinit();
    OndrixApi::discardEarlyLogLines();
    publishGlobalVars(nullptr);
    delete globals;
}

ConsoleLogger* libraryLogger() {
    return gLogger.load();
}

namespace OndrixApi {

namespace {

// Sets the busy flag for one scope, restoring the previous value, so the
// nested call of ondrixWin32LibraryDeinit keeps it set to the end.
class BusyScope {
public:
    BusyScope() : previous_(ProcessFlags::busy.exchange(true)) {}
    ~BusyScope() { ProcessFlags::busy = previous_; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    const bool previous_;
};

}  // namespace

std::int32_t libraryAttachDetach(void* /*module*/, std::uint32_t reason, void* /*reserved*/) {
    BusyScope busy;
    switch (reason) {
        case kProcessDetach:
            // Refused before anything stops, so the host's own thread can
            // still shut the engine down and tear the library down after.
            if (refusedOnLibraryThread("ondrixWin32LibraryDeinit")) {
                return arGeneralFailure;
            }
            deinitGlobals();
            PlatformOnProcessEnded();
            return 1;
        case kProcessAttach:
            PlatformOnProcessStarted();
            return initGlobals() ? 1 : 0;
        case kThreadAttach:
            PlatformOnThreadStarted();
            return 1;
        case kThreadDetach:
            PlatformOnThreadEnded();
            return 1;
        default:
            return 1;
    }
}

}  // namespace OndrixApi
