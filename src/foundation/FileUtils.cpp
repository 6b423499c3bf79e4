#include "foundation/FileUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/Logger.h"
#include "platform/Files.h"

namespace Utils {

namespace {

constexpr const char* kTag = "Utils";
constexpr std::size_t kMaxFileBytes = UINT32_MAX;

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Trailing separators are removed, never the first character.
std::string withoutTrailingSeparators(const std::string& path) {
    std::string out = path;
    while (out.size() > 1 && isSeparator(out.back())) {
        out.pop_back();
    }
    return out;
}

std::vector<platform::DirectoryEntry> entriesOf(const std::string& folder) {
    std::vector<platform::DirectoryEntry> entries;
    platform::listDirectory(withoutTrailingSeparators(folder).c_str(), entries);
    return entries;
}

std::string extensionOf(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

bool hasListedExtension(const std::string& name, const char* const* extensions) {
    const std::string extension = extensionOf(name);
    for (const char* const* e = extensions; *e != nullptr; ++e) {
        if (extension == *e) {
            return true;
        }
    }
    return false;
}

}  // namespace

void ensureDirectory(std::string& path, const char* subPath) {
    const std::string sub = subPath != nullptr ? subPath : "";
    if (!path.empty()) {
        if (path[0] == '$') {
            // An empty value counts as unset: it would turn the sub-path into
            // a folder at the root of the file system.
            const char* value = std::getenv(path.c_str() + 1);
            if (value != nullptr && value[0] != '\0') {
                path = std::string(value) + sub;
            }
        }
        makeDirectories(path);
        const platform::EntryKind kind = platform::pathKind(path.c_str());
        if (kind == platform::EntryKind::kMissing) {
            LOGE(kTag, "directory '%s' does not exist", path.c_str());
            path.clear();
        } else if (kind != platform::EntryKind::kDirectory) {
            LOGF(kTag, "directory '%s' is not a directory", path.c_str());
            path.clear();
        }
    }
    if (path.empty()) {
        path = tempDirectory() + sub;
        makeDirectories(path);
    }
}

bool makeDirectories(const std::string& path, unsigned permissions) {
    std::string p = path;
    for (char& c : p) {
        if (c == '\\') {
            c = '/';
        }
    }
    for (std::size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        const std::string prefix = p.substr(0, slash);
        if (platform::makeDirectory(prefix.c_str(), permissions) == platform::MakeDirectoryResult::kFailed) {
            return false;
        }
    }
    return platform::makeDirectory(p.c_str(), permissions) != platform::MakeDirectoryResult::kFailed;
}

std::string tempDirectory() {
    std::string dir = "/tmp";
    for (const char* name : {"TMP", "TEMP", "TMPDIR", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            dir = value;
            break;
        }
    }
    while (!dir.empty() && isSeparator(dir.back())) {
        dir.pop_back();
    }
    return dir.empty() ? "/" : dir;
}

std::vector<std::string> listFiles(const std::string& folder, const char* const* extensions) {
    std::vector<std::string> names;
    for (platform::DirectoryEntry& e : entriesOf(folder)) {
        if (e.kind == platform::EntryKind::kRegularFile &&
            (extensions == nullptr || hasListedExtension(e.name, extensions))) {
            names.push_back(std::move(e.name));
        }
    }
    return names;
}

std::vector<std::string> listDirectories(const std::string& folder) {
    std::vector<std::string> names;
    for (platform::DirectoryEntry& e : entriesOf(folder)) {
        if (e.kind == platform::EntryKind::kDirectory) {
            names.push_back(std::move(e.name));
        }
    }
    return names;
}

bool directoryHasNoFiles(const std::string& folder) {
    for (const platform::DirectoryEntry& e : entriesOf(folder)) {
        if (e.kind == platform::EntryKind::kRegularFile) {
            return false;
        }
    }
    return true;
}

int removeDirectoryTree(const std::string& folder) {
    const platform::RemovalCount count = platform::removeTree(withoutTrailingSeparators(folder).c_str());
    return static_cast<int>(count.files + count.subfolders + 1);
}

std::string readFileToString(const std::string& fileName) {
    std::string content;
    if (!platform::readWholeFile(fileName.c_str(), content, kMaxFileBytes)) {
        return {};
    }
    const std::size_t nul = content.find('\0');
    if (nul != std::string::npos) {
        content.resize(nul);
    }
    return content;
}

bool writeTextFile(const std::string& fileName, const std::string& text) {
    std::FILE* file = openFile(fileName, "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

std::FILE* openFile(const std::string& fileName, const char* mode) {
    if (mode == nullptr || mode[0] == '\0') {
        return nullptr;
    }
    if (mode[0] != 'w' && mode[0] != 'a') {
        const std::string withCloseOnExec = std::string(mode) + "e";
        return std::fopen(fileName.c_str(), withCloseOnExec.c_str());
    }
    const bool update = std::strchr(mode, '+') != nullptr;
    const int flags = (update ? O_RDWR : O_WRONLY) | (mode[0] == 'w' ? O_TRUNC : O_APPEND) |
                      (std::strchr(mode, 'x') != nullptr ? O_EXCL : 0);
    const int fd = platform::openPrivateFile(fileName.c_str(), flags);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) {
        ::close(fd);
    }
    return file;
}

void closeFile(std::FILE* file) {
    if (file != nullptr) {
        std::fclose(file);
    }
}

int removeFile(const std::string& path) {
    return platform::removeFile(path.c_str());
}

int removeDirectory(const std::string& path) {
    return platform::removeDirectory(path.c_str());
}

std::string fileName(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string fileStem(const std::string& path) {
    std::string name = fileName(path);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return name;
}

std::string parentDirectoryName(const std::string& path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            pieces.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    if (path.find_first_of("/\\") == std::string::npos || pieces.size() < 2) {
        return {};
    }
    return pieces[pieces.size() - 2];
}

bool isSafePathComponent(std::string_view text) {
    if (text.empty() || text == "." || text == "..") {
        return false;
    }
    return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace Utils
