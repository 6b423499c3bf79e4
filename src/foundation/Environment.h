// The process environment: ONDRIX_ switches, "$@{NAME}" references in
// configuration texts, and a few process and platform queries.
// Free, reentrant functions; none logs.
#pragma once

#include <cstddef>
#include <string>

namespace Utils {

// Copies the variable's value into `buffer` (cut to size - 1 bytes and
// terminated). False when the variable is not set.
bool getEnv(const char* name, char* buffer, std::size_t size);

// Set: true when the value's first character is T, t, Y, y or 1, false for
// any other value (the empty value included). Not set: `defaultValue`.
bool getEnvBool(const char* name, bool defaultValue);

// The value, or `defaultValue` when not set (null gives the empty text).
std::string getEnvString(const char* name, const char* defaultValue);

// Replaces every "$@{NAME}" by the variable's value (empty when unset; cut to
// 511 characters). Inserted values are not scanned again, so a value that
// holds a reference stays as it is. Null gives the empty text.
std::string expandEnvironmentVariables(const char* text);

int processId();
bool isBeingDebugged();

// Raises the calling thread to the platform's time-critical priority; true on
// success. Failure is not an error (unprivileged processes may not do it).
bool setThreadTimeCritical();

// Hardware threads, -1 when the platform does not tell.
int hardwareConcurrency();

// Always 1024 (shown as "mdf=%d" in the engine's version line).
int maxFileDescriptors();

// The operating-system version; all three are 0 on this platform.
void getOsVersion(int& major, int& minor, int& build);

}  // namespace Utils
