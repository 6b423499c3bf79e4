// What every fuzz target shares: the invariant check, a reader that splits
// one fuzz input into selectors, numbers and pieces, and the process set-up.
//
// A target is one LLVMFuzzerTestOneInput per parser family. It runs the
// parser on the input, then checks what the parser promises (lengths inside
// the input, output within its capacity, round trips) with FUZZ_CHECK, beyond
// what the sanitizers see. Targets run on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Reports the failed invariant on standard error and aborts, so that
// libFuzzer (or the replay driver's sanitizer run) stops on the input.
[[noreturn]] void fail(const char* file, int line, const char* condition, const char* what);

#define FUZZ_CHECK(condition, what)                               \
    do {                                                          \
        if (!(condition)) {                                       \
            ::fuzz::fail(__FILE__, __LINE__, #condition, (what)); \
        }                                                         \
    } while (false)

// Called at the start of every input. Once per process it publishes a
// process logger that formats every line, so each line's arguments are read
// as the console logger reads them; it forgets the lines kept for the
// previous input.
void setUp();

// From now on the logger keeps the lines it formats (for targets that check
// what reaches a log); otherwise it drops them.
void keepLogLines();
// The lines kept since this input began.
const std::vector<std::string>& loggedLines();

// Reads an input front to back. Past the end every number reads as 0 and
// every piece is empty, so a short input is still a valid one.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte();
    // Big-endian.
    std::uint16_t u16();
    // The next `count` bytes, fewer at the end of the input.
    std::vector<std::uint8_t> bytes(std::size_t count);
    // Everything not read yet.
    std::vector<std::uint8_t> rest();
    std::string_view restAsText();

    std::size_t remaining() const { return size_ - offset_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace fuzz
