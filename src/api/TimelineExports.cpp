// The recording-file exports: the description and signature check of a
// signed RIFF/WAVE recording. They run on the host's thread and check no
// state: they work before ondrixInitialize and after ondrixShutdown. (The
// group timeline exports live with the group exports.)
//
// The RIFF reader is not in this build: each export refuses after its debug
// line (ExportChecks.h).
#include <ondrix/ondrix.h>

#include <string>

#include "api/ApiResult.h"
#include "api/ExportChecks.h"
#include "api/ResultText.h"
#include "foundation/Logger.h"

namespace {

using OndrixApi::copyArgument;
using OndrixApi::kInterfaceTag;
using OndrixApi::refuseUnavailable;

}  // namespace

extern "C" ONDRIX_API const char* ondrixGetRiffDescriptor(const char* /*fileName*/) {
    LOGD(kInterfaceTag, "ondrixGetRiffDescriptor()");
    return OndrixApi::refuseUnavailableText("ondrixGetRiffDescriptor");
}

extern "C" ONDRIX_API int32_t ondrixVerifyRiff(const char* fileName) {
    const std::string file = copyArgument(fileName);
    LOGD(kInterfaceTag, "ondrixVerifyRiff(%s)", file.c_str());
    return refuseUnavailable("ondrixVerifyRiff");
}
