/*
 * Sorts the arguments into options and positionals in one pass: exact words first, then prefixes,
 * then the limit on positionals. An unknown word counts as positional, even with leading dashes.
 * On kUsage the structure keeps what was stored before the scan stopped.
 */
#include "CommandLine.h"

#include <string_view>

namespace ocstool {
namespace {

constexpr std::string_view kPasswordOption = "--pass:";
constexpr std::string_view kTagsOption = "--tags:";

}  // namespace

ParseOutcome parseCommandLine(int argc, const char* const* argv, CommandLine& commandLine) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i] != nullptr ? argv[i] : "";
        if (argument == "--help") {
            return ParseOutcome::kUsage;
        }
        if (argument == "--quiet") {
            commandLine.quiet = true;
        } else if (argument.starts_with(kPasswordOption)) {
            // A bare "--pass:" stores an empty password, which passwordOrNull() returns as "" and
            // not as null.
            commandLine.password = std::string(argument.substr(kPasswordOption.size()));
        } else if (argument.starts_with(kTagsOption)) {
            commandLine.tags = std::string(argument.substr(kTagsOption.size()));
        } else if (commandLine.positional.size() == kMaxPositionalArguments) {
            return ParseOutcome::kUsage;
        } else {
            commandLine.positional.emplace_back(argument);
        }
    }
    return ParseOutcome::kOk;
}

}  // namespace ocstool
