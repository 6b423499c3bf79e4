// One-shot SHA-1 (used for the WebSocket accept value, WebSocketAccept.h).
#pragma once

#include <cstddef>

inline constexpr std::size_t kSha1DigestLength = 20;

// Computes the SHA-1 digest of `length` bytes at `data` into `out`
// (kSha1DigestLength bytes) and returns `out`; null when the digest cannot be
// computed. With a null `out` the digest goes to one process-wide buffer whose
// address is returned: that form is not thread-safe (concurrent callers
// overwrite each other's result), so callers on more than one thread pass
// their own buffer.
unsigned char* computeSha1(const void* data, std::size_t length, unsigned char* out);
