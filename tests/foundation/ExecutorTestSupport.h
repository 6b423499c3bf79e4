// Helpers for tests of executors and the logger: a log capture, a gate that
// holds a worker, and a bounded wait for a condition.
#pragma once

#include <gtest/gtest.h>
#include <regex.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ConsoleLogger.h"
#include "foundation/Logger.h"
#include "support/WaitLimits.h"

namespace testsupport {

// True when the whole of `text` matches the POSIX extended regular
// expression `pattern`; fills `groups` with the parenthesised matches.
inline bool fullMatch(const std::string& text, const std::string& pattern, std::vector<std::string>* groups = nullptr) {
    regex_t compiled;
    if (regcomp(&compiled, ("^" + pattern + "$").c_str(), REG_EXTENDED) != 0) {
        ADD_FAILURE() << "bad pattern " << pattern;
        return false;
    }
    regmatch_t found[10];
    const bool matched = regexec(&compiled, text.c_str(), 10, found, 0) == 0;
    if (matched && groups != nullptr) {
        groups->clear();
        for (std::size_t k = 1; k <= compiled.re_nsub && k < 10; ++k) {
            groups->push_back(found[k].rm_so < 0
                                  ? std::string()
                                  : text.substr(static_cast<std::size_t>(found[k].rm_so),
                                                static_cast<std::size_t>(found[k].rm_eo - found[k].rm_so)));
        }
    }
    regfree(&compiled);
    return matched;
}

// `text` with the characters special to fullMatch escaped.
inline std::string escapeRegex(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string(".[]()*+?{}|^$\\").find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Polls `condition` every 5 ms until it holds or `timeout` passes.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kHangLimit) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Holds the threads that pass() until open() (or the hang limit, so that a
// failed test does not hang); tells when one has arrived.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        condition_.notify_all();
        condition_.wait_for(lock, kHangLimit, [this] { return open_; });
    }

    bool waitArrived(int count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, kHangLimit, [&] { return arrived_ >= count; });
    }

    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        condition_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    int arrived_ = 0;
    bool open_ = false;
};

// Publishes a ConsoleLogger at debug level whose output override records
// every line; restores the previous process logger on destruction. Declare
// it before any executor of the test, so it outlives their threads.
class LogCapture {
public:
    struct Line {
        std::int32_t level;
        std::string tag;
        std::string text;     // the whole line, prefix included
        std::string message;  // the part after the prefix
    };

    LogCapture() : logger_("ondrix-test") {
        logger_.setLevel(ILogger::kDebug);
        logger_.setOutputOverride([this](std::int32_t level, const char* tag, const char* line) {
            std::string text(line);
            const std::size_t bracket = text.find("] ");
            const std::size_t colon = text.find(": ", bracket == std::string::npos ? 0 : bracket);
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(
                Line{level, tag, text, colon == std::string::npos ? std::string() : text.substr(colon + 2)});
        });
        previous_ = processLogger();
        setProcessLogger(&logger_);
    }

    ~LogCapture() { setProcessLogger(previous_); }

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // Messages at `level` whose text contains `part`.
    std::vector<std::string> find(std::int32_t level, const std::string& part) const {
        std::vector<std::string> found;
        for (const Line& line : lines()) {
            if (line.level == level && line.message.find(part) != std::string::npos) {
                found.push_back(line.message);
            }
        }
        return found;
    }

    bool waitFor(std::int32_t level, const std::string& part, std::chrono::milliseconds timeout = kHangLimit) const {
        return waitUntil([&] { return !find(level, part).empty(); }, timeout);
    }

    ConsoleLogger& logger() { return logger_; }

private:
    ConsoleLogger logger_;
    ILogger* previous_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace testsupport
