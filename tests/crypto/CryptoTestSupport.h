// Helpers for the crypto tests: file contents, running the outside reference
// tools (openssl, python3) and hex conversion.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/FileContents.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"

namespace cryptotest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Hex digits to bytes; separators (':', spaces, line breaks) are skipped.
inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    int high = -1;
    for (const char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            continue;
        }
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::string toHex(const std::uint8_t* data, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}
inline std::string toHex(const Bytes& bytes) {
    return toHex(bytes.data(), bytes.size());
}

using testsupport::writeFile;
inline void writeFile(const std::string& path, const Bytes& bytes) {
    writeFile(path, bytes.data(), bytes.size());
}

using testsupport::readFile;

inline Bytes readBytes(const std::string& path) {
    return bytesOf(readFile(path));
}

using CommandResult = testsupport::ShellResult;

// Runs `command` through the shell, standard error discarded, with no
// standard input. Every argument the tests pass is a fixed text, a hex text
// or a temp path without quotes.
inline CommandResult runCommand(const std::string& command) {
    return testsupport::runShell(command + " 2>/dev/null </dev/null");
}

// Runs `command`, failing the current test when it exits non-zero.
inline std::string mustRun(const std::string& command) {
    const CommandResult result = runCommand(command);
    EXPECT_EQ(result.exitCode, 0) << command;
    return result.output;
}

}  // namespace cryptotest
