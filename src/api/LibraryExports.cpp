// The library set-up and logging exports. They run on the caller's thread
// and act directly on the process logger; none needs the engine except
// ondrixLogMsg, which requires ondrixInitialize.
#include <ondrix/ondrix.h>

#include <string>

#include "api/ApiResult.h"
#include "api/ExportChecks.h"
#include "api/LibrarySetup.h"
#include "api/LoggingHook.h"
#include "foundation/ConsoleLogger.h"
#include "foundation/Logger.h"

namespace {

using OndrixApi::kInterfaceTag;

constexpr std::int32_t kHighestLogLevel = ILogger::kDebug;

}  // namespace

extern "C" ONDRIX_API int32_t ondrixWin32LibraryInit(void) {
    return OndrixApi::libraryAttachDetach(nullptr, OndrixApi::kProcessAttach, nullptr);
}

extern "C" ONDRIX_API int32_t ondrixWin32LibraryDeinit(void) {
    return OndrixApi::libraryAttachDetach(nullptr, OndrixApi::kProcessDetach, nullptr);
}

extern "C" ONDRIX_API int32_t ondrixEnableSyslog(int32_t enable) {
    if (ILogger* logger = processLogger(); logger != nullptr && !logger->isSyslogLocked()) {
        logger->setSyslogEnabled(enable == 1);
    }
    return arOk;
}

extern "C" ONDRIX_API void* ondrixGetLoggerNative(void) {
    return processLogger();
}

extern "C" ONDRIX_API int32_t ondrixLogMsg(int32_t level, const char* tag, const char* message) {
    if (!OndrixApi::checkInitialized("ondrixLogMsg")) {
        return arNotInitialized;
    }
    const std::string tagText = tag != nullptr ? tag : "";
    const std::string messageText = message != nullptr ? message : "";
    const char* t = tagText.c_str();
    const char* m = messageText.c_str();
    switch (level) {
        case ILogger::kFatal:
            LOGF(t, "%s", m);
            break;
        case ILogger::kError:
            LOGE(t, "%s", m);
            break;
        case ILogger::kWarning:
            LOGW(t, "%s", m);
            break;
        case ILogger::kInfo:
            LOGI(t, "%s", m);
            break;
        case ILogger::kDebug:
            LOGD(t, "%s", m);
            break;
        default:
            LOGF(t, "*UNSUPPORTED LOG LEVEL %d FOR MESSAGE '%s'", level, m);
            break;
    }
    return arOk;
}

extern "C" ONDRIX_API int32_t ondrixSetLogLevel(int32_t level) {
    if (static_cast<uint32_t>(level) > static_cast<uint32_t>(kHighestLogLevel)) {
        return arGeneralFailure;
    }
    if (ILogger* logger = processLogger(); logger != nullptr) {
        logger->setLevel(level);
    }
    return arOk;
}

extern "C" ONDRIX_API int32_t ondrixSetLogTagExtension(const char* extension) {
    if (ILogger* logger = processLogger(); logger != nullptr) {
        logger->setTagExtension(extension);
    }
    return arOk;
}

extern "C" ONDRIX_API int32_t ondrixSetLoggingOutputOverride(OndrixLogOutputCallback callback) {
    // Kept process-wide: a callback given before the library is set up is
    // installed with its logger. A removed one is forgotten, so neither the
    // lines still on their way nor a later set-up reach it.
    OndrixApi::setHostLogCallback(callback);
    ConsoleLogger* logger = libraryLogger();
    if (logger == nullptr) {
        return arOk;
    }
    if (callback == nullptr) {
        logger->setOutputOverride({});
    } else {
        logger->setOutputOverride(OndrixApi::internalLoggingHook);
    }
    return arOk;
}
