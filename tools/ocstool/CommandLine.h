// ocstool's command line: positional arguments (file name, operation, id and
// up to three more) with the options anywhere among them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ocstool {

struct CommandLine {
    // "--pass:<hex>": the store password; absent means none.
    std::optional<std::string> password;
    // "--tags:<tags>": tags for add, addp12, import and tagset.
    std::optional<std::string> tags;
    bool quiet = false;

    // In order: file name, operation, id, then the operation's a1, a2, a3.
    std::vector<std::string> positional;

    // Positional argument `index`, or null when it was not given.
    const char* at(std::size_t index) const { return index < positional.size() ? positional[index].c_str() : nullptr; }
    const char* fileName() const { return at(0); }
    const char* operation() const { return at(1); }
    const char* id() const { return at(2); }
    const char* a1() const { return at(3); }
    const char* a2() const { return at(4); }
    const char* a3() const { return at(5); }
    const char* passwordOrNull() const { return password ? password->c_str() : nullptr; }
    const char* tagsOrNull() const { return tags ? tags->c_str() : nullptr; }
};

inline constexpr std::size_t kMaxPositionalArguments = 6;

enum class ParseOutcome {
    kOk,
    // "--help", or more than kMaxPositionalArguments positional arguments:
    // the caller prints the usage text.
    kUsage,
};

// Scans argv[1..argc-1]. "--quiet" and "--help" match whole arguments;
// "--pass:" and "--tags:" are prefixes whose rest is the value, a later
// occurrence replacing an earlier one. "--help" ends the scan at once.
ParseOutcome parseCommandLine(int argc, const char* const* argv, CommandLine& commandLine);

}  // namespace ocstool
