/*
 * Sends log lines to the Unix syslog under one identity. The syslog connection belongs to the
 * process, so a second object would replace the first one's identity.
 */
#include "platform/Syslog.h"

#include <syslog.h>

#include <cstring>

namespace platform {

SystemLog::SystemLog(const char* sourceName) noexcept {
    // openlog keeps the pointer, so the identity lives in the object.
    std::strncpy(ident_, sourceName != nullptr ? sourceName : "", sizeof(ident_) - 1);
    ident_[sizeof(ident_) - 1] = '\0';
    openlog(ident_, LOG_PID | LOG_NDELAY, LOG_USER);
}

SystemLog::~SystemLog() { closelog(); }

void SystemLog::write(int level, const char* line) const noexcept {
    int priority;
    switch (level) {
        case 0:
        case 1: priority = LOG_ERR; break;
        case 2: priority = LOG_WARNING; break;
        case 3: priority = LOG_INFO; break;
        default: return;
    }
    // The fixed format keeps percent signs in the line literal.
    syslog(priority, "%s", line);
}

}  // namespace platform
