#include "api/LoggingHook.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/ApiLayer.h"
#include "api/ApiResult.h"
#include "api/LibrarySetup.h"
#include "foundation/ConsoleLogger.h"
#include "foundation/Logger.h"

namespace OndrixApi {

namespace {

struct EarlyLogLine {
    std::int32_t level;
    std::string tag;
    std::string message;
};

// A run of consecutive lines waiting on "apiNotificationQ". Its address tags
// their tasks, so the whole run leaves the executor's queue with one
// cancellation.
struct Run {
    std::size_t lines = 0;  // posted, not yet delivered
    std::size_t bytes = 0;
    bool dropped = false;
};

// A run is closed at this many lines or bytes: small against the bound, so
// a drop takes little more than it must.
constexpr std::size_t kRunLines = kMaxQueuedLogLines / 32;
constexpr std::size_t kRunBytes = kMaxQueuedLogBytes / 32;

std::atomic<OndrixLogOutputCallback> gHostCallback{nullptr};

// Held while a line is posted or kept, so a replay and a new line never
// overtake each other, and while a delivered line is counted off.
std::mutex gMutex;
// Guarded by gMutex.
std::vector<EarlyLogLine> gEarlyLines;
// Guarded by gMutex: lines refused because the list was full.
std::size_t gDroppedEarlyLines = 0;
// Guarded by gMutex: the runs with lines still waiting, oldest first; new
// lines join the last one.
std::deque<std::shared_ptr<Run>> gRuns;
std::size_t gQueuedLines = 0;
std::size_t gQueuedBytes = 0;
// Guarded by gMutex: lines dropped that the host has not been told about.
std::uint64_t gDroppedLines = 0;

// Under gMutex: drops the oldest run, its waiting lines counted for the
// notice. Its tasks are taken out of the queue; one already taken by the
// worker sees the mark and delivers nothing.
void dropOldestRun() {
    const std::shared_ptr<Run> run = std::move(gRuns.front());
    gRuns.pop_front();
    run->dropped = true;
    gQueuedLines -= run->lines;
    gQueuedBytes -= run->bytes;
    gDroppedLines += run->lines;
    cancelNotifications(run.get());
}

// The notice of `dropped` lines, formatted as the logger writes a line.
std::string dropNotice(std::uint64_t dropped) {
    constexpr const char* kFormat = "host log callback falls behind: %llu log lines dropped";
    const auto count = static_cast<unsigned long long>(dropped);
    if (ConsoleLogger* logger = libraryLogger(); logger != nullptr) {
        return logger->formatLine(ILogger::kWarning, kInterfaceTag, kFormat, count);
    }
    char text[128];
    std::snprintf(text, sizeof(text), kFormat, count);
    return text;
}

// On "apiNotificationQ": counts the line off and hands it to the host,
// after the notice of the lines dropped before it.
void deliver(Run& run, std::size_t bytes, std::int32_t level, const std::string& tag, const std::string& message) {
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (run.dropped) {
            return;
        }
        --run.lines;
        run.bytes -= bytes;
        --gQueuedLines;
        gQueuedBytes -= bytes;
        while (gRuns.size() > 1 && gRuns.front()->lines == 0) {
            gRuns.pop_front();
        }
        dropped = std::exchange(gDroppedLines, 0);
    }
    const OndrixLogOutputCallback callback = hostLogCallback();
    if (callback == nullptr) {
        return;
    }
    if (dropped != 0 && isLoggable(ILogger::kWarning)) {
        callback(ILogger::kWarning, kInterfaceTag, dropNotice(dropped).c_str());
    }
    callback(level, tag.c_str(), message.c_str());
}

// Under gMutex.
bool postLine(std::int32_t level, std::string tag, std::string message) {
    const std::size_t bytes = tag.size() + message.size();
    if (gRuns.empty() || gRuns.back()->lines >= kRunLines || gRuns.back()->bytes >= kRunBytes) {
        gRuns.push_back(std::make_shared<Run>());
    }
    std::shared_ptr<Run> run = gRuns.back();
    Run* const id = run.get();
    const bool posted = postNotification(
        "internalLoggingHook",
        [run = std::move(run), bytes, level, tag = std::move(tag), message = std::move(message)] {
            deliver(*run, bytes, level, tag, message);
        },
        id);
    if (!posted) {
        if (id->lines == 0) {
            gRuns.pop_back();
        }
        return false;
    }
    ++id->lines;
    id->bytes += bytes;
    ++gQueuedLines;
    gQueuedBytes += bytes;
    // The run that holds the new line stays; a run is far below the bound.
    while (gRuns.size() > 1 && (gQueuedLines > kMaxQueuedLogLines || gQueuedBytes > kMaxQueuedLogBytes)) {
        dropOldestRun();
    }
    return true;
}

}  // namespace

void setHostLogCallback(OndrixLogOutputCallback callback) {
    gHostCallback.store(callback);
}

OndrixLogOutputCallback hostLogCallback() {
    return gHostCallback.load();
}

void internalLoggingHook(std::int32_t level, const char* tag, const char* message) {
    std::string tagText = tag != nullptr ? tag : "";
    std::string messageText = message != nullptr ? message : "";
    std::lock_guard<std::mutex> lock(gMutex);
    // Copies: a refused line is kept below.
    if (postLine(level, tagText, messageText)) {
        return;
    }
    if (gEarlyLines.size() < kMaxEarlyLogLines) {
        gEarlyLines.push_back({level, std::move(tagText), std::move(messageText)});
    } else {
        ++gDroppedEarlyLines;
    }
}

void replayEarlyLogLines() {
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        std::vector<EarlyLogLine> lines = std::move(gEarlyLines);
        gEarlyLines.clear();
        // Kept before the policy's level ceiling was known.
        ILogger* logger = processLogger();
        for (EarlyLogLine& line : lines) {
            if (logger != nullptr && !logger->isLoggable(line.level)) {
                continue;
            }
            if (!postLine(line.level, line.tag, line.message)) {
                gEarlyLines.push_back(std::move(line));
            }
        }
        // Told once the kept lines are on their way, right after them.
        if (gEarlyLines.empty()) {
            dropped = std::exchange(gDroppedEarlyLines, 0);
        }
    }
    // Logged outside the lock: the line comes back through the hook.
    if (dropped > 0) {
        LOGW(kInterfaceTag, "%zu early log lines were dropped (at most %zu are kept)", dropped, kMaxEarlyLogLines);
    }
}

void discardEarlyLogLines() {
    std::lock_guard<std::mutex> lock(gMutex);
    gEarlyLines.clear();
    gEarlyLines.shrink_to_fit();
    gDroppedEarlyLines = 0;
}

std::size_t earlyLogLineCount() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gEarlyLines.size();
}

void resetQueuedLogLines() {
    std::lock_guard<std::mutex> lock(gMutex);
    gRuns.clear();
    gQueuedLines = 0;
    gQueuedBytes = 0;
    gDroppedLines = 0;
}

std::size_t queuedLogLineCount() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gQueuedLines;
}

std::size_t queuedLogLineBytes() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gQueuedBytes;
}

}  // namespace OndrixApi
