// Files and folders: the engine's own folders, opened by descriptor, folder
// listings and clean-up, whole-file reads and writes, and path-name helpers.
//
// Reentrant; any thread. Nothing here logs: failures are results. Symbolic
// links are never followed by the listings or by removeDirectoryTree: a
// link is neither a file nor a folder to them, and removal unlinks it.
//
// What the engine keeps (its database, recordings, captures, dumps and
// logs) is its user's alone: the folders these functions create get 0700
// and the files they open for writing 0600, whatever the process's umask.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"

namespace Utils {

// A folder the engine keeps its own files in, open by descriptor: what is
// made or written below it is reached relative to the descriptor, never
// through a symbolic link, so nothing planted or renamed in its place, in
// it or above it (by anyone who may write there) redirects the engine. Each
// folder opened must belong to this user and not be writable by every
// user. A plain value, move-only; closes its descriptor.
class OwnFolder {
public:
    OwnFolder() = default;
    ~OwnFolder();
    OwnFolder(OwnFolder&& other) noexcept;
    OwnFolder& operator=(OwnFolder&& other) noexcept;
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;

    // The folder `path` names: its parents are looked up as usual (and made,
    // 0700, with `create`), the folder itself is never a symbolic link and
    // is made when missing with `create`.
    static OwnFolder open(const std::string& path, bool create);
    // A folder a host configured (the data folder, the timeline root): its
    // path may pass through symbolic links, the last component included;
    // it is resolved once, here, and the folder it names is checked (its
    // owner as `owners` allows, never writable by every user) and used
    // through this descriptor from then on. Made with its parents when
    // missing with `create`. path() is then the folder's path without any
    // link.
    static OwnFolder openConfigured(const std::string& path, bool create, platform::FolderOwners owners);
    // `name` (one path component) inside this folder, the same way; when
    // this one is not open, its refusal (path and problem) is the child's.
    OwnFolder child(const std::string& name, bool create) const;

    // The same folder on a descriptor of its own (not open when this one is
    // not, or when no descriptor is left).
    OwnFolder duplicate() const;

    bool ok() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    // The folder's path; on failure the path of the one refused.
    const std::string& path() const { return path_; }
    // Why it could not be opened, to follow its path in a line: "is a
    // symbolic link", "is not a folder", "does not exist", "cannot be made
    // (reason)", "belongs to another user (uid N)", "belongs to another
    // user (uid N) and no group of this user may write it (group G, mode
    // NNNN)", "may be written by every user (mode NNNN)", "was replaced
    // while it was being opened". Empty when open.
    std::string problem() const;
    platform::OwnFolderProblem problemKind() const { return check_.problem; }

    // The file `name` (one component) in this folder, opened as openFile
    // opens it for writing ("w", "a", with "+" or "b"): 0600, never through
    // a symbolic link. Null, with errno, on failure.
    std::FILE* openFile(const std::string& name, const char* mode) const;

private:
    bool prepare(const std::string& path, bool create);

    int fd_ = -1;
    std::string path_;
    platform::OwnFolderCheck check_;
};

// The working folder a configured path names, made and opened as a
// configured OwnFolder (OwnFolder::openConfigured, owned by the user or
// root: no other folder is ever used in its place); `path` (in and out)
// holds the folder's path as configured, the folder's path() the one it
// resolved to. A path starting with '$' names an
// environment variable: when it is set and not empty, the path becomes its
// value followed by `subPath` (null: none); otherwise the path is used as
// written. A path given without '$' does not get `subPath` appended. An
// empty path is refused as missing.
OwnFolder ensureDirectory(std::string& path, const char* subPath,
                          platform::FolderOwners owners = platform::FolderOwners::kThisUserOrRoot);

// Creates the folder and every missing parent ('\' counts as '/'), each
// with exactly `permissions`; folders that exist are left as they are. True
// when it exists afterwards as a folder or other entry.
bool makeDirectories(const std::string& path, unsigned permissions = 0700);

// The first of TMP, TEMP, TMPDIR, USERPROFILE that is set and not empty,
// else "/tmp"; trailing '/' and '\' removed ("/" when nothing else is left).
std::string tempDirectory();

// Names (without the folder) of the folder's regular files, in listing
// order. With `extensions` (a null-terminated list of texts without the '.'),
// only names whose extension (the text after the last '.', empty without
// one) equals an entry exactly. Empty when the folder cannot be opened.
std::vector<std::string> listFiles(const std::string& folder, const char* const* extensions);

// Names of the folder's sub-folders in listing order, "." and ".." included.
std::vector<std::string> listDirectories(const std::string& folder);

// True when the folder cannot be opened or holds no regular file
// (sub-folders do not count).
bool directoryHasNoFiles(const std::string& folder);

// Deletes the folder and everything in it. Returns the files deleted plus
// one for each folder walked, the top one included: at least 1, also for a
// missing folder. Single failures are skipped (a folder that keeps entries
// stays). A symbolic link inside the tree is unlinked, its target untouched;
// a `folder` that is itself a symbolic link is left alone.
int removeDirectoryTree(const std::string& folder);

// The whole regular file up to its first NUL byte; empty when it cannot be
// opened or read, or is larger than `maxBytes` (4 GiB unless given), which
// `tooLarge` (when given) tells apart, found before a byte is read. The file
// is read in pieces that stop at the NUL: a file whose text ends early (a
// sparse file's hole reads as zeros) costs only that text.
inline constexpr std::uint64_t kMaxTextFileBytes = 0xFFFFFFFFu;
std::string readFileToString(const std::string& fileName, std::uint64_t maxBytes = kMaxTextFileBytes,
                             bool* tooLarge = nullptr);

// Creates or truncates the file (0600) and writes `text` unchanged. False
// when the file cannot be opened or the text cannot be written completely.
bool writeTextFile(const std::string& fileName, const std::string& text);

// fopen with `mode`, close-on-exec; null on failure. A mode that writes
// ("w", "a", with "+" or "b" as fopen takes them) leaves the file with the
// bits 0600, created or not, and never writes through a symbolic link at
// `fileName` itself.
std::FILE* openFile(const std::string& fileName, const char* mode);
// Closes `file` unless it is null.
void closeFile(std::FILE* file);

// Deletes one file / one empty folder: 0 on success, -1 on failure.
int removeFile(const std::string& path);
int removeDirectory(const std::string& path);

// True when `text` may stand as one component of a path built from outside
// input: not empty, not "." or "..", and without '/', '\' or NUL.
bool isSafePathComponent(std::string_view text);

// The text after the last '/' or '\' (the whole path without one).
std::string fileName(const std::string& path);

// fileName without its last extension: the text before the last '.' that is
// not the name's first character ("rec/2024.06.01.wav" -> "2024.06.01",
// ".profile" -> ".profile").
std::string fileStem(const std::string& path);

// The name of the folder holding the last path segment ("a/b/c.wav" -> "b");
// empty without a separator or with fewer than two non-empty segments.
std::string parentDirectoryName(const std::string& path);

}  // namespace Utils
