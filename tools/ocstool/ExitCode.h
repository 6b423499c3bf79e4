// The exit codes of ocstool, part of its command-line contract: scripts test
// them, so their values never change.
#pragma once

namespace ocstool {

enum ExitCode : int {
    kExitOk = 0,
    // A file argument the operation needs is missing.
    kExitMissingFileArgument = 1,
    // Usage: no or too many arguments, "--help", no id, an unknown operation.
    kExitUsage = 2,
    // A file cannot be read (the store for validate, a certificate, key or
    // PKCS#12 file).
    kExitFileUnreadable = 3,
    // The store was not saved after an edit.
    kExitNotSaved = 4,
    // The element was not removed.
    kExitNotRemoved = 5,
    // No such element.
    kExitNoSuchElement = 6,
    // A certificate text that is not valid PEM or cannot be described.
    kExitInvalidPem = 7,
    // Corrupted store: digest, contents or descriptor.
    kExitCorrupted = 8,
    // A file too small (validate) or a PKCS#12 file empty or short.
    kExitFileTooSmall = 9,
    // The store was not created.
    kExitNotCreated = 10,
    // The store did not open.
    kExitNotOpened = 11,
    // Validate: not a certificate-store file.
    kExitNotACertStore = 12,
    // Validate: a version this tool does not read.
    kExitUnsupportedVersion = 13,
    // Validate: the body does not decrypt with the password.
    kExitWrongPassword = 14,
};

}  // namespace ocstool
