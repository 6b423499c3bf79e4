// Files and folders: creation, listing, removal and whole-file reads.
// Symbolic links are never followed by listing or removal: a link is an entry
// of its own kind, and removing a tree unlinks it without touching its target.
// Reentrant, no logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class EntryKind { kMissing, kDirectory, kRegularFile, kOther };

// The kind of what `path` names, following symbolic links (kMissing when it
// cannot be examined).
EntryKind pathKind(const char* path) noexcept;

// Opens a regular file for reading (close-on-exec) and returns its
// descriptor, which the caller closes. -1 for anything else (folders,
// devices, FIFOs: never blocks waiting for a FIFO's writer) or when it cannot
// be opened, with errno telling why (EISDIR for a folder, EINVAL for any
// other kind that is not a regular file). The descriptor reads blocking.
int openRegularFileForReading(const char* path) noexcept;

// Reads up to `count` bytes at `offset` without moving the descriptor's
// position, retrying short and interrupted reads. The bytes read: fewer than
// `count` only at the end of the file or on an error.
std::size_t readAt(int fd, void* out, std::size_t count, std::uint64_t offset) noexcept;

// The path of the file `path` names, its symbolic links followed: while the
// last component is a link, the link's target takes its place (a relative
// target read from the link's folder); the folders above it are left to the
// system. `path` itself when it is no link or names nothing; the final path
// of a link to a missing file is that file's. False, with errno, after 40
// links (ELOOP) or when a link cannot be read.
bool resolveFileLinks(const std::string& path, std::string& out);

enum class MakeDirectoryResult { kCreated, kExists, kFailed };

// One mkdir. A folder it creates has exactly the permission bits `mode`,
// whatever the umask (the umask may only narrow them while it is being
// made). kExists, with nothing changed, when something already has that
// name.
MakeDirectoryResult makeDirectory(const char* path, unsigned mode) noexcept;

// Opens `path` for writing with `flags` (O_WRONLY or O_RDWR, with O_TRUNC or
// O_APPEND as wanted), creating it when missing, close-on-exec, and gives it
// the permission bits 0600 whatever the umask: only its owner reads it.
// Never through a symbolic link at `path` itself (ELOOP), whose target would
// be written and have its bits changed. The descriptor, which the caller
// closes, or -1 with errno telling why.
int openPrivateFile(const char* path, int flags) noexcept;
// The same for `name` in the folder open as `folderFd` (one component: a
// name with '/' is refused with EINVAL).
int openPrivateFileAt(int folderFd, const char* name, int flags) noexcept;

struct DirectoryEntry {
    std::string name;
    EntryKind kind = EntryKind::kOther;  // from lstat: a symbolic link is kOther
};

// The folder's entries in the system's order, "." and ".." included. False
// (with the entries read so far) when the folder cannot be opened or read.
bool listDirectory(const char* path, std::vector<DirectoryEntry>& out);

struct RemovalCount {
    std::size_t files = 0;       // non-folder entries unlinked
    std::size_t subfolders = 0;  // folders below the top one that were walked
};

// Deletes `path` and everything below it. Folders are opened with O_NOFOLLOW
// and walked relative to their descriptors, so a symbolic link anywhere in
// the tree (or a folder swapped for one during the walk) is unlinked, never
// followed. Single failures are skipped; a folder that keeps entries stays.
// A `path` that is itself a symbolic link (trailing '/' ignored) or not a
// folder is left alone.
RemovalCount removeTree(const char* path);
// The same for everything in the folder open as `folderFd`, which stays
// (as does the descriptor).
RemovalCount removeTreeContents(int folderFd);

// Reads a whole regular file. False for anything that is not a regular file,
// a file larger than `maxBytes`, or a short read. Never blocks on a FIFO.
bool readWholeFile(const char* path, std::string& out, std::size_t maxBytes);

// Reads a regular file's text: its bytes up to the first NUL (all of them
// when it has none). The file is read in pieces and only the text is held,
// so a file whose text ends early (a sparse file's hole reads as zeros)
// costs no more than that text and the bytes the file stores, whatever its
// size: room for those is reserved at first. False, with `out` empty,
// for anything that is not a regular file, a file larger than `maxBytes`
// (`tooLarge` set; decided before a byte is read), or a read error before
// the NUL. Never blocks on a FIFO.
bool readTextFile(const char* path, std::string& out, std::uint64_t maxBytes, bool& tooLarge);

// unlink / rmdir: 0 on success, -1 on failure.
int removeFile(const char* path) noexcept;
int removeDirectory(const char* path) noexcept;

// Who owns a folder and who may write it.
struct FolderAccess {
    bool ownedByThisUser = false;  // the owner is the process's effective user
    unsigned ownerId = 0;
    unsigned groupId = 0;
    unsigned permissions = 0;  // the permission bits, 07777
    bool writableByAll = false;  // others may write (the sticky bit aside)
};

// Why a folder the engine keeps its own files in is not used.
enum class OwnFolderProblem {
    kNone,
    kMissing,        // not there (and not to be made)
    kCannotMake,     // could not be made or opened: `error`
    kSymbolicLink,   // a symbolic link stands in its place
    kNotAFolder,     // something else stands in its place
    kOtherOwner,     // another user's
    kNotShared,      // another user's, and none of this process's groups may write it
    kWritableByAll,  // every user may write it
    kReplaced,       // replaced by another folder while it was being opened
};

struct OwnFolderCheck {
    OwnFolderProblem problem = OwnFolderProblem::kNone;
    FolderAccess access;  // once the folder could be opened
    int error = 0;        // errno of kCannotMake
};

// Opens a folder of the engine's own: `name` in the folder open as
// `parentFd` (one component), or, with AT_FDCWD, the folder whose path
// `name` is (its parents are looked up as usual; trailing '/' ignored). A
// symbolic link at `name` itself is never followed, and the folder must
// belong to the process's effective user and not be writable by every
// user. With `create`, a missing one is made with exactly the bits 0700,
// whatever the umask. The descriptor (O_DIRECTORY, close-on-exec), which
// the caller closes, or -1 with `check` telling why.
int openOwnFolder(int parentFd, const char* name, bool create, OwnFolderCheck& check) noexcept;

// Whether `path`, its last component not followed when it is a symbolic
// link, names the folder open as `folderFd` (the same file on the same
// device).
bool pathNamesFolder(const char* path, int folderFd) noexcept;

// Whether the process's effective user may make and remove entries in the
// folder open as `folderFd` (write and search), as the system judges it:
// permission bits, access lists, a read-only mount. A folder its owner check
// lets the engine use (root's, or shared through a group) may still be one
// it cannot write. False with errno telling why.
bool mayWriteFolder(int folderFd) noexcept;

// The path that names the folder open as `folderFd` now, wherever it was
// renamed to since it was opened (the system's record of the descriptor,
// checked to name that folder); empty when it has none (removed, or no
// longer reachable by a path).
std::string currentFolderPath(int folderFd);

// Who, besides the process's effective user, may own a configured folder.
enum class FolderOwners {
    kThisUser,        // the user alone (the engine's own folders)
    kThisUserOrRoot,  // the user or root (the data folder)
    // Any account that lets one of the process's groups write it (a
    // recording archive shared through a group, such as mode 2770)
    kSharedThroughGroup,
};

// Opens a folder a host configured, whose path may pass through symbolic
// links, the last component included (a data folder at /var/lib/app that
// is a link to /srv/disk2/app): it is resolved once, here, and the folder
// it names is checked (its owner as `owners` allows, never writable by
// every user) and then used through the descriptor returned. With
// `create`, a missing last component is made with exactly the bits 0700
// (its parents must exist). `resolvedPath` receives the folder's path
// without any link; a folder moved or replaced while it was being opened
// is refused (kReplaced). The descriptor (O_DIRECTORY, close-on-exec),
// which the caller closes, or -1 with `check` telling why.
int openConfiguredFolder(const char* path, bool create, FolderOwners owners, OwnFolderCheck& check,
                         std::string& resolvedPath);

// The user's data home, without a trailing '/': $XDG_DATA_HOME when it is an
// absolute path, else ".local/share" in the home folder ($HOME when it is
// absolute, else the user's password entry). Empty when neither is known.
// Read anew on every call (the environment's current value counts).
std::string userDataHome();

}  // namespace platform
