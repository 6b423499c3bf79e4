// python3 as a reference implementation: tests compare our results with what
// a short script prints for the same input.
#pragma once

#include <fstream>
#include <string>

#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"

namespace testsupport {

// Runs a python3 script with one argument, the path of a file holding `input`,
// and returns everything it printed. Empty when python3 cannot be run.
inline std::string runPython(const std::string& script, const std::string& input) {
    ScopedTempDir folder;
    if (!folder.ok()) {
        return {};
    }
    const std::string scriptPath = folder.file("oracle.py");
    const std::string inputPath = folder.file("input.bin");
    std::ofstream(scriptPath) << script;
    std::ofstream(inputPath, std::ios::binary) << input;
    return runShell("python3 " + shellQuote(scriptPath) + " " + shellQuote(inputPath)).output;
}

}  // namespace testsupport
