// Per-user data protection: the Linux stand-in for DPAPI.
//
// Bytes are sealed with AES-256-GCM under a random 32-byte master key kept
// in "master.key" (mode 0600) in the protected-data folder,
// $XDG_DATA_HOME/ondrix, or ~/.local/share/ondrix when XDG_DATA_HOME is not
// an absolute path. Only a process that can read the user's master key can
// open what another one sealed, which binds the data to the user as DPAPI
// does. The folder is looked up anew on every call (the environment's
// current value counts).
//
// Sealed blob: "ODP1" (format tag, also authenticated), 12-byte random
// nonce, ciphertext (as long as the data), 16-byte tag.
//
// Reentrant: two processes creating the master key at once agree on one key
// (the first to publish it wins). No logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The protected-data folder, without a trailing '/'; empty when neither
// XDG_DATA_HOME nor a home folder is known.
std::string protectedDataFolder();

// Creates the protected-data folder and its missing parents (mode 0700).
// Returns the folder, or empty when it cannot be determined or is not a
// folder afterwards.
std::string ensureProtectedDataFolder();

// Seals `size` bytes into `blob` (replaced), creating the folder and the
// master key when they are missing. False, with `blob` empty, on failure.
bool protectData(const void* data, std::size_t size, std::vector<std::uint8_t>& blob);

// Opens a blob made by protectData into `data` (replaced). False, with
// `data` empty, for a blob that is short, of another format, damaged or
// sealed under another key, or when the master key is missing or unusable
// (not a regular file of this user, or not 32 bytes long).
bool unprotectData(const void* blob, std::size_t size, std::vector<std::uint8_t>& data);

}  // namespace platform
