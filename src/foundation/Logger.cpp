/*
 * Holds the process logger pointer and the settings that loggers share. Most settings are separate
 * relaxed atomics: any thread may change one without a lock, but changes to two of them carry no
 * order for a reader. The tag extension is a string and so needs the mutex, with a version number
 * beside it that shows when it was replaced.
 */
#include "foundation/Logger.h"

namespace {
std::atomic<ILogger*> gProcessLogger{nullptr};
}

ILogger* processLogger() noexcept { return gProcessLogger.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in processLogger, so a thread that sees the
// pointer also sees the logger fully built. The previous logger is not deleted here.
void setProcessLogger(ILogger* logger) noexcept { gProcessLogger.store(logger, std::memory_order_release); }

ILogger::~ILogger() = default;

bool ILogger::isLoggable(std::int32_t level) const {
    // With level 4 and ceiling 2, a warning (2) passes and an information line (3) does not.
    return isEnabled() && getLevel() >= level && levelCeiling() >= level;
}

void ILogger::setLevelCeiling(std::int32_t level) {
    // The clamp turns -1 into 0 and 9 into 4, so the ceiling itself cannot shut out fatal lines.
    ceiling_.store(level < kFatal ? kFatal : (level > kDebug ? kDebug : level), std::memory_order_relaxed);
}

void ILogger::setLevel(std::int32_t level) { level_.store(level, std::memory_order_relaxed); }

std::int32_t ILogger::getLevel() const { return level_.load(std::memory_order_relaxed); }

void ILogger::setSyslogEnabled(bool enabled) { syslog_.store(enabled, std::memory_order_relaxed); }

bool ILogger::isSyslogEnabled() const { return syslog_.load(std::memory_order_relaxed); }

void ILogger::lockSyslogOff() {
    syslog_.store(false, std::memory_order_relaxed);
    syslogLocked_.store(true, std::memory_order_relaxed);
}

bool ILogger::isSyslogLocked() const { return syslogLocked_.load(std::memory_order_relaxed); }

void ILogger::enable() { enabled_.store(true, std::memory_order_relaxed); }

void ILogger::disable() { enabled_.store(false, std::memory_order_relaxed); }

bool ILogger::isEnabled() const { return enabled_.load(std::memory_order_relaxed); }

void ILogger::setOutputFd(std::int32_t fd) { outputFd_.store(fd, std::memory_order_relaxed); }

std::int32_t ILogger::getOutputFd() const { return outputFd_.load(std::memory_order_relaxed); }

void ILogger::flush() {}

void ILogger::setTagExtension(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (text == nullptr || text[0] == '\0') {
        tagExtension_.clear();
    } else {
        tagExtension_ = text;
    }
    // Stored while the mutex is still held, so text and version change together for whoever holds
    // it.
    tagExtensionVersion_.store(nextTagExtensionVersion(), std::memory_order_release);
}

std::uint64_t ILogger::nextTagExtensionVersion() noexcept {
    // One counter serves all loggers, which keeps versions unique across them. fetch_add returns
    // the old value, so the first version is 1.
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}
