// Argument logging: the JSON texts the engine receives (policy, group and
// bridge definitions, transmit parameters), written at debug level under the
// tag "LogArg" for the configuration classes the environment variable
// ONDRIX_LOG_ARGS_CLASSES names. Secrets are always redacted.
//
// The variable holds "[*]" (every class) or a run of "[CLASS]" names, any
// letter case; empty or unset enables nothing. It is read once per process,
// at the first call. Any thread.
#pragma once

namespace ArgumentLog {

// True when `className` (e.g. "EnginePolicy") is enabled by the variable.
bool isLogArgClassEnabled(const char* className);

// "func[%s], cls[%s], cfg[%s]" with the receiving operation's full name, the
// class name and the redacted JSON text ("null" for a null text), when the
// class is enabled and debug lines are written.
void logArg(const char* function, const char* className, const char* jsonText);

}  // namespace ArgumentLog
