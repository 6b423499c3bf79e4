// Reading the files that ocstool's operations take as arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ocstool {

// The whole file read in byte mode, up to its first zero byte. Empty when the
// file cannot be opened, its size cannot be determined or it cannot be read
// in full.
std::string readTextFile(const char* path);

enum class FileReadResult {
    kOk,
    // The file does not exist or cannot be opened.
    kCannotOpen,
    // Its size cannot be determined or it cannot be read in full.
    kCannotRead,
};

// The whole file in `bytes` (emptied first).
FileReadResult readBinaryFile(const char* path, std::vector<std::uint8_t>& bytes);

}  // namespace ocstool
