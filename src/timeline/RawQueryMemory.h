// The memory a host's raw timeline statement may take from SQLite, and the
// point after which it may take none at all.
//
// SQLite has no bound of its own on what one statement holds: a row may copy
// one value of many megabytes into every column, a sort or a window may keep
// every row it is given, and one step of the statement may do all of that
// before SQLite looks at the clock or an interruption again. What bounds it
// here is SQLite's allocator: installAllocator() puts a thin layer over the
// one SQLite would use, which marks every block a thread takes while it
// holds a Scope. The marked blocks of all threads together may cost at most
// the scope's bound, each counted at what it costs the process: its size
// and the allocator's own words and rounding, which for the small blocks of
// a sort's rows come to half as much again. Past the bound, or once the
// scope's deadline has passed, the layer answers that thread's requests
// with no memory. SQLite fails the statement then ("out of memory", which
// the caller replaces with its own reason) and frees what it holds, so a
// statement that goes on building values past its limit stops at its next
// request however long its step.
// Blocks are counted until they are freed, on whatever thread.
//
// The layer is the one allocator of the process's SQLite (there is one copy,
// the host's and the engine's alike, so their locks on one database file
// always agree). It passes every request that no scope marks straight to the
// allocator beneath, so a host's own SQLite work costs it one header word
// per block. SQLite takes an allocator only while it is not initialised:
// installAllocator at the library's load puts the layer there before a host
// linked against the library uses SQLite. takeOver, from ondrixInitialize,
// also serves a host that set SQLite up before loading the library (Python's
// sqlite3 module does so on import): when SQLite provably holds nothing, it
// is shut down, given the layer and set up again.
//
// Threads: installAllocator and takeOver while no other thread uses SQLite;
// scopes on the thread that steps the statement; the rest from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class QueryDeadline;

namespace RawQueryMemory {

// Puts the layer in place. Only SQLite before its initialisation takes it:
// false when SQLite was already initialised (by this process's host, say),
// or anything else refused it. True at once when already in place.
bool installAllocator();

// Makes the layer SQLite's where that is safe: installs it when SQLite is
// not initialised; when SQLite was initialised without it and holds no
// memory (so no connection, and no block another allocator would have to
// take back), which a probe allocation shows it counts, shuts SQLite down,
// installs the layer and initialises SQLite again, keeping the default VFS,
// the directory settings and the heap limits it had. Otherwise leaves SQLite
// alone. Empty when the layer is, or will be at SQLite's initialisation, in
// effect; else why not. No other thread may use SQLite meanwhile.
std::string takeOver();

// Whether SQLite was initialised through the layer, so that scopes bound
// anything.
bool inEffect();

// Why the layer is not in effect, for a refusal.
std::string whyNotInEffect();

// What the marked blocks not yet freed cost, in bytes.
std::int64_t bytesHeld();

// The most bytesHeld() was since the last call; the next period starts
// from what it is now.
std::int64_t takePeakBytesHeld();

// Why a request of the scope's thread was answered with no memory.
enum class Refusal { kNone, kBound, kDeadline };

// While it lives, SQLite's requests on this thread are marked and bounded
// as said above. Scopes do not nest.
class Scope {
public:
    Scope(std::size_t maxBytes, QueryDeadline& deadline);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // The first refusal, if any.
    Refusal refusal() const;
};

}  // namespace RawQueryMemory
