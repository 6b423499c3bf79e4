// The process-wide logger interface and the logging macros.
//
// One logger serves the process, published by the library set-up and reached
// through processLogger(). Levels: 0 fatal, 1 error, 2 warning,
// 3 information, 4 debug; a line is written when its level is at most both
// the current level and the level ceiling (the engine policy's, while an
// engine exists). Any thread may log.
//
// The virtual operations are in a fixed order: ondrixGetLoggerNative hands
// this object to native hosts, which call them directly. Do not reorder.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#define ONDRIX_PRINTF_FORMAT(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))

class ILogger {
public:
    enum Level : std::int32_t { kFatal = 0, kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

    ILogger() = default;
    virtual ~ILogger();
    ILogger(const ILogger&) = delete;
    ILogger& operator=(const ILogger&) = delete;

    // isEnabled(), getLevel() >= level and levelCeiling() >= level.
    virtual bool isLoggable(std::int32_t level) const;
    // Stores the level; callers pass 0 to 4.
    virtual void setLevel(std::int32_t level);
    virtual std::int32_t getLevel() const;
    // Stores the switch without looking at the lock; callers test
    // isSyslogLocked() first.
    virtual void setSyslogEnabled(bool enabled);
    virtual bool isSyslogEnabled() const;
    // System logging off for good.
    virtual void lockSyslogOff();
    virtual bool isSyslogLocked() const;
    virtual void enable();
    virtual void disable();
    virtual bool isEnabled() const;
    // -1: the console; otherwise an open descriptor that receives the lines.
    virtual void setOutputFd(std::int32_t fd);
    virtual std::int32_t getOutputFd() const;

    virtual void d(const char* tag, const char* format, ...) ONDRIX_PRINTF_FORMAT(3, 4) = 0;
    virtual void i(const char* tag, const char* format, ...) ONDRIX_PRINTF_FORMAT(3, 4) = 0;
    virtual void w(const char* tag, const char* format, ...) ONDRIX_PRINTF_FORMAT(3, 4) = 0;
    virtual void e(const char* tag, const char* format, ...) ONDRIX_PRINTF_FORMAT(3, 4) = 0;
    virtual void f(const char* tag, const char* format, ...) ONDRIX_PRINTF_FORMAT(3, 4) = 0;

    // Returns once the lines logged before the call have been written.
    // Does nothing here; implementations that queue lines wait for them.
    virtual void flush();

    // The highest level written whatever the level is set to; values are
    // clamped to 0 to 4, and kDebug lifts the ceiling. Not virtual: native
    // hosts see the operations above only.
    void setLevelCeiling(std::int32_t level);
    std::int32_t levelCeiling() const { return ceiling_.load(std::memory_order_relaxed); }

    // Text printed right after the tag in every line. Null or empty removes
    // it; otherwise the logger keeps a copy. Replaced under the logger mutex,
    // so a line being formatted sees the old or the new text, never a torn one.
    void setTagExtension(const char* text);

protected:
    // Held while a line is formatted and handed over, and while the tag
    // extension is read or replaced.
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::string tagExtension_;
    // Changes (under mutex_) with every replacement of the tag extension and
    // is unique across loggers, so a thread may keep a copy of the extension
    // and fetch it again only when this moves.
    std::atomic<std::uint64_t> tagExtensionVersion_{nextTagExtensionVersion()};

    static std::uint64_t nextTagExtensionVersion() noexcept;

    std::atomic<std::int32_t> level_{kDebug};
    std::atomic<std::int32_t> ceiling_{kDebug};
    std::atomic<bool> syslog_{false};
    std::atomic<bool> syslogLocked_{false};
    std::atomic<bool> enabled_{true};
    std::atomic<std::int32_t> outputFd_{-1};
};

// The process logger, or null before the library set-up and after its
// tear-down.
ILogger* processLogger() noexcept;
void setProcessLogger(ILogger* logger) noexcept;

// True when the process logger exists and admits `level`. Test it before
// building expensive arguments.
inline bool isLoggable(std::int32_t level) {
    ILogger* logger = processLogger();
    return logger != nullptr && logger->isLoggable(level);
}

// Logging macros: arguments are evaluated only when the line is written.
#define ONDRIX_LOG_AT(levelValue, method, tag, ...)                                       \
    do {                                                                                  \
        if (ILogger* ondrixLogger_ = ::processLogger();                                   \
            ondrixLogger_ != nullptr && ondrixLogger_->isLoggable(levelValue)) {          \
            ondrixLogger_->method(tag, __VA_ARGS__);                                      \
        }                                                                                 \
    } while (false)

#define LOGF(tag, ...) ONDRIX_LOG_AT(ILogger::kFatal, f, tag, __VA_ARGS__)
#define LOGE(tag, ...) ONDRIX_LOG_AT(ILogger::kError, e, tag, __VA_ARGS__)
#define LOGW(tag, ...) ONDRIX_LOG_AT(ILogger::kWarning, w, tag, __VA_ARGS__)
#define LOGI(tag, ...) ONDRIX_LOG_AT(ILogger::kInfo, i, tag, __VA_ARGS__)
#define LOGD(tag, ...) ONDRIX_LOG_AT(ILogger::kDebug, d, tag, __VA_ARGS__)
