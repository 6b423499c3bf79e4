#include "api/LoggingHook.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <iterator>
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

struct HeldLine {
    std::int32_t level;
    std::string tag;
    std::string message;

    std::size_t bytes() const { return tag.size() + message.size(); }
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

constexpr const char* kEarlyDropFormat = "%zu early log lines were dropped (at most %zu are kept)";

std::atomic<OndrixLogOutputCallback> gHostCallback{nullptr};

// Held while a line is posted or kept, so a replay and a new line never
// overtake each other, and while a delivered line is taken off.
std::mutex gMutex;
// Guarded by gMutex.
std::vector<HeldLine> gEarlyLines;
// Guarded by gMutex: lines refused because the list was full.
std::size_t gDroppedEarlyLines = 0;
// Guarded by gMutex: the lines posted to "apiNotificationQ" and not yet
// delivered, oldest first. A posted task carries no line: it delivers the
// oldest one here, so the lines of tasks the executor discards at shutdown
// are still here to deliver.
std::deque<HeldLine> gWaiting;
// Guarded by gMutex: the runs with lines still waiting, oldest first; new
// lines join the last one. Their lines are gWaiting's, in the same order.
std::deque<std::shared_ptr<Run>> gRuns;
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
    gWaiting.erase(gWaiting.begin(), gWaiting.begin() + static_cast<std::ptrdiff_t>(run->lines));
    gQueuedBytes -= run->bytes;
    gDroppedLines += run->lines;
    cancelNotifications(run.get());
}

// `format` filled with `args`, as the logger writes a line at warning level.
template <typename... Args>
std::string warningLine(const char* format, Args... args) {
    if (ConsoleLogger* logger = libraryLogger(); logger != nullptr) {
        return logger->formatLine(ILogger::kWarning, kInterfaceTag, format, args...);
    }
    char text[160];
    std::snprintf(text, sizeof(text), format, args...);
    return text;
}

// The notice of `dropped` lines that waited for a callback falling behind.
std::string dropNotice(std::uint64_t dropped) {
    return warningLine("host log callback falls behind: %llu log lines dropped",
                       static_cast<unsigned long long>(dropped));
}

// On "apiNotificationQ": takes the oldest waiting line (this task's) and
// hands it to the host, after the notice of the lines dropped before it.
void deliverNext(Run& run) {
    HeldLine line;
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (run.dropped || gWaiting.empty()) {
            return;
        }
        line = std::move(gWaiting.front());
        gWaiting.pop_front();
        const std::size_t bytes = line.bytes();
        --run.lines;
        run.bytes -= bytes;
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
    callback(line.level, line.tag.c_str(), line.message.c_str());
}

// Under gMutex.
bool postLine(HeldLine& line) {
    const std::size_t bytes = line.bytes();
    if (gRuns.empty() || gRuns.back()->lines >= kRunLines || gRuns.back()->bytes >= kRunBytes) {
        gRuns.push_back(std::make_shared<Run>());
    }
    std::shared_ptr<Run> run = gRuns.back();
    Run* const id = run.get();
    const bool posted = postNotification(
        "internalLoggingHook", [run = std::move(run)] { deliverNext(*run); }, id);
    if (!posted) {
        if (id->lines == 0) {
            gRuns.pop_back();
        }
        return false;
    }
    ++id->lines;
    id->bytes += bytes;
    gWaiting.push_back(std::move(line));
    gQueuedBytes += bytes;
    // The run that holds the new line stays; a run is far below the bound.
    while (gRuns.size() > 1 && (gWaiting.size() > kMaxQueuedLogLines || gQueuedBytes > kMaxQueuedLogBytes)) {
        dropOldestRun();
    }
    return true;
}

// Under gMutex.
void keepEarly(HeldLine line) {
    if (gEarlyLines.size() < kMaxEarlyLogLines) {
        gEarlyLines.push_back(std::move(line));
    } else {
        ++gDroppedEarlyLines;
    }
}

}  // namespace

void setHostLogCallback(OndrixLogOutputCallback callback) {
    gHostCallback.store(callback);
}

OndrixLogOutputCallback hostLogCallback() {
    return gHostCallback.load();
}

void internalLoggingHook(std::int32_t level, const char* tag, const char* message) {
    HeldLine line{level, tag != nullptr ? tag : "", message != nullptr ? message : ""};
    std::lock_guard<std::mutex> lock(gMutex);
    // While early lines wait for their replay, later lines wait behind them.
    if (!gEarlyLines.empty() || !postLine(line)) {
        keepEarly(std::move(line));
    }
}

void replayEarlyLogLines() {
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        std::vector<HeldLine> lines = std::move(gEarlyLines);
        gEarlyLines.clear();
        // Kept before the policy's level ceiling was known.
        ILogger* logger = processLogger();
        for (HeldLine& line : lines) {
            if (logger != nullptr && !logger->isLoggable(line.level)) {
                continue;
            }
            if (!gEarlyLines.empty() || !postLine(line)) {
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
        LOGW(kInterfaceTag, kEarlyDropFormat, dropped, kMaxEarlyLogLines);
    }
}

void deliverHeldLogLines() {
    std::vector<HeldLine> lines;
    std::uint64_t droppedWaiting = 0;
    std::size_t droppedEarly = 0;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (notificationExecutor() != nullptr) {
            return;  // the held lines are on their way there
        }
        // A task of a released executor still running does nothing now.
        for (const std::shared_ptr<Run>& run : gRuns) {
            run->dropped = true;
        }
        gRuns.clear();
        lines.reserve(gWaiting.size() + gEarlyLines.size());
        std::move(gWaiting.begin(), gWaiting.end(), std::back_inserter(lines));
        std::move(gEarlyLines.begin(), gEarlyLines.end(), std::back_inserter(lines));
        gWaiting.clear();
        gEarlyLines.clear();
        gQueuedBytes = 0;
        droppedWaiting = std::exchange(gDroppedLines, 0);
        droppedEarly = std::exchange(gDroppedEarlyLines, 0);
    }
    const OndrixLogOutputCallback callback = hostLogCallback();
    if (callback == nullptr) {
        return;
    }
    // Where the lines are missing: the oldest waiting ones went first, and
    // early lines beyond the bound were refused after the kept ones.
    if (droppedWaiting != 0) {
        callback(ILogger::kWarning, kInterfaceTag, dropNotice(droppedWaiting).c_str());
    }
    for (const HeldLine& line : lines) {
        callback(line.level, line.tag.c_str(), line.message.c_str());
    }
    if (droppedEarly != 0) {
        callback(ILogger::kWarning, kInterfaceTag,
                 warningLine(kEarlyDropFormat, droppedEarly, kMaxEarlyLogLines).c_str());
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

void requeueWaitingLogLines() {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const std::shared_ptr<Run>& run : gRuns) {
        run->dropped = true;
    }
    gRuns.clear();
    // Older than every early line: they go first.
    gEarlyLines.insert(gEarlyLines.begin(), std::make_move_iterator(gWaiting.begin()),
                       std::make_move_iterator(gWaiting.end()));
    gWaiting.clear();
    gQueuedBytes = 0;
}

std::size_t queuedLogLineCount() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gWaiting.size();
}

std::size_t queuedLogLineBytes() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gQueuedBytes;
}

}  // namespace OndrixApi
