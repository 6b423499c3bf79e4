// The one process-wide lock that serialises the library set-up and tear-down
// (initGlobals, deinitGlobals) and the four lifecycle exports
// (ondrixInitialize, ondrixStart, ondrixStop, ondrixShutdown): lifecycle
// calls a host makes from several threads at once run one after another.
//
// Threads: a host thread waits for the lock, and so does "apiNotificationQ",
// where host callbacks run: no holder ever waits for that thread
// (ondrixShutdown stops it only after releasing the lock). On any other
// thread of the library ("apiCallQ", the engine's executors, where the host
// timer callback runs) a holder may be waiting for that very thread, so
// there the lock is only tried: while another lifecycle call runs the
// attempt fails at once and the caller refuses (-1). Re-entrant on the
// holding thread: ondrixInitialize runs the set-up under it.
#pragma once

namespace OndrixApi {

class LifecycleLock {
public:
    // Takes the lock, waiting or only trying as the calling thread allows.
    LifecycleLock();
    // Releases the lock when still held.
    ~LifecycleLock();
    LifecycleLock(const LifecycleLock&) = delete;
    LifecycleLock& operator=(const LifecycleLock&) = delete;

    // False when the attempt on a library thread found the lock taken.
    bool held() const { return held_; }

    // Releases the lock before the end of the scope.
    void release();

private:
    bool held_ = false;
};

// The refusal of a lifecycle call that did not get the lock: the error line
// "%s refused: another lifecycle call is in progress" naming the export.
// Returns -1.
int refuseBusyLifecycle(const char* exportName);

// True, with the error line "%s cannot be called from a callback or an
// engine thread" naming the export, on a thread of the library (the
// notification thread, where callbacks run, "apiCallQ" or an engine
// executor, where the host timer runs): a tear-down there would have to
// stop and delete the thread it runs on, so ondrixShutdown and
// ondrixWin32LibraryDeinit refuse it and leave everything for the host's
// own thread.
bool refusedOnLibraryThread(const char* exportName);

}  // namespace OndrixApi
