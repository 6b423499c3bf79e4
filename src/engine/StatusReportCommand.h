// The command run after each status report is written.
#pragma once

#include <string>

// The command line to hand to Utils::runCommand for the policy's `runCmd`:
// environment references ("$@{NAME}") expanded, the text split into arguments
// as Utils::splitCommandLine does, "${fn}" replaced by `fileName` inside each
// argument, and every argument quoted so that runCommand reads back exactly
// these arguments. The file name therefore stays one argument whatever it
// holds, and no character (';', '|', '$', quotes) has any meaning beyond the
// split. A text that does not split is returned as expanded, for runCommand
// to refuse and log.
std::string buildStatusReportCommand(const std::string& runCmd, const std::string& fileName);
