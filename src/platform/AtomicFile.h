// Crash-safe replacement of a whole file.
//
// The bytes go to a new temporary file in the target's folder, which is
// flushed to disk and then renamed over the target, so a reader sees either
// the old file or the new one, never a part. A symbolic link at the target is
// replaced, not followed. Reentrant; no logging. Two writers of one path:
// the last rename wins.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace platform {

// Writes `size` bytes of `data` to `path` with permission bits `mode`
// (applied before any byte is written). False, with the target unchanged and
// no temporary file left, on any failure. With a `folderFd` (a folder open
// as a descriptor, borrowed for the call), the file is the one named by
// `path`'s last component in that folder, reached without looking the folder
// up by name again.
bool writeFileAtomically(const std::string& path, const void* data, std::size_t size, unsigned mode, int folderFd = -1);

// The name every temporary file of these writers begins with
// (".ondrix-tmp-" and six more characters). A file of that name that nobody
// is writing was left by an interrupted write (a crash or a kill between
// creation and rename): its owner may delete it.
inline constexpr const char* kTemporaryFilePrefix = ".ondrix-tmp-";

// The same replacement for a file written piece by piece (and patched by
// seeking back) through a stdio stream. The temporary file is named
// kTemporaryFilePrefix + "XXXXXX" in the target's folder, so folder listings
// that pick files by extension never see a half-written one. A plain value
// used by one thread; destroying it before commit() removes the temporary
// file.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Creates the temporary file with permission bits `mode` and opens its
    // stream. False, with errno telling why and nothing left behind, when it
    // cannot be made. With a `folderFd` (a folder open as a descriptor,
    // borrowed, not copied: it must stay open until commit, abandon or the
    // writer's end), the target is the file named by `path`'s last
    // component in that folder: the temporary file, the rename and the flush
    // of the folder are made relative to the descriptor. Without one, the
    // writer opens the folder itself, one more descriptor while the file is
    // open.
    bool open(const std::string& path, unsigned mode, int folderFd = -1);
    // The open stream (binary, read and write), null before open() and after
    // commit() or abandon().
    std::FILE* stream() const { return stream_; }
    // Hands what the stream holds to the kernel and starts writing it to
    // disk without waiting (best effort), so that a writer of many files
    // can let their writes run side by side before it commits each one.
    // False, with errno telling why, when the stream cannot be flushed.
    bool startWriteBack();
    // Flushes the stream to disk, closes it and renames the file over the
    // target, then flushes the folder, which makes the rename itself
    // durable; with `syncFolder` false that last flush is the caller's
    // (syncFolder), once for many files. False, with errno telling why, the
    // target unchanged and the temporary file removed, when any step fails.
    bool commit(bool syncFolder = true);
    // Closes and removes the temporary file; the target stays as it was.
    void abandon();

private:
    // The folder; -1 when none is open. Closed by the writer only when it
    // opened it itself (no `folderFd` given to open()).
    int folderFd_ = -1;
    bool ownsFolder_ = false;
    std::string name_;      // the target's name in the folder
    std::string tempName_;  // the temporary file's; empty when none
    std::FILE* stream_ = nullptr;
};

// Flushes a folder open as `folderFd` to disk, so that the renames made in
// it are durable. Best effort: some file systems refuse fsync on a folder.
void syncFolder(int folderFd);

}  // namespace platform
