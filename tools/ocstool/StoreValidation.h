// `ocstool <file> validate`: tells the state of a certificate-store file by
// its exit code. The file's header is checked here, independently of the
// library; only the decryption goes through the C interface.
#pragma once

#include "Console.h"
#include "ExitCode.h"

namespace ocstool {

// In order: the file is readable (else 3), at least 98 bytes long (9), has
// the magic (12) and version 1 (13), its SHA-256 over header and body matches
// (8); then the store opens with `password` (null: none; else 14, or 11 for a
// file without a body) and its descriptor reads (8). Prints "OK" on success.
ExitCode validateStoreFile(const char* fileName, const char* password, const Console& console);

}  // namespace ocstool
