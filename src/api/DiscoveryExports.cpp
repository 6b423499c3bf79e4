// The exports through which the host reports what its platform found or
// changed: discovered services and platform changes. They run on the host's
// thread and queue their work on "apiCallQ".
//
// The service exports need a started engine; they copy their texts, queue
// the call to the engine (which hands it to its discovery manager) and
// return 0.
#include <ondrix/ondrix.h>

#include <string>

#include "api/ApiLayer.h"
#include "api/ApiResult.h"
#include "api/ExportChecks.h"
#include "engine/Engine.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/ThreadOwnership.h"

namespace {

using OndrixApi::checkExport;
using OndrixApi::copyArgument;
using OndrixApi::kInterfaceTag;

// Passed to checkExport as its second argument. With true, a run state other than rsStarted makes
// the export return arNotStarted before any text is copied.
constexpr bool kNeedsStarted = true;
// With false, checkExport stops after the initialised check, so platform changes are taken
// whatever the run state is.
constexpr bool kInitializedIsEnough = false;

using ServiceReport = void (Engine::*)(const char* serviceId, const char* json);

// Shared body of the discovered and rediscovered exports, which differ only in their name and in
// the Engine method that `report` points to. Both methods take an id and a JSON text; the
// undiscovered call has no JSON and therefore builds its own task.
ApiResult serviceExport(const char* exportName, const char* serviceId, const char* json, ServiceReport report) {
    if (const ApiResult failed = checkExport(exportName, kNeedsStarted); failed != arOk) {
        return failed;
    }
    // The task runs after this function has returned, when the host may already have freed or
    // reused its buffers, so it must own its texts. A null argument becomes "", which means the
    // Engine method gets an empty string and not a null pointer.
    std::string service = copyArgument(serviceId);
    std::string description = copyArgument(json);
    LOGD(kInterfaceTag, "%s(%s, %s)", exportName, Utils::escapedForLog(service).c_str(),
         Utils::jsonForLog(description).c_str());
    // The strings are moved into the task, so the debug line above has to come first: after the
    // move they can no longer be relied on to hold the texts.
    OndrixApi::submitApiCall(exportName, [report, service = std::move(service), description = std::move(description)] {
        ONDRIX_DCHECK_ON_NAMED("apiCallQ");
        // The engine is looked up when the task runs, not when it is queued, because it may be
        // gone by then. In that case the report is dropped, although the host has already received
        // arOk.
        if (Engine* engine = OndrixApi::engine(); engine != nullptr) {
            (engine->*report)(service.c_str(), description.c_str());
        }
    });
    // Says only that the report was handed over; what the engine makes of it does not come back
    // through this return value.
    return arOk;
}

}  // namespace

extern "C" ONDRIX_API int32_t ondrixPlatformServiceDiscovered(const char* serviceId, const char* json) {
    return serviceExport("ondrixPlatformServiceDiscovered", serviceId, json, &Engine::platformServiceDiscovered);
}

extern "C" ONDRIX_API int32_t ondrixPlatformServiceRediscovered(const char* serviceId, const char* json) {
    return serviceExport("ondrixPlatformServiceRediscovered", serviceId, json, &Engine::platformServiceRediscovered);
}

extern "C" ONDRIX_API int32_t ondrixPlatformServiceUndiscovered(const char* serviceId) {
    if (const ApiResult failed = checkExport("ondrixPlatformServiceUndiscovered", kNeedsStarted); failed != arOk) {
        return failed;
    }
    std::string service = copyArgument(serviceId);
    LOGD(kInterfaceTag, "ondrixPlatformServiceUndiscovered(%s)", Utils::escapedForLog(service).c_str());
    // Only the id travels with this task, since the service is being withdrawn and there is no
    // description to pass on.
    OndrixApi::submitApiCall("ondrixPlatformServiceUndiscovered", [service = std::move(service)] {
        ONDRIX_DCHECK_ON_NAMED("apiCallQ");
        if (Engine* engine = OndrixApi::engine(); engine != nullptr) {
            engine->platformServiceUndiscovered(service.c_str());
        }
    });
    return arOk;
}

extern "C" ONDRIX_API int32_t ondrixPlatformNotifyChanges(const char* changesJson) {
    if (const ApiResult failed = checkExport("ondrixPlatformNotifyChanges", kInitializedIsEnough); failed != arOk) {
        return failed;
    }
    std::string changes = copyArgument(changesJson);
    // The line names the export without its argument, unlike the service exports, which log their
    // texts in escaped form.
    LOGD(kInterfaceTag, "ondrixPlatformNotifyChanges()");
    // The JSON goes to the engine as received. It is not parsed here, so a malformed text still
    // returns arOk to the host.
    OndrixApi::submitApiCall("ondrixPlatformNotifyChanges", [changes = std::move(changes)] {
        ONDRIX_DCHECK_ON_NAMED("apiCallQ");
        if (Engine* engine = OndrixApi::engine(); engine != nullptr) {
            engine->platformNotifyChanges(changes.c_str());
        }
    });
    return arOk;
}
