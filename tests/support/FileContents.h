// Whole-file reads and writes for tests: what a file holds, byte for byte,
// and what a folder holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// Creates or replaces the file with `size` bytes that take almost no disk:
// `head` at its start, `tail` at its end, and a hole between them, which
// reads as zeros. False when it cannot be made.
inline bool writeSparseFile(const std::string& path, std::string_view head, std::uint64_t size,
                            std::string_view tail = {}) {
    writeFile(path, head);
    std::error_code error;
    std::filesystem::resize_file(path, size, error);
    if (error) {
        return false;
    }
    if (!tail.empty()) {
        std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(size - tail.size()));
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        return static_cast<bool>(out);
    }
    return true;
}

// The names in `folder`, sorted; empty when it cannot be listed.
inline std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace testsupport
