// The system log (syslog) as the engine's event log.
#pragma once

namespace platform {

// An event-log source: opened under a source name, closed on destruction.
class SystemLog {
public:
    explicit SystemLog(const char* sourceName) noexcept;
    ~SystemLog();
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;

    // Sends one line. Levels: 0 fatal and 1 error at LOG_ERR, 2 warning at
    // LOG_WARNING, 3 information at LOG_INFO; debug (4) is not sent.
    void write(int level, const char* line) const noexcept;

private:
    char ident_[128];
};

}  // namespace platform
