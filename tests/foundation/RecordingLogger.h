// A process logger for tests that records every line (level, tag, message)
// and can be searched; publishing it restores the previous logger afterwards.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Logger.h"

namespace testsupport {

class RecordingLogger : public ILogger {
public:
    struct Line {
        std::int32_t level;
        std::string tag;
        std::string message;
    };

    // Publishes itself as the process logger until destroyed.
    RecordingLogger() : previous_(processLogger()) {
        setLevel(kDebug);
        setProcessLogger(this);
    }
    ~RecordingLogger() override { setProcessLogger(previous_); }

    void d(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record(kDebug, tag, format, args);
        va_end(args);
    }
    void i(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record(kInfo, tag, format, args);
        va_end(args);
    }
    void w(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record(kWarning, tag, format, args);
        va_end(args);
    }
    void e(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record(kError, tag, format, args);
        va_end(args);
    }
    void f(const char* tag, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        record(kFatal, tag, format, args);
        va_end(args);
    }

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(linesMutex_);
        return lines_;
    }

    // True when a line of `level` and `tag` has exactly `message`.
    bool has(std::int32_t level, const std::string& tag, const std::string& message) const {
        for (const Line& l : lines()) {
            if (l.level == level && l.tag == tag && l.message == message) {
                return true;
            }
        }
        return false;
    }

    // True when some line's message contains `text`.
    bool mentions(const std::string& text) const {
        for (const Line& l : lines()) {
            if (l.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // The number of lines whose message contains `text`.
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (const Line& l : lines()) {
            n += l.message.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }

private:
    // A message as long as the process logger's longest line.
    void record(std::int32_t level, const char* tag, const char* format, va_list args) {
        constexpr std::size_t kLongest = 32767;
        char buffer[2048];
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
        std::string message;
        if (length >= static_cast<int>(sizeof(buffer))) {
            message.resize(std::min(static_cast<std::size_t>(length), kLongest));
            std::vsnprintf(message.data(), message.size() + 1, format, again);
        } else {
            message = length > 0 ? buffer : "";
        }
        va_end(again);
        std::lock_guard<std::mutex> lock(linesMutex_);
        lines_.push_back(Line{level, tag != nullptr ? tag : "", std::move(message)});
    }

    ILogger* previous_;
    mutable std::mutex linesMutex_;
    std::vector<Line> lines_;
};

}  // namespace testsupport
