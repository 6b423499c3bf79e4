// The library's log lines of one operation, kept so that ocstool's own line
// can say why the operation failed.
//
// While a LibraryLines exists, the library hands its log lines to ocstool
// instead of writing them: each is written to standard error as the library
// would write it, and its error lines are kept. No engine runs in ocstool,
// so the library holds the lines until collect() asks for them (through
// ondrixShutdown, which delivers them on the calling thread). One at a time,
// on the main thread.
#pragma once

#include <string>
#include <vector>

namespace ocstool {

class LibraryLines {
public:
    LibraryLines();
    // Lines logged after it go to standard error again.
    ~LibraryLines();
    LibraryLines(const LibraryLines&) = delete;
    LibraryLines& operator=(const LibraryLines&) = delete;

    // The error lines logged so far under `tag`, each as the library wrote
    // it; the lines are written to standard error first.
    std::vector<std::string> collectErrors(const std::string& tag);
};

// The text between the first "[" after `marker` and the last "]" of `line`:
// the reason a library line gives in brackets; empty when it has none.
std::string bracketedReason(const std::string& line, const std::string& marker);

}  // namespace ocstool
