/*
 * Ondrix: group voice-and-data communication engine, C interface.
 *
 * Every function of this header is exported by libondrix.so. Strings passed
 * in are copied before the call returns; a null string counts as empty text
 * unless a function says otherwise. Strings handed out follow the ownership
 * rule stated at each function.
 */
#ifndef ONDRIX_ONDRIX_H
#define ONDRIX_ONDRIX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ONDRIX_API __attribute__((visibility("default")))
#else
#define ONDRIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Platform services
 * ------------------------------------------------------------------------ */

/*
 * Records `name` as the calling thread's name, replacing an earlier one.
 * The full name is kept for log lines; the operating system's own thread
 * name gets its first 15 characters. The entry is forgotten when the thread
 * ends (or on PlatformOnThreadEnded). Returns 0.
 */
ONDRIX_API int32_t PlatformSetThreadName(const char* name);

/*
 * Zero-fills `buffer` (`size` bytes), then copies the calling thread's
 * recorded name into it when it fits with its terminator. The buffer stays
 * empty when the thread has no name or the name does not fit. Returns 0.
 */
ONDRIX_API int32_t PlatformGetThreadName(char* buffer, size_t size);

/* Forgets the calling thread's recorded name. Returns 0. */
ONDRIX_API int32_t PlatformOnThreadEnded(void);

/*
 * Ends the process through abort(). When ONDRIX_PLATFORM_DEBUG_ON_ABORT was
 * on at the latest PlatformInit, raises a debugger breakpoint instead and
 * returns once a debugger resumes the process.
 */
ONDRIX_API void PlatformAbort(void);

/*
 * Platform start-up. Seeds the C random generator, reads
 * ONDRIX_PLATFORM_DEBUG_ON_ABORT (see PlatformAbort) and
 * ONDRIX_PLATFORM_USE_FILE_SECRETS (see PlatformStoreSecret) again, and adds
 * one to the init count. Calls nest with PlatformDeinit. Returns true.
 */
ONDRIX_API bool PlatformInit(void);

/*
 * Subtracts one from the init count (never below 0) and returns the new
 * count.
 */
ONDRIX_API int32_t PlatformDeinit(void);

/*
 * Tells the platform layer about an application or system state change.
 * Returns 0 for the names below (compared exactly, case included), -1 for
 * any other name and for null. No other effect on Linux.
 *   ONDRIX_PLATFORM_CHANGE_APP_ACTIVATED, _APP_DEACTIVATED, _APP_TERMINATING,
 *   _APP_PAUSING, _APP_PAUSED, _APP_RESUMING, _APP_RESUMED,
 *   _APP_LOW_MEMORY_STATE_ON, _APP_LOW_MEMORY_STATE_OFF,
 *   _APP_LOW_POWER_STATE_ON, _APP_LOW_POWER_STATE_OFF,
 *   _APP_NETWORK_STATE_ON, _APP_NETWORK_STATE_OFF,
 *   _APP_NETWORK_LOW_BANDWIDTH_ON, _APP_NETWORK_LOW_BANDWIDTH_OFF,
 *   _APP_ENTERED_BACKGROUND_MODE, _APP_LEFT_BACKGROUND_MODE,
 *   _APP_AUDIO_SESSION_RECAPTURE, _APP_AUDIO_SYSTEM_OFFLINE,
 *   _APP_AUDIO_SYSTEM_ONLINE (each prefixed ONDRIX_PLATFORM_CHANGE).
 */
ONDRIX_API int32_t PlatformOnPlatformChangeNotification(const char* changeName);

/* OpenSSL's X509_STORE; include <openssl/x509.h> to use it. */
struct x509_store_st;

/*
 * Adds the trusted root certificates of `count` locations to `store` (an
 * OpenSSL X509_STORE owned by the caller) and returns how many certificates
 * were read. Locations: "ROOT" is the system CA bundle (OpenSSL's default
 * certificate file, else its default certificate folder); an absolute path
 * names a PEM file or a folder of PEM files; other names and unreadable
 * locations are skipped. Returns 0 for a null store or list.
 */
ONDRIX_API int32_t PlatformAddTrustedRootCertificates(struct x509_store_st* store, const char* const* locations,
                                                      size_t count);

/*
 * Appends the default location, "ROOT" (a static string), to the array
 * `locations` holding `count` entries with room for `capacity`. Returns the
 * new count; `count` unchanged when there is no room or the array is null.
 */
ONDRIX_API size_t PlatformSetDefaultTrustedRootCertificateLocations(const char** locations, size_t count,
                                                                    size_t capacity);

/*
 * Stores the C string `secret` under `id`, replacing an earlier secret of the
 * same id; a crash leaves the old or the new secret, never a part. Ids are 1
 * to 512 characters; in file names every byte that is not printable ASCII or
 * is one of \ / : * ? " < > | becomes '_' (so ids differing only there share
 * one secret, and an id never leaves the secret folder).
 *
 * By default the secret is sealed with AES-256-GCM under the user's master
 * key and kept in a file of mode 0600 in $XDG_DATA_HOME/ondrix (default
 * ~/.local/share/ondrix); the stored text may then be at most 4096 bytes.
 * When ONDRIX_PLATFORM_USE_FILE_SECRETS was on at the latest PlatformInit,
 * it is instead kept unencrypted, byte for byte, in "ondrix_<id>.secret"
 * (mode 0600) in the working folder, and a warning says so once.
 *
 * With a non-empty `hexKey` (an even number of hexadecimal digits) the secret
 * is first sealed with AES-256-CBC under a key derived from it and stored as
 * Base64 text (so at most 3055 bytes fit the protected store). Returns false
 * for a null id or secret and on any failure.
 */
ONDRIX_API bool PlatformStoreSecret(const char* id, const char* secret, const char* hexKey);

/*
 * Fetches the secret stored under `id` into `*secret`: a C string allocated
 * with malloc that the caller releases with free. With a non-empty `hexKey`
 * the stored text is opened with the key derived from it; without one a
 * secret stored with a key comes back as its Base64 text. On failure
 * (unknown id, damaged file, wrong key) returns false and `*secret` is null.
 * False for a null `secret`.
 */
ONDRIX_API bool PlatformGetSecret(const char* id, char** secret, const char* hexKey);

/*
 * Deletes the secret stored under `id`. True when it is gone, also when it
 * never existed; false for an id the store refuses or when the file cannot be
 * removed.
 */
ONDRIX_API bool PlatformDeleteSecret(const char* id);

/*
 * Hooks a host or the library set-up calls at fixed moments. They do nothing
 * on Linux and may be called from any thread.
 */
ONDRIX_API void PlatformOnThreadStarted(void);
ONDRIX_API void PlatformOnProcessStarted(void);
ONDRIX_API void PlatformOnProcessEnded(void);
ONDRIX_API void PlatformEnableAec(void);
ONDRIX_API void PlatformDisableAec(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ONDRIX_ONDRIX_H */
