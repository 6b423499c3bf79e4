// Whole-file reads and writes for tests: what a file holds, byte for byte.
#pragma once

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace testsupport {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or replaces the file with `count` bytes at `data`.
inline void writeFile(const std::string& path, const void* data, std::size_t count) {
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(count));
}
inline void writeFile(const std::string& path, std::string_view text) {
    writeFile(path, text.data(), text.size());
}

}  // namespace testsupport
