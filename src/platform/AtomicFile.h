// Crash-safe replacement of a whole file.
//
// The bytes go to a new temporary file in the target's folder, which is
// flushed to disk and then renamed over the target, so a reader sees either
// the old file or the new one, never a part. A symbolic link at the target is
// replaced, not followed. Reentrant; no logging. Two writers of one path:
// the last rename wins.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes `size` bytes of `data` to `path` with permission bits `mode`
// (applied before any byte is written). False, with the target unchanged and
// no temporary file left, on any failure.
bool writeFileAtomically(const std::string& path, const void* data, std::size_t size, unsigned mode);

}  // namespace platform
