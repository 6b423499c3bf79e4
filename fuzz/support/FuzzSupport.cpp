/*
 * Backs fuzz targets with a process-wide logger, a failure exit and a cursor over the input bytes.
 * setUp publishes the logger and empties its kept lines, so it runs before a target logs or reads
 * loggedLines. The reader's pieces all advance one shared offset, so the order of calls decides
 * which bytes each value gets.
 */
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "foundation/Logger.h"

namespace fuzz {

namespace {

// Formats each line as the console logger would (its 4096-byte line) and
// keeps it only when asked to.
class FormattingLogger final : public ILogger {
public:
    FormattingLogger() { setLevel(kDebug); }

    void d(const char* /*tag*/, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        write(format, args);
        va_end(args);
    }
    void i(const char* /*tag*/, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        write(format, args);
        va_end(args);
    }
    void w(const char* /*tag*/, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        write(format, args);
        va_end(args);
    }
    void e(const char* /*tag*/, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        write(format, args);
        va_end(args);
    }
    void f(const char* /*tag*/, const char* format, ...) override {
        va_list args;
        va_start(args, format);
        write(format, args);
        va_end(args);
    }

    bool keep = false;
    std::vector<std::string> lines;

private:
    void write(const char* format, va_list args) {
        char line[4096];
        // Runs even when the line is dropped, so a format that mismatches its arguments still gets
        // exercised. Text past 4095 characters is cut.
        std::vsnprintf(line, sizeof(line), format, args);
        if (keep) {
            lines.emplace_back(line);
        }
    }
};

FormattingLogger& logger() {
    static FormattingLogger instance;
    return instance;
}

}  // namespace

void fail(const char* file, int line, const char* condition, const char* what) {
    std::fprintf(stderr, "%s:%d: fuzz invariant failed: %s (%s)\n", file, line, what, condition);
    std::fflush(stderr);
    std::abort();
}

void setUp() {
    static const bool published = [] {
        setProcessLogger(&logger());
        return true;
    }();
    (void)published;
    // Only the lines go; keep stays set for later inputs.
    logger().lines.clear();
}

void keepLogLines() {
    logger().keep = true;
}

const std::vector<std::string>& loggedLines() {
    return logger().lines;
}

std::uint8_t InputReader::byte() {
    return offset_ < size_ ? data_[offset_++] : 0;
}

std::uint16_t InputReader::u16() {
    // Read in its own statement because the operands of | have no fixed evaluation order. Bytes
    // 0x12, 0x34 give 0x1234; a lone 0x12 gives 0x1200.
    const std::uint8_t high = byte();
    return static_cast<std::uint16_t>((high << 8) | byte());
}

std::vector<std::uint8_t> InputReader::bytes(std::size_t count) {
    // The clamp keeps offset_ at or below size_, so remaining() cannot wrap around.
    const std::size_t n = std::min(count, remaining());
    std::vector<std::uint8_t> piece(data_ + offset_, data_ + offset_ + n);
    offset_ += n;
    return piece;
}

std::vector<std::uint8_t> InputReader::rest() {
    return bytes(remaining());
}

std::string_view InputReader::restAsText() {
    // Views the input itself without copying, so it must not outlive that buffer.
    const std::string_view text(reinterpret_cast<const char*>(data_) + offset_, remaining());
    offset_ = size_;
    return text;
}

}  // namespace fuzz
