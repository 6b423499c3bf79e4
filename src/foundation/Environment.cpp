/*
 * Reads environment variables through std::getenv and hands them out as a cut copy, a flag or a
 * string; the process and thread queries are forwarded to the platform layer. The text expansion
 * builds on the string lookup, so an unset name becomes empty text there. No state is kept between
 * calls.
 */
#include "foundation/Environment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/Process.h"
#include "platform/Thread.h"

namespace Utils {

bool getEnv(const char* name, char* buffer, std::size_t size) {
    if (name == nullptr) {
        return false;
    }
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return false;
    }
    if (buffer != nullptr && size > 0) {
        // One byte is kept for the terminator: with size 4, "abcdef" becomes "abc". A null buffer
        // or size 0 turns the call into a pure test for being set.
        const std::size_t n = std::min(std::strlen(value), size - 1);
        std::memcpy(buffer, value, n);
        buffer[n] = '\0';
    }
    return true;
}

bool getEnvBool(const char* name, bool defaultValue) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value == nullptr) {
        return defaultValue;
    }
    switch (value[0]) {
        case 'T':
        case 't':
        case 'Y':
        case 'y':
        case '1': return true;
        default: return false;
    }
}

std::string getEnvString(const char* name, const char* defaultValue) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    if (value != nullptr) {
        return value;
    }
    return defaultValue != nullptr ? defaultValue : "";
}

std::string expandEnvironmentVariables(const char* text) {
    static constexpr char kOpen[] = "$@{";
    static constexpr std::size_t kMaxValue = 511;
    if (text == nullptr) {
        return {};
    }
    std::string out(text);
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = out.find(kOpen, from);
        if (open == std::string::npos) {
            break;
        }
        const std::size_t close = out.find('}', open + 3);
        if (close == std::string::npos) {
            break;
        }
        // For "$@{HOME}/log", open is 0 and close is 7, so the name is 4 characters from index 3
        // and 8 characters are replaced.
        const std::string name = out.substr(open + 3, close - open - 3);
        std::string value = getEnvString(name.c_str(), "");
        if (value.size() > kMaxValue) {
            value.resize(kMaxValue);
        }
        out.replace(open, close + 1 - open, value);
        // Moving past the inserted value makes the loop end even when a value contains its own
        // reference.
        from = open + value.size();
    }
    return out;
}

int processId() { return platform::processId(); }

bool isBeingDebugged() { return platform::isBeingDebugged(); }

bool setThreadTimeCritical() { return platform::setThreadTimeCritical(); }

int hardwareConcurrency() { return platform::hardwareConcurrency(); }

int maxFileDescriptors() { return 1024; }

void getOsVersion(int& major, int& minor, int& build) {
    major = 0;
    minor = 0;
    build = 0;
}

}  // namespace Utils
