// The engine-wide utility exports: version, hardware report, network
// interfaces, configuration validation, sample missions, the watchdog switch
// and the mission id. They run on the host's thread; the watchdog switch and
// the mission id are queued on "apiCallQ", the mission exports wait there.
#include <ondrix/ondrix.h>

#include <optional>
#include <string>

#include "api/ApiLayer.h"
#include "api/ApiResult.h"
#include "api/ExportChecks.h"
#include "api/GlobalVars.h"
#include "api/ResultText.h"
#include "config/NetworkInterfaceDevice.h"
#include "engine/Engine.h"
#include "engine/EngineVersion.h"
#include "foundation/Logger.h"
#include "foundation/NetworkInterface.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "foundation/ThreadOwnership.h"

namespace {

using OndrixApi::copyArgument;
using OndrixApi::kInterfaceTag;

// Neither export that passes this needs a running engine: the watchdog switch and the mission id
// are also accepted in run states other than rsStarted.
constexpr bool kInitializedIsEnough = false;

// Runs on "apiCallQ", which alone creates and destroys the engine.
void enableEngineWatchdogs(bool enable) {
    ONDRIX_DCHECK_ON_NAMED("apiCallQ");
    Engine* engine = OndrixApi::engine();
    // The task can run when no engine exists; the switch then has no effect and is not remembered
    // here for a later engine.
    if (engine == nullptr) {
        return;
    }
    // Both executors get the same setting, and each is tested on its own, so a missing one does
    // not keep the other from being switched.
    for (TaskExecutor* executor : {engine->mainExecutor(), engine->slowIoExecutor()}) {
        if (executor != nullptr) {
            executor->enableWatchdog(enable);
        }
    }
}

// The arguments of a mission export, copied (null texts empty, but a missing
// key phrase stays missing: the generator refuses it).
struct MissionRequest {
    // Keeps a null key phrase apart from an empty one: null is stored as nullopt and reaches the
    // generator as nullptr, while "" is stored as an empty string and reaches it as "".
    std::optional<std::string> keyPhrase;
    std::int32_t groupCount = 0;
    // This text and the ones below come from copyArgument or from empty braces, so the generator
    // receives "" for them where the host passed null.
    std::string relayHost;
    std::string missionName;
    std::string certStoreFileName;
    std::string certStorePassword;
    std::string certificateId;
};

// The counterpart of copyArgument for an argument whose absence matters: it keeps null as nullopt
// where copyArgument would turn it into "".
std::optional<std::string> optionalArgument(const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// Both mission exports end here: the engine generates the mission on
// "apiCallQ" while the caller waits, whatever the run state.
const char* generateMissionUsingCertStore(const MissionRequest& request) {
    LOGD(kInterfaceTag, "internal_GenerateMissionUsingCertStore()");
    // Empties the result text before anything can fail, so both early returns hand back an empty
    // text and not the result of the previous call.
    OndrixApi::setResultText({});
    // This function returns a text, not an ApiResult, so it makes its own checks in place of
    // checkExport, and the host recognises a refusal by the empty text. This first refusal is
    // silent; the one below logs a warning.
    if (!ProcessFlags::globalsInitialised.load() || OndrixApi::apiCallExecutor() == nullptr) {
        return OndrixApi::resultText().c_str();
    }
    if (OndrixApi::notificationExecutor() == nullptr) {
        LOGW(kInterfaceTag, "not initialized");
        return OndrixApi::resultText().c_str();
    }
    std::string mission;
    // The task captures `request` and `mission` by reference, which holds only because this call
    // waits: both live on the waiting caller's side. Changing it to submitApiCall would leave the
    // task with dangling references.
    OndrixApi::runApiCallAndWait("internal_GenerateMissionUsingCertStore", [&request, &mission] {
        ONDRIX_DCHECK_ON_NAMED("apiCallQ");
        // Without an engine the task does nothing, `mission` stays empty, and the caller gets an
        // empty text just as it does after a refusal.
        if (const Engine* engine = OndrixApi::engine(); engine != nullptr) {
            // A missing key phrase is turned back into a null pointer here; calling c_str()
            // through an empty optional would be undefined behaviour.
            mission = engine->generateMission(request.keyPhrase ? request.keyPhrase->c_str() : nullptr, request.groupCount, request.relayHost.c_str(),
                                              request.missionName.c_str(), request.certStoreFileName.c_str(),
                                              request.certStorePassword.c_str(), request.certificateId.c_str());
        }
    });
    // Stored on the caller's thread once the wait is over. The returned pointer comes from
    // setResultText and not from the local `mission`, which is destroyed on return.
    return OndrixApi::setResultText(mission);
}

}  // namespace

// Makes no check and does not touch the result text, so it can be called before the set-up, and a
// text returned earlier by another export is left alone.
extern "C" ONDRIX_API const char* ondrixGetVersion(void) {
    return kEngineVersion;
}

extern "C" ONDRIX_API const char* ondrixGetHardwareReport(void) {
    LOGD(kInterfaceTag, "ondrixGetHardwareReport()");
    return OndrixApi::setResultText({});
}

// Works on the host's thread without the engine or "apiCallQ", and so makes no initialised or
// started check.
extern "C" ONDRIX_API const char* ondrixGetNetworkInterfaceDevices(void) {
    OndrixApi::setResultText({});
    ConfigurationObjects::ListOfNetworkInterfaceDevice devices;
    for (const NetworkInterfaceRecord& record : Utils::getNetworkInterfaces()) {
        // A fresh device for each record, so no field can carry over from the previous interface,
        // and it can be moved into the list at the end of the pass.
        ConfigurationObjects::NetworkInterfaceDevice device;
        device.name = record.name;
        device.friendlyName = record.friendlyName;
        device.description = record.description;
        device.family = record.family;
        device.address = record.address;
        device.available = record.available;
        device.isLoopback = record.isLoopback;
        device.supportsMulticast = record.supportsMulticast;
        device.hardwareAddress = record.hardwareAddress;
        devices.list.push_back(std::move(device));
    }
    return OndrixApi::setResultText(devices.serialize(-1));
}

extern "C" ONDRIX_API int32_t ondrixValidateConfiguration(const char* configurationJson, void* result) {
    if (configurationJson == nullptr || configurationJson[0] == '\0' || result == nullptr) {
        return arGeneralFailure;
    }
    return arRequestFailed;
}

// Uses the same path as the certificate store variant, with the store's file name, password and
// certificate id left empty.
extern "C" ONDRIX_API const char* ondrixGenerateMission(const char* keyPhrase, int32_t groupCount,
                                                        const char* relayHost, const char* missionName) {
    LOGD(kInterfaceTag, "ondrixGenerateMission()");
    // The braces fill MissionRequest by position. A field added or moved in the struct has to be
    // matched here and in the export below; as most fields are strings, a swap would still
    // compile.
    return generateMissionUsingCertStore(
        {optionalArgument(keyPhrase), groupCount, copyArgument(relayHost), copyArgument(missionName), {}, {}, {}});
}

extern "C" ONDRIX_API const char* ondrixGenerateMissionUsingCertStore(const char* keyPhrase, int32_t groupCount,
                                                                      const char* relayHost, const char* missionName,
                                                                      const char* certStoreFileName,
                                                                      const char* certStorePasswordHex,
                                                                      const char* certificateId) {
    LOGD(kInterfaceTag, "ondrixGenerateMissionUsingCertStore()");
    // Copies all texts before the wait begins; only the key phrase keeps the difference between
    // null and empty.
    return generateMissionUsingCertStore({optionalArgument(keyPhrase), groupCount, copyArgument(relayHost),
                                          copyArgument(missionName), copyArgument(certStoreFileName),
                                          copyArgument(certStorePasswordHex), copyArgument(certificateId)});
}

extern "C" ONDRIX_API int32_t ondrixEnableWatchdog(int32_t enable) {
    if (const ApiResult failed = OndrixApi::checkExport("ondrixEnableWatchdog", kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "ondrixEnableWatchdog(%d)", enable);
    // Any non-zero value switches the watchdogs on, so 1, 2 and -1 all mean on and only 0 means
    // off.
    const bool on = enable != 0;
    // Submitted with the flag TaskExecutor::sfFront, which the mission id below does not use. The
    // return value confirms only that the switch was queued; the executors change when the task
    // runs.
    OndrixApi::submitApiCall(
        "ondrixEnableWatchdog", [on] { enableEngineWatchdogs(on); }, TaskExecutor::sfFront);
    return arOk;
}

extern "C" ONDRIX_API int32_t ondrixSetMissionId(const char* missionId) {
    if (const ApiResult failed = OndrixApi::checkExport("ondrixSetMissionId", kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    // A null id becomes "", so the engine receives an empty mission id and not a null pointer.
    std::string mission = copyArgument(missionId);
    LOGD(kInterfaceTag, "ondrixSetMissionId(%s)", Utils::escapedForLog(mission).c_str());
    // The engine is looked up inside the task: if none exists at that moment, the id is dropped
    // and not kept for a later engine.
    OndrixApi::submitApiCall("ondrixSetMissionId", [mission = std::move(mission)] {
        if (Engine* engine = OndrixApi::engine(); engine != nullptr) {
            engine->setMissionId(mission.c_str());
        }
    });
    return arOk;
}
