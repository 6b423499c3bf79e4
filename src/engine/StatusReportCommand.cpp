#include "engine/StatusReportCommand.h"

#include <vector>

#include "foundation/CommandRunner.h"
#include "foundation/Environment.h"
#include "foundation/StringUtils.h"

namespace {

// Single quotes keep every character literally; a quote inside closes the
// quoted run, adds an escaped quote and opens a new run.
std::string quoteArgument(const std::string& argument) {
    std::string quoted(1, '\'');
    quoted += Utils::replaceAll(argument, "'", "'\\''");
    quoted += '\'';
    return quoted;
}

}  // namespace

std::string buildStatusReportCommand(const std::string& runCmd, const std::string& fileName) {
    const std::string expanded = Utils::expandEnvironmentVariables(runCmd.c_str());
    std::vector<std::string> argv;
    if (!Utils::splitCommandLine(expanded, argv)) {
        return expanded;
    }
    std::string commandLine;
    for (const std::string& argument : argv) {
        if (!commandLine.empty()) {
            commandLine += ' ';
        }
        commandLine += quoteArgument(Utils::replaceAll(argument, "${fn}", fileName));
    }
    return commandLine;
}
