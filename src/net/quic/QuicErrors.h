// QuicErrors: the QUIC connection's failure texts on the calling thread's
// OpenSSL error queue, under a library "QUIC" of their own, so callers report
// them like TLS errors.
#pragma once

#include <string>

namespace QuicErrors {

// Queues `text` on the calling thread's OpenSSL error queue.
void raise(const std::string& text);

// The calling thread's queued OpenSSL errors, one per line; "none" when empty.
std::string takeText();

}  // namespace QuicErrors
