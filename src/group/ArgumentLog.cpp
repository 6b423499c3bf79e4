#include "group/ArgumentLog.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "config/Redaction.h"
#include "foundation/Environment.h"
#include "foundation/Logger.h"

namespace ArgumentLog {

namespace {

std::string toUpper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

const std::string& enabledClasses() {
    static const std::string classes = toUpper(Utils::getEnvString("ONDRIX_LOG_ARGS_CLASSES", ""));
    return classes;
}

}  // namespace

bool isLogArgClassEnabled(const char* className) {
    const std::string& classes = enabledClasses();
    if (classes.empty() || className == nullptr) {
        return false;
    }
    if (classes == "[*]") {
        return true;
    }
    return classes.find("[" + toUpper(className) + "]") != std::string::npos;
}

void logArg(const char* function, const char* className, const char* jsonText) {
    if (!isLoggable(ILogger::kDebug) || !isLogArgClassEnabled(className)) {
        return;
    }
    const std::string cfg = jsonText != nullptr ? ConfigurationObjects::redactSecrets(jsonText) : "null";
    LOGD("LogArg", "func[%s], cls[%s], cfg[%s]", function != nullptr ? function : "", className, cfg.c_str());
}

}  // namespace ArgumentLog
