/*
 * Routes the library's log lines through a callback that echoes each one to standard error and
 * keeps the errors in one static list. The constructor empties the list before it installs the
 * callback, and collectErrors makes ondrixShutdown deliver what is held before it filters the list
 * by tag. The list belongs to the process, not to the object, so a second LibraryLines would clear
 * what the first had kept.
 */
#include "LibraryLines.h"

#include <cstdio>
#include <utility>

#include "ondrix/ondrix.h"

namespace ocstool {
namespace {

constexpr std::int32_t kLevelError = 1;

struct Line {
    std::int32_t level;
    std::string tag;
    std::string text;
};

// Filled on the thread that delivers the lines: the caller of
// ondrixShutdown (collectErrors) or of the library's tear-down.
std::vector<Line>& keptLines() {
    static std::vector<Line> lines;
    return lines;
}

void onLibraryLine(std::int32_t level, const char* tag, const char* message) {
    const std::string text = message != nullptr ? message : "";
    std::fputs(text.c_str(), stderr);
    if (text.empty() || text.back() != '\n') {
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
    // Lower numbers are more severe, so level 0 is kept as well.
    if (level <= kLevelError) {
        keptLines().push_back({level, tag != nullptr ? tag : "", text});
    }
}

}  // namespace

LibraryLines::LibraryLines() {
    keptLines().clear();
    ondrixSetLoggingOutputOverride(onLibraryLine);
}

LibraryLines::~LibraryLines() {
    // Whatever is still held is delivered before the callback goes.
    ondrixShutdown();
    ondrixSetLoggingOutputOverride(nullptr);
    keptLines().clear();
}

std::vector<std::string> LibraryLines::collectErrors(const std::string& tag) {
    ondrixShutdown();
    std::vector<std::string> errors;
    for (const Line& line : keptLines()) {
        if (line.tag == tag) {
            errors.push_back(line.text);
        }
    }
    return errors;
}

std::string bracketedReason(const std::string& line, const std::string& marker) {
    // With marker "X", the line "X [a [b] c]" gives "a [b] c": nested brackets stay whole.
    const std::size_t at = line.find(marker);
    const std::size_t open = at == std::string::npos ? std::string::npos : line.find('[', at + marker.size());
    const std::size_t close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close <= open) {
        return {};
    }
    return line.substr(open + 1, close - open - 1);
}

}  // namespace ocstool
