#include "api/LoggingHook.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/ApiLayer.h"
#include "api/ApiResult.h"
#include "foundation/Logger.h"

namespace OndrixApi {

namespace {

struct EarlyLogLine {
    std::int32_t level;
    std::string tag;
    std::string message;
};

std::atomic<OndrixLogOutputCallback> gHostCallback{nullptr};

// Held while a line is posted or kept, so a replay and a new line never
// overtake each other.
std::mutex gEarlyMutex;
// Guarded by gEarlyMutex.
std::vector<EarlyLogLine> gEarlyLines;
// Guarded by gEarlyMutex: lines refused because the list was full.
std::size_t gDroppedEarlyLines = 0;

// Under gEarlyMutex.
bool postLine(std::int32_t level, std::string tag, std::string message) {
    return postNotification(
        "internalLoggingHook", [level, tag = std::move(tag), message = std::move(message)] {
            if (const OndrixLogOutputCallback callback = hostLogCallback(); callback != nullptr) {
                callback(level, tag.c_str(), message.c_str());
            }
        });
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
    std::lock_guard<std::mutex> lock(gEarlyMutex);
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
        std::lock_guard<std::mutex> lock(gEarlyMutex);
        std::vector<EarlyLogLine> lines = std::move(gEarlyLines);
        gEarlyLines.clear();
        for (EarlyLogLine& line : lines) {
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
    std::lock_guard<std::mutex> lock(gEarlyMutex);
    gEarlyLines.clear();
    gEarlyLines.shrink_to_fit();
    gDroppedEarlyLines = 0;
}

std::size_t earlyLogLineCount() {
    std::lock_guard<std::mutex> lock(gEarlyMutex);
    return gEarlyLines.size();
}

}  // namespace OndrixApi
