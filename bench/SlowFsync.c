/*
 * slow_fsync: a disk that does not keep up, for a process run with this
 * object in LD_PRELOAD. Every fsync and fdatasync of the process (those of
 * libondrix.so among them: its event files, its database file) first waits
 * ONDRIX_SLOW_FSYNC_MS milliseconds (read at load; unset or not a positive
 * number: no wait), then the C library's does its work.
 *
 *   LD_PRELOAD=build/release/bench/libslow_fsync.so ONDRIX_SLOW_FSYNC_MS=20 PROGRAM...
 *
 * A program that looks for slowFsyncSetDelayMs (dlsym) knows that the object
 * is loaded, and can change the wait while it runs (so that its own start,
 * say, is not slowed).
 */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>

typedef int (*SyncFunction)(int);

static atomic_int delayMs = 0;
static SyncFunction realFsync = NULL;
static SyncFunction realFdatasync = NULL;

__attribute__((constructor)) static void slowFsyncLoad(void) {
    const char* text = getenv("ONDRIX_SLOW_FSYNC_MS");
    const long value = text != NULL ? strtol(text, NULL, 10) : 0;
    atomic_store(&delayMs, value > 0 && value < 3600000 ? (int)value : 0);
    realFsync = (SyncFunction)dlsym(RTLD_NEXT, "fsync");
    realFdatasync = (SyncFunction)dlsym(RTLD_NEXT, "fdatasync");
}

static void waitForDisk(void) {
    const int ms = atomic_load(&delayMs);
    if (ms <= 0) {
        return;
    }
    struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

/* The wait from now on (0: none). */
__attribute__((visibility("default"))) void slowFsyncSetDelayMs(int ms) {
    atomic_store(&delayMs, ms > 0 ? ms : 0);
}

/* The wait, then the C library's `real` (resolved at load); -1 (ENOSYS)
 * when it was not found. */
static int syncAfterWait(SyncFunction real, int fd) {
    const int saved = errno;
    waitForDisk();
    errno = saved;
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

__attribute__((visibility("default"))) int fsync(int fd) {
    return syncAfterWait(realFsync, fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd) {
    return syncAfterWait(realFdatasync, fd);
}
