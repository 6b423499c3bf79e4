// The text functions a host's raw timeline statement may call whose SQLite
// built-ins do work that grows faster than their input inside one step of
// the statement, where no progress handler can stop them: instr and replace
// (each position of the text compared with the whole pattern), trim, ltrim
// and rtrim with a set of characters (each character of the text compared
// with the whole set), like and glob (a pattern tried again from every
// position of the text). install() puts versions of our own in their place
// on a connection: instr and replace search in linear time; trim takes its
// one-byte characters from a table and refuses a set of many multi-byte
// characters over a long text; like and glob match without recursion and
// refuse a pattern whose wildcards would take more than kMaxMatchSteps
// steps over the text. Their results are SQLite's, value for value; their
// refusals fail the statement with a message naming the function. Each
// works in time linear in its values, or refuses, whatever their length.
//
// Values a statement reads may be as long as the connection's length limit;
// what it builds is held to a lower bound (BoundsScope): randomblob and
// zeroblob make no value longer than it, and replace no result longer than
// both it and its text ("string or blob too big").
//
// Every call looks at the deadline of the query running on the calling
// thread (BoundsScope) first, and again every 65,536 steps of its work over
// a long text, and fails the statement with SQLITE_INTERRUPT once it has
// passed, so a statement that calls them many times in one step still
// stops within a small part of one call of its limit. like and glob read
// the text where it is, taking no memory of their own in proportion to it.
//
// Threads: install under the connection's own lock (no statement of another
// thread active on it); the functions run on the thread that steps the
// statement.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

struct sqlite3;

// When a query must stop, looked at by SQLite's progress handler during a
// statement's steps, by the functions below and SQLite's allocator
// (RawQueryMemory) within a step, and by the row loops between rows: its
// limit, or earlier when cancel() was called. The thread that runs the
// query calls passed() and hasPassed(); cancel() and cancelled() may come
// from any thread.
class QueryDeadline {
public:
    explicit QueryDeadline(std::uint32_t ms) : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}

    bool passed() {
        if (!passed_ && (cancelled_.load(std::memory_order_relaxed) || std::chrono::steady_clock::now() >= end_)) {
            passed_ = true;
        }
        return passed_;
    }
    bool hasPassed() const { return passed_; }
    std::chrono::steady_clock::time_point end() const { return end_; }

    void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

    // SQLite's progress handler: non-zero stops the statement
    // (SQLITE_INTERRUPT).
    static int onProgress(void* deadline) { return static_cast<QueryDeadline*>(deadline)->passed() ? 1 : 0; }

private:
    std::chrono::steady_clock::time_point end_;
    bool passed_ = false;
    std::atomic<bool> cancelled_{false};
};

namespace RawQueryFunctions {

// Most steps one like or glob call may take (a step: one character of the
// text against one of the pattern), and most comparisons one trim call may
// make between the text and the multi-byte characters of its set. About
// 50 ms of one core at most.
inline constexpr std::uint64_t kMaxMatchSteps = std::uint64_t{1} << 24;

// Puts the functions above in place of SQLite's on `database`, once: a
// later call on the same connection finds them and does nothing. SQLite's
// result code (SQLITE_BUSY when a statement is active on the connection the
// first time).
int install(sqlite3* database);

// While it lives, the installed functions called on this thread stop the
// statement once `deadline` has passed, and build no value longer than
// `maxBuiltBytes` as said above (without a scope: none longer than the
// connection's length limit). Scopes do not nest.
class BoundsScope {
public:
    BoundsScope(QueryDeadline& deadline, std::size_t maxBuiltBytes);
    ~BoundsScope();
    BoundsScope(const BoundsScope&) = delete;
    BoundsScope& operator=(const BoundsScope&) = delete;
};

}  // namespace RawQueryFunctions
