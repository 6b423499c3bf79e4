// Argument logging: the JSON texts the engine receives (policy, group and
// bridge definitions, transmit parameters), written at debug level under the
// tag "LogArg" for the configuration classes that the environment variable
// ONDRIX_LOG_ARGS_CLASSES names. Secrets are always redacted.
//
// The variable holds "[*]" (every class) or a run of "[CLASS]" names, any
// letter case; empty or unset enables nothing. The library set-up reads it
// and hands it over here (setEnabledClasses). Any thread.
#pragma once

#include <string>

namespace ArgumentLog {

// Replaces the enabled classes with `classes` (the variable's text; letter
// case does not matter). Called by each library set-up.
void setEnabledClasses(const std::string& classes);
// The enabled classes in upper case; empty before the first set-up.
std::string enabledClasses();

// True when `className` (e.g. "EnginePolicy") is enabled.
bool isLogArgClassEnabled(const char* className);

// "func[%s], cls[%s], cfg[%s]" with the receiving operation's full name, the
// class name and the redacted JSON text ("null" for a null text), when the
// class is enabled and debug lines are written.
void logArg(const char* function, const char* className, const char* jsonText);

}  // namespace ArgumentLog
