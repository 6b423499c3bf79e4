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

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ONDRIX_ONDRIX_H */
