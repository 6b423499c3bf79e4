// The platform secret store behind PlatformStoreSecret, PlatformGetSecret and
// PlatformDeleteSecret (ondrix/ondrix.h): small named secrets kept per user,
// optionally sealed with a password on top.
//
// Two back ends, chosen by ONDRIX_PLATFORM_USE_FILE_SECRETS at the latest
// PlatformInit:
//   protected (default)  one file per secret in the protected-data folder
//                        (platform/ProtectedData.h), "<name>.protected",
//                        holding the secret sealed under the user's master
//                        key; mode 0600, replaced crash-safely;
//   file                 "ondrix_<name>.secret" in the working folder,
//                        holding the secret's bytes unchanged (unencrypted:
//                        a warning says so once per process); mode 0600,
//                        replaced crash-safely.
// <name> is the id with every byte that is not printable ASCII (33 to 126)
// or is one of \ / : * ? " < > | replaced by '_', so an id never leaves the
// folder. Both back ends take ids of 1 to 512 characters; the protected one
// also limits the stored text to 4096 bytes and its file to 12288 bytes (ids
// too long for a file name fail to store).
//
// With a hex key the stored text is the Base64 text of the secret sealed by
// an AES-256-CBC Crypto::Transformer (16-byte IV, then the ciphertext) under
// deriveKeyFromHexPassword(key). Warnings of that layer go to the tag
// "platformSecretTx"; back-end failures are reported by the result only.
//
// Any thread; no lock: concurrent writers of one id race at the file level
// (the last rename wins, never a torn file).
#pragma once

#include <string>

// Seal / open `text` with the key derived from `hexKey`. `out` is emptied
// first. False for a null text, a null or empty key, or any failure (logged
// at warning level under "platformSecretTx").
bool encryptSecret(const char* text, const char* hexKey, std::string& out);
bool decryptSecret(const char* storedText, const char* hexKey, std::string& out);

// The id as it appears in file names (see above).
std::string sanitizeSecretId(const char* id);

// Protected back end. The folder is empty when no home folder is known
// (every operation then fails).
std::string protectedSecretFolder();
std::string protectedSecretFileName(const char* id);
bool protectedSecretStore(const char* id, const std::string& text);
bool protectedSecretGet(const char* id, std::string& out);
// True when the secret is gone, also when it never existed.
bool protectedSecretDelete(const char* id);

// File back end, relative to the working folder.
std::string fileSecretFileName(const char* id);
bool fileSecretStore(const char* id, const std::string& text);
// False for a missing or empty file.
bool fileSecretGet(const char* id, std::string& out);
// True unless the id is refused.
bool fileSecretDelete(const char* id);
