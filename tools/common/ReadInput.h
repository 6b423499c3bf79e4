// Whole-input reading for the developer tools: a file, or "-" for standard
// input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace toolinput {

// Appends every byte of `path` ("-" reads standard input) to `out`; false
// when the file cannot be opened or a read fails.
inline bool readAll(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        out->insert(out->end(), chunk, chunk + n);
    }
    const bool ok = !std::ferror(f);
    if (f != stdin) {
        std::fclose(f);
    }
    return ok;
}

}  // namespace toolinput
