// The lifecycle exports: ondrixInitialize, ondrixStart, ondrixStop and
// ondrixShutdown. They run on the host's thread, one at a time under the
// lifecycle lock (LifecycleLock.h); their engine work runs as tasks on
// "apiCallQ" (ApiLayer.h).
#include <ondrix/ondrix.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "api/ApiLayer.h"
#include "api/ExportChecks.h"
#include "api/GlobalVars.h"
#include "api/LibrarySetup.h"
#include "api/LifecycleLock.h"
#include "api/LoggingHook.h"
#include "api/NotificationSubscribers.h"
#include "config/EnginePolicy.h"
#include "config/Identity.h"
#include "config/Redaction.h"
#include "crypto/CryptoModule.h"
#include "engine/ApiCallPacer.h"
#include "engine/BuildStamp.h"
#include "engine/Engine.h"
#include "engine/EngineVersion.h"
#include "foundation/Environment.h"
#include "foundation/Logger.h"
#include "foundation/NetworkInterface.h"
#include "foundation/ThreadOwnership.h"

namespace {

using ConfigurationObjects::EnginePolicy;
using ConfigurationObjects::Identity;
using OndrixApi::kInterfaceTag;

constexpr const char* kPlatformName = "linux_x64";
constexpr std::int32_t kFamilyIPv4 = 2;
#ifdef NDEBUG
constexpr const char* kBuildType = "[RELEASE]";
#else
constexpr const char* kBuildType = "[DEBUG]";
#endif

std::string workingDirectory() {
    std::error_code error;
    std::string path = std::filesystem::current_path(error).string();
    return error || path.empty() ? std::string("./") : path;
}

void logVersionLine(const std::string& workingDir) {
    int major = 0;
    int minor = 0;
    int build = 0;
    Utils::getOsVersion(major, minor, build);
    std::string crypto = getCryptoLibraryVersion();
    if (crypto.empty()) {
        crypto = "unknown";
    }
    LOGI(kInterfaceTag,
         "Ondrix Engine version %s %s for %s v%d.%d.%d, build time %s @ %s, bh='%s', cpu=%d, mdf=%d, pid=%d, "
         "cwd='%s', crypto='%s'",
         kEngineVersion, kBuildType, kPlatformName, major, minor, build, BuildStamp::date(), BuildStamp::time(),
         BuildStamp::host(), Utils::hardwareConcurrency(), Utils::maxFileDescriptors(), Utils::processId(),
         workingDir.c_str(), crypto.c_str());
}

// A policy or identity text as a log line may show it: its secrets replaced,
// and only its length and the parse error when it does not parse.
std::string loggableText(const std::string& text) {
    return text.empty() ? std::string() : ConfigurationObjects::redactSecrets(text);
}

void applySyslogSwitch(const EnginePolicy& policy) {
    ILogger* logger = processLogger();
    if (logger == nullptr || logger->isSyslogLocked()) {
        return;
    }
    logger->setSyslogEnabled(policy.logging.enableSyslog);
    char value[64];
    if (Utils::getEnv("ONDRIX_LOG_SYSLOG", value, sizeof(value))) {
        logger->setSyslogEnabled(value[0] == 'Y' || value[0] == 'y');
    }
}

// The policy's "logging"/"maxLevel" caps what is logged, to the console and
// to the host's log callback alike, while this engine exists.
void applyLevelCeiling(const EnginePolicy& policy) {
    if (ILogger* logger = processLogger(); logger != nullptr) {
        logger->setLevelCeiling(policy.logging.maxLevel);
    }
}

std::string addressList(const NetworkInterfaceRecord& nic) {
    std::string text = nic.address;
    const std::string further = nic.addressesText();
    if (!further.empty()) {
        text += text.empty() ? further : ", " + further;
    }
    return text;
}

#define ONDRIX_NIC_FORMAT \
    "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d"
#define ONDRIX_NIC_ARGS(nic)                                                                                \
    (nic).name.c_str(), (nic).friendlyName.c_str(), (nic).description.c_str(), (nic).family,                \
        addressList(nic).c_str(), (nic).available ? 1 : 0, (nic).isLoopback ? 1 : 0, (nic).supportsMulticast ? 1 : 0

// Fills an empty "defaultNic" with the first IPv4 interface that is up, is
// not a loopback interface and, when the policy requires it, supports
// multicast. False (every interface logged) when there is none.
bool chooseDefaultNic(EnginePolicy& policy) {
    NetworkInterfaceRecord nic;
    if (Utils::findNetworkInterface(nic, kFamilyIPv4, policy.networking.requireMulticast)) {
        LOGI(kInterfaceTag, "nic: " ONDRIX_NIC_FORMAT, ONDRIX_NIC_ARGS(nic));
        policy.networking.defaultNic = nic.name;
        return true;
    }
    LOGF(kInterfaceTag, "no viable nics found - following nics are present:");
    for (const NetworkInterfaceRecord& present : Utils::getNetworkInterfaces()) {
        LOGF(kInterfaceTag, ONDRIX_NIC_FORMAT, ONDRIX_NIC_ARGS(present));
    }
    return false;
}

#undef ONDRIX_NIC_FORMAT
#undef ONDRIX_NIC_ARGS

// The "ondrixInitialize" task, on "apiCallQ": creates the engine and
// configures it. The engine stays (ondrixShutdown deletes it) whatever the
// outcome.
ApiResult initializeEngine(const std::string& policyJson, const std::string& identityJson,
                           const std::string& initializeArgument) {
    ONDRIX_DCHECK_ON_NAMED("apiCallQ");
    try {
        OndrixApi::replaceEngine(std::make_unique<Engine>());
        Engine& engine = *OndrixApi::engine();
        if (!engine.performInitialization()) {
            return arRequestFailed;
        }
        GlobalVars* globals = globalVars();
        engine.setCertStore(globals != nullptr ? globals->certStore.get() : nullptr);
        engine.setEngineNotificationSubscriber(&OndrixApi::myEngineNotifications());
        engine.setGroupNotificationSubscriber(&OndrixApi::myGroupNotifications());
        engine.setBridgeNotificationSubscriber(&OndrixApi::myBridgeNotifications());
        engine.setVeskapointNotificationSubscriber(&OndrixApi::myVeskapointNotifications());
        engine.setStopNotifier(&OndrixApi::notifyEngineStopped);
        engine.storeInitializeArgument(initializeArgument.c_str());
        engine.setIdentity(identityJson.c_str());
        return engine.setPolicy(policyJson.c_str()) ? arOk : arRequestFailed;
    } catch (const std::exception& failure) {
        LOGE(kInterfaceTag, "ondrixInitialize failed: %s", failure.what());
        return arRequestFailed;
    }
}

}  // namespace

extern "C" ONDRIX_API int32_t ondrixInitialize(const char* enginePolicyJson, const char* userIdentityJson,
                                               const char* initializeArgument) {
    OndrixApi::LifecycleLock lock;
    if (!lock.held()) {
        return OndrixApi::refuseBusyLifecycle("ondrixInitialize");
    }
    if (!initGlobals()) {
        return arGeneralFailure;
    }
    if (ILogger* logger = processLogger(); logger != nullptr) {
        logger->enable();
    }
    LOGD(kInterfaceTag, "ondrixInitialize");
    if (!isCryptoModuleReady()) {
        LOGE(kInterfaceTag, "crypto module initialization failed");
        return arCryptoModuleFailed;
    }
    const std::string workingDir = workingDirectory();
    if (OndrixApi::layerInitialized()) {
        LOGE(kInterfaceTag, "already initialized");
        return arAlreadyInitialized;
    }
    logVersionLine(workingDir);
    setUpSqliteForRawQueries();

    const std::string policyText = OndrixApi::copyArgument(enginePolicyJson);
    const std::string identityText = OndrixApi::copyArgument(userIdentityJson);
    const std::string argumentText = OndrixApi::copyArgument(initializeArgument);

    EnginePolicy policy;
    if (!policy.deserialize(policyText.c_str())) {
        LOGE(kInterfaceTag, "cannot deserialize engine policy '%s'", loggableText(policyText).c_str());
        return arGeneralFailure;
    }
    applySyslogSwitch(policy);
    Identity identity;
    if (!identity.deserialize(identityText.c_str())) {
        LOGE(kInterfaceTag, "cannot deserialize user identity '%s'", loggableText(identityText).c_str());
        return arGeneralFailure;
    }
    if (policy.networking.defaultNic.empty() && !chooseDefaultNic(policy)) {
        return arRequestFailed;
    }

    if (!OndrixApi::createApiExecutors()) {
        LOGE(kInterfaceTag, "already initialized");
        return arAlreadyInitialized;
    }
    ApiCallPacer& pacer = processApiCallPacer();
    pacer.setExecutor(OndrixApi::apiCallExecutor().get());
    pacer.configure(policy.internals.apiCallPacing);
    applyLevelCeiling(policy);
    OndrixApi::replayEarlyLogLines();

    // The engine gets the records as read: unknown keys dropped, absent ones
    // at their defaults, and the chosen interface filled in.
    const std::string enginePolicy = policy.serialize(-1);
    const std::string engineIdentity = identity.serialize(-1);
    ApiResult result = arRequestFailed;
    OndrixApi::runApiCallAndWait("ondrixInitialize", [&] {
        result = initializeEngine(enginePolicy, engineIdentity, argumentText);
    });
    OndrixApi::setEngineUsable(result == arOk);
    return result;
}

extern "C" ONDRIX_API int32_t ondrixStart(void) {
    OndrixApi::LifecycleLock lock;
    if (!lock.held()) {
        return OndrixApi::refuseBusyLifecycle("ondrixStart");
    }
    if (!OndrixApi::checkInitialized("ondrixStart")) {
        return arNotInitialized;
    }
    const RunState state = OndrixApi::runState();
    if (state == rsStarting || state == rsStarted) {
        LOGW(kInterfaceTag, "already started or starting in %s", "ondrixStart");
        return arAlreadyStarted;
    }
    if (!OndrixApi::engineUsable()) {
        LOGE(kInterfaceTag, "engine initialization failed - start refused in %s", "ondrixStart");
        return arRequestFailed;
    }
    if (OndrixApi::onThreadALifecycleHolderMayAwait()) {
        LOGE(kInterfaceTag, "%s cannot be called on an engine thread", "ondrixStart");
        return arGeneralFailure;
    }
    OndrixApi::setRunState(rsStarting);
    LOGD(kInterfaceTag, "ondrixStart");
    OndrixApi::runApiCallAndWait("ondrixStart", [] {
        if (Engine* engine = OndrixApi::engine(); engine != nullptr) {
            engine->start();
        }
    });
    OndrixApi::setRunState(rsStarted);
    OndrixApi::myEngineNotifications().onEngineStarted("");
    return arOk;
}

extern "C" ONDRIX_API int32_t ondrixStop(void) {
    OndrixApi::LifecycleLock lock;
    if (!lock.held()) {
        return OndrixApi::refuseBusyLifecycle("ondrixStop");
    }
    if (!OndrixApi::checkInitialized("ondrixStop")) {
        return arNotInitialized;
    }
    LOGD(kInterfaceTag, "ondrixStop");
    const RunState state = OndrixApi::runState();
    if (state == rsStopped || state == rsStopping) {
        LOGW(kInterfaceTag, "already stopped or stopping in %s", "ondrixStop");
        return arNotStarted;
    }
    return OndrixApi::internalStop(false);
}

namespace {

// ondrixShutdown's own work; the export then hands out the lines logged
// before it.
int32_t shutdownLayer() {
    OndrixApi::LifecycleLock lock;
    if (!lock.held()) {
        return OndrixApi::refuseBusyLifecycle("ondrixShutdown");
    }
    if (!OndrixApi::layerInitialized()) {
        return arNotInitialized;
    }
    LOGD(kInterfaceTag, "ondrixShutdown");
    if (ProcessFlags::busy.load()) {
        return arGeneralFailure;
    }
    if (OndrixApi::refusedOnLibraryThread("ondrixShutdown")) {
        return arGeneralFailure;
    }
    OndrixApi::internalStop(true);
    ApiCallPacer& pacer = processApiCallPacer();
    pacer.shutdown();
    OndrixApi::runApiCallAndWait("ondrixShutdown", [] {
        if (Engine* engine = OndrixApi::engine(); engine != nullptr) {
            engine->stop();
            engine->performCleanup();
            OndrixApi::replaceEngine(nullptr);
        }
    });
    OndrixApi::setEngineUsable(false);
    pacer.setExecutor(nullptr);
    OndrixApi::destroyApiCallExecutor();
    const std::shared_ptr<TaskExecutor> notifications = OndrixApi::releaseNotificationExecutor();
    if (ILogger* logger = processLogger(); logger != nullptr) {
        logger->disable();
        logger->setLevelCeiling(ILogger::kDebug);
    }
    // The layer is not initialised any more; a callback still running may
    // be waiting for the lock to make a lifecycle call of its own, so the
    // notification thread is stopped, and waited for, after the release.
    lock.release();
    if (notifications != nullptr) {
        notifications->stop();
    }
    return arOk;
}

}  // namespace

// Whatever the result (a host whose initialise failed calls it to learn
// why), every line logged before the return has been written to the
// console, and the lines held for the host's log callback are delivered on
// this thread: the notification thread is gone or never existed.
extern "C" ONDRIX_API int32_t ondrixShutdown(void) {
    const int32_t result = shutdownLayer();
    {
        // An ondrixInitialize that got in first has replayed them instead.
        OndrixApi::LifecycleLock lock;
        if (lock.held()) {
            OndrixApi::deliverHeldLogLines();
        }
    }
    if (ILogger* logger = processLogger(); logger != nullptr) {
        logger->flush();
    }
    return result;
}
