/*
 * Turns the layer's state into the refusal codes of the exports. checkExport asks checkInitialized
 * first, so a layer that is neither initialised nor started gives arNotInitialized. Nothing is
 * locked, so a queued task must look for the engine again.
 */
#include "api/ExportChecks.h"

#include "api/ApiLayer.h"
#include "api/GlobalVars.h"
#include "api/ResultText.h"
#include "foundation/Logger.h"

namespace OndrixApi {

bool checkInitialized(const char* exportName) {
    if (layerInitialized()) {
        return true;
    }
    if (!ProcessFlags::quiet) {
        LOGW(kInterfaceTag, "not initialized in %s", exportName);
    }
    return false;
}

bool checkStarted(const char* exportName) {
    if (runState() == rsStarted) {
        return true;
    }
    LOGW(kInterfaceTag, "not started in %s", exportName);
    return false;
}

ApiResult checkExport(const char* exportName, bool needsStarted) {
    if (!checkInitialized(exportName)) {
        return arNotInitialized;
    }
    if (needsStarted && !checkStarted(exportName)) {
        return arNotStarted;
    }
    return arOk;
}

}  // namespace OndrixApi
