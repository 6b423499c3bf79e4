// A temporary folder for a benchmark program's files, made on first use and
// removed at exit (the system's temporary folder itself when it cannot be
// made).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

// `name` names the folder ("ondrix-<name>-XXXXXX") on the first call; a
// program has one folder.
inline const std::string& folder(const char* name) {
    static const struct Folder {
        explicit Folder(const char* name) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / ("ondrix-" + std::string(name) + "-XXXXXX")).string();
            path = mkdtemp(pattern.data()) != nullptr ? pattern : std::filesystem::temp_directory_path().string();
        }
        ~Folder() {
            std::error_code ignored;
            if (path.find("/ondrix-") != std::string::npos) {
                std::filesystem::remove_all(path, ignored);
            }
        }
        std::string path;
    } kFolder(name);
    return kFolder.path;
}

}  // namespace bench
