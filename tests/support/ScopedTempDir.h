// A fresh folder under the test temporary folder, removed with its contents
// when the object goes. Tests build file paths in it with file().
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testsupport {

class ScopedTempDir {
public:
    // `parent` ends with '/'; by default the test temporary folder.
    explicit ScopedTempDir(const std::string& parent = ::testing::TempDir()) {
        std::string pattern = parent + "ondrix-test-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScopedTempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    // False when the folder could not be made; path() is then empty.
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

}  // namespace testsupport
