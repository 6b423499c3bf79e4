// ocstool's own output: whole lines on standard output, each flushed as soon
// as it is written, so output interleaves correctly with the library's log
// lines (which go to standard error) and survives an abrupt exit.
#pragma once

#include <string_view>

namespace ocstool {

class Console {
public:
    explicit Console(bool quiet) : quiet_(quiet) {}

    // A line that "--quiet" suppresses: progress, results and most errors.
    void say(std::string_view line) const;
    // A line printed in every case: usage, data the operation exists to
    // print, and the errors that tell how the command line was wrong.
    static void always(std::string_view line);
    // A warning on standard error, printed in every case: it tells why the
    // operation may act otherwise than asked, and never mixes with the data
    // printed on standard output.
    static void warn(std::string_view line);
    // `text` as it is, followed by a line end unless it ends with one.
    static void alwaysText(std::string_view text);

    // The usage text (always printed).
    static void printUsage();
    // The banner: tool and engine version, build time and revision (quiet
    // suppresses it).
    void printBanner() const;

private:
    const bool quiet_;
};

}  // namespace ocstool
