/*
 * Decides whether a configuration class is enabled for logging and writes its JSON text with
 * secrets redacted. The enabled classes are one upper-case string shared under a mutex;
 * setEnabledClasses replaces it and each lookup searches it.
 */
#include "group/ArgumentLog.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "config/Redaction.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"

namespace ArgumentLog {

namespace {

std::string toUpper(std::string text) {
    // The unsigned char parameter matters: std::toupper is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::mutex gClassesMutex;
// Guarded by gClassesMutex; upper case.
std::string gClasses;

}  // namespace

void setEnabledClasses(const std::string& classes) {
    std::string upper = toUpper(classes);
    std::lock_guard<std::mutex> lock(gClassesMutex);
    gClasses.swap(upper);
}

std::string enabledClasses() {
    std::lock_guard<std::mutex> lock(gClassesMutex);
    return gClasses;
}

bool isLogArgClassEnabled(const char* className) {
    if (className == nullptr) {
        return false;
    }
    // The brackets make the search match whole names: "[GROUP]" is not found in "[GROUPS]".
    std::string bracketed(1, '[');
    bracketed += toUpper(className);
    bracketed += ']';
    std::lock_guard<std::mutex> lock(gClassesMutex);
    return gClasses == "[*]" || gClasses.find(bracketed) != std::string::npos;
}

void logArg(const char* function, const char* className, const char* jsonText) {
    // The level is tested first, which spares the lock and the redaction when debug lines are off.
    // Past this point className is not null.
    if (!isLoggable(ILogger::kDebug) || !isLogArgClassEnabled(className)) {
        return;
    }
    const std::string cfg = jsonText != nullptr ? ConfigurationObjects::redactSecrets(jsonText) : "null";
    LOGD("LogArg", "func[%s], cls[%s], cfg[%s]", function != nullptr ? function : "", className,
         Utils::jsonForLog(cfg).c_str());
}

}  // namespace ArgumentLog
