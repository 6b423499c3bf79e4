// Process-wide library set-up: builds the process globals once, before
// anything logs, and tears them down again.
//
// Set-up and tear-down run on the caller's thread under the lifecycle lock
// (LifecycleLock.h), so they never overlap each other or a lifecycle export;
// no other call into the library may overlap the tear-down.
#pragma once

#include <cstdint>

class ConsoleLogger;

// Runs once until the tear-down, in this order: opens /dev/null on any of
// descriptors 0-2 that is closed; sets the globals-initialised flag and
// clears the quiet flag; builds and publishes GlobalVars (an empty
// certificate store); PlatformInit; creates, publishes and enables the
// process logger (a ConsoleLogger with the source name "com.veskalab.ondrix")
// and applies ONDRIX_LOG_LEVEL and ONDRIX_LOG_SYSLOG; hands
// ONDRIX_LOG_ARGS_CLASSES to the engine's argument log and reads
// ONDRIX_TRACK_TE_OPERATIONS and ONDRIX_LOG_ALL_TRAFFIC; initialises the crypto module with the
// certificate-store lookups; installs the default trusted-root locations, or
// those of ONDRIX_TRUSTED_ROOT_CERTIFICATE_LOCATIONS (split at ';'); sets the
// library-ready and notifications-enabled switches.
// True when the globals exist (also when they already did). On failure
// nothing is left behind, the flag is clear and a later call tries again.
// False without trying on a library thread while another lifecycle call
// holds the lock.
bool initGlobals();

// The globals part of the process-detach step: sets the quiet flag, stops a
// running engine, delivers the log lines held for the host's callback while
// no notification thread exists (deliverHeldLogLines), clears the
// globals-initialised flag, closes the certificate store, releases the
// crypto module, deletes the process logger (which writes its queued lines),
// PlatformDeinit, drops the early log lines left and deletes GlobalVars. Does
// nothing when the globals do not exist, and on a library thread while
// another lifecycle call holds the lock.
void deinitGlobals();

// The logger initGlobals created, or null.
ConsoleLogger* libraryLogger();

// For ondrixInitialize, under the lifecycle lock: puts the allocator layer
// that bounds raw timeline queries under the process's SQLite where that is
// safe (RawQueryMemory::takeOver; the library's load already did so when
// SQLite was not yet set up), else logs a warning line with the reason raw
// queries will be refused for. May shut SQLite down and set it up again: no
// other thread of the process may use SQLite meanwhile.
void setUpSqliteForRawQueries();

namespace OndrixApi {

// The reasons of the attach/detach handler.
enum LibraryEvent : std::uint32_t {
    kProcessDetach = 0,
    kProcessAttach = 1,
    kThreadAttach = 2,
    kThreadDetach = 3,
};

// The library's attach/detach handler, with the busy flag set while it runs.
// kProcessDetach: deinitGlobals, the process-ended hook; 1. On a thread of
// the library (a callback, an engine thread) it tears nothing down: -1 with
// the error line "ondrixWin32LibraryDeinit cannot be called from a callback
// or an engine thread". kProcessAttach: the process-started hook and
// initGlobals; 1 on success, else 0. kThreadAttach, kThreadDetach: the
// thread hooks; 1. Any other reason: 1. The loader does not call it: on
// this platform ondrixWin32LibraryInit and ondrixWin32LibraryDeinit do.
std::int32_t libraryAttachDetach(void* module, std::uint32_t reason, void* reserved);

}  // namespace OndrixApi
