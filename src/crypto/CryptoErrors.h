// Reporting OpenSSL's errors: one error code as a "Crypto" log line, or the
// calling thread's whole error queue as texts.
#pragma once

#include <string>
#include <vector>

// Logs `code` (an OpenSSL error code, as from ERR_peek_last_error) in
// OpenSSL's one-line text form at error level under the tag "Crypto". Any
// thread.
void logCryptoError(unsigned long code);

// Drains the calling thread's OpenSSL error queue, oldest first, one text per
// error (at most 1023 characters each). The queue is empty afterwards; an
// empty queue gives an empty list.
std::vector<std::string> getCryptoErrors();
