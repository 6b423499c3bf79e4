// The process globals: one GlobalVars object built by the library set-up
// (initGlobals) and deleted by its tear-down, plus the plain process flags
// kept beside it.
//
// Threads: the pointer is published and cleared only by the set-up and the
// tear-down, which no other call into the library may overlap; between them
// any thread reads it. Members say how they are guarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "api/ApiResult.h"

class CertStore;
// Defined by the host high-resolution timer exports, which own the slot.
class ApplicationHighResTimerNotification;

class GlobalVars {
public:
    // The owner of the timer object installs it together with its deleter.
    using AppHighResTimerPtr =
        std::unique_ptr<ApplicationHighResTimerNotification, void (*)(ApplicationHighResTimerNotification*)>;

    // An empty, not loaded certificate store; every other member at its
    // initial value.
    GlobalVars();
    // Deletes the certificate store (closing it), then the timer object, then
    // the rest.
    virtual ~GlobalVars();
    GlobalVars(const GlobalVars&) = delete;
    GlobalVars& operator=(const GlobalVars&) = delete;

    // The process certificate store; never null while the globals exist. It
    // has its own lock.
    std::unique_ptr<CertStore> certStore;
    // A RunState value.
    std::atomic<std::uint32_t> runState{rsStopped};
    // The host's high-resolution timer registration; null when none.
    AppHighResTimerPtr appHighResTimer{nullptr, nullptr};
};

// The process globals, or null before the set-up and after the tear-down.
GlobalVars* globalVars() noexcept;
// Used by the set-up and the tear-down only.
void publishGlobalVars(GlobalVars* globals) noexcept;

// Process flags beside GlobalVars. Operation tracking of the executors is
// TaskExecutor::operationTracking(), also set by the set-up.
namespace ProcessFlags {

// The set-up has run (and no tear-down since); the engine exports also need
// the two API executors.
inline std::atomic<bool> globalsInitialised{false};
// The library is being torn down or is torn down: exports that find it not
// initialised return without their warning, and run-state changes are not
// logged.
inline std::atomic<bool> quiet{false};
// Set while ondrixWin32LibraryInit, ondrixWin32LibraryDeinit or the
// attach/detach handler runs; ondrixShutdown then refuses (-1).
inline std::atomic<bool> busy{false};
// Host callbacks are made only while both of these are set. The first is
// set by the set-up and never cleared; the second is the host's
// notification switch.
inline std::atomic<bool> libraryReady{false};
inline std::atomic<bool> notificationsEnabled{false};

}  // namespace ProcessFlags
