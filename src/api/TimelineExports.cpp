// The timeline and recording-file exports: timeline queries and events of a
// group, and the description and signature check of a signed RIFF/WAVE
// recording. They run on the host's thread.
//
// Timelines and the RIFF reader are not in this build: after its checks and
// debug line every export here refuses (ExportChecks.h). The RIFF exports
// check no state: they work before ondrixInitialize and after ondrixShutdown.
#include <ondrix/ondrix.h>

#include <string>

#include "api/ApiResult.h"
#include "api/ExportChecks.h"
#include "api/ResultText.h"
#include "foundation/Logger.h"

namespace {

using OndrixApi::checkExport;
using OndrixApi::copyArgument;
using OndrixApi::kInterfaceTag;
using OndrixApi::refuseUnavailable;

constexpr bool kNeedsStarted = true;

// The shared body of the event exports, whose debug line names no argument.
ApiResult eventExport(const char* exportName) {
    if (const ApiResult failed = checkExport(exportName, kNeedsStarted); failed != arOk) {
        return failed;
    }
    LOGD(kInterfaceTag, "%s()", exportName);
    return refuseUnavailable(exportName);
}

}  // namespace

extern "C" ONDRIX_API int32_t ondrixQueryGroupTimeline(const char* id, const char* queryJson) {
    if (const ApiResult failed = checkExport("ondrixQueryGroupTimeline", kNeedsStarted); failed != arOk) {
        return failed;
    }
    const std::string groupId = copyArgument(id);
    const std::string query = copyArgument(queryJson);
    LOGD(kInterfaceTag, "ondrixQueryGroupTimeline(%s, %s)", groupId.c_str(), query.c_str());
    return refuseUnavailable("ondrixQueryGroupTimeline");
}

extern "C" ONDRIX_API int32_t ondrixAddGroupTimelineEvent(const char* /*id*/, const char* /*eventJson*/,
                                                          const uint8_t* /*data*/, size_t /*size*/) {
    return eventExport("ondrixAddGroupTimelineEvent");
}

extern "C" ONDRIX_API int32_t ondrixUpdateGroupTimelineEvent(const char* /*id*/, const char* /*eventJson*/,
                                                             const uint8_t* /*data*/, size_t /*size*/) {
    return eventExport("ondrixUpdateGroupTimelineEvent");
}

extern "C" ONDRIX_API int32_t ondrixDeleteGroupTimelineEvent(const char* /*id*/, const char* /*eventId*/) {
    return eventExport("ondrixDeleteGroupTimelineEvent");
}

extern "C" ONDRIX_API const char* ondrixGetRiffDescriptor(const char* /*fileName*/) {
    LOGD(kInterfaceTag, "ondrixGetRiffDescriptor()");
    return OndrixApi::refuseUnavailableText("ondrixGetRiffDescriptor");
}

extern "C" ONDRIX_API int32_t ondrixVerifyRiff(const char* fileName) {
    const std::string file = copyArgument(fileName);
    LOGD(kInterfaceTag, "ondrixVerifyRiff(%s)", file.c_str());
    return refuseUnavailable("ondrixVerifyRiff");
}
