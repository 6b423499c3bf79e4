// The memory a host's raw timeline statement may take from SQLite, and the
// point after which it may take none at all.
//
// SQLite has no bound of its own on what one statement holds: a row may copy
// one value of many megabytes into every column, a sort or a window may keep
// every row it is given, and one step of the statement may do all of that
// before SQLite looks at the clock or an interruption again. What bounds it
// here is SQLite's allocator: installAllocator() puts a thin layer over the
// one SQLite would use, which marks every block a thread takes while it
// holds a Scope. The marked blocks of all threads together may hold at most
// the scope's bound; past it, or once the scope's deadline has passed, the
// layer answers that thread's requests with no memory. SQLite fails the
// statement then ("out of memory", which the caller replaces with its own
// reason) and frees what it holds, so a statement that goes on building
// values past its limit stops at its next request however long its step.
// Blocks are counted until they are freed, on whatever thread.
//
// Threads: installAllocator before anything in the process uses SQLite;
// scopes on the thread that steps the statement; the count from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class QueryDeadline;

namespace RawQueryMemory {

// Puts the layer in place. Only SQLite before its initialisation takes it:
// false when SQLite was already initialised (by this process's host, say),
// or anything else refused it. True at once when already in place.
bool installAllocator();

// Whether the layer is in place, so that scopes bound anything.
bool installed();

// The bytes of the marked blocks not yet freed.
std::int64_t bytesHeld();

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
