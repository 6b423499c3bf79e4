// Helpers through which every SQL text of the engine database is run, its
// key/value tables are read and written, statements are prepared and bound,
// and transaction scopes on the shared connection are kept whole.
//
// Error texts have one form: SQLite's message followed by " [dberror=N]"
// with the result code. A null connection is SQLite's misuse code (21).
//
// Threads: the engine opens its connection in serialised mode, so any thread
// may use these with the shared handle. A transaction (BEGIN ... COMMIT or
// ROLLBACK) is held under a ConnectionLock for its whole length, so that no
// other thread's statement lands inside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_mutex;
struct sqlite3_stmt;

namespace DbUtils {

// Holds the connection's own mutex for the holder's life. In serialised mode
// every SQLite call on the connection takes that (recursive) mutex, so other
// threads wait while the holder goes on using the connection. Nothing for a
// null connection or one opened without its mutex. Take it before a lock
// that other connection users hold while they call SQLite, never after one.
class ConnectionLock {
public:
    explicit ConnectionLock(sqlite3* database);
    ~ConnectionLock();
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

private:
    sqlite3_mutex* mutex_;
};

// One prepared statement, finalised when the holder goes (also when a task
// that owns it is discarded unrun). Move-only; one thread at a time.
class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Prepares the first statement of `sql` (sqlite3_prepare_v2), finalising
    // any earlier one. `tail`, when given, receives the text after it. The
    // SQLite result code; on failure `errorText`, when given, gets the
    // message and the " [dberror=N]" suffix.
    int prepare(sqlite3* database, std::string_view sql, std::string* errorText = nullptr,
                std::string_view* tail = nullptr);

    // Binders of the 1-based parameter; texts are copied by SQLite. The
    // SQLite result code.
    int bindText(int index, std::string_view text);
    int bindInt(int index, std::int32_t value);
    int bindInt64(int index, std::int64_t value);

    // sqlite3_step's result; SQLITE_MISUSE without a statement.
    int step();
    // Makes the statement ready to run again with new bindings.
    void reset();

    sqlite3_stmt* get() const { return statement_; }
    explicit operator bool() const { return statement_ != nullptr; }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// `errorText` = the connection's latest message (when there is one) followed
// by " [dberror=`code`]"; without a message only the suffix is appended.
void describeError(sqlite3* database, int code, std::string& errorText);

// Row callback of exec, in sqlite3_exec's shape: `values` and `columnNames`
// hold `columnCount` texts (a NULL column is a null pointer). Returning
// non-zero stops the statement; exec still reports success then.
using RowCallback = int (*)(void* argument, int columnCount, char** values, char** columnNames);

// Runs `sql` (one or more statements) with sqlite3_exec. True when SQLite
// answers OK, or ABORT because the callback stopped early; SQLite's message,
// if any, then goes to `errorText` when one is given. Otherwise false and
// `errorText` gets the message and the " [dberror=N]" suffix; without a
// message only the suffix is appended to its previous content.
bool exec(sqlite3* database, const char* sql, RowCallback callback = nullptr, void* argument = nullptr,
          std::string* errorText = nullptr);

// Reads `key_value` of the row whose `key_name` is `key` in `table` (a table
// with the columns key_name and key_value). A NULL value reads as the empty
// text; without a matching row `value` keeps its content and the result is
// true. The key is a bound parameter, so any text is looked up literally.
bool getKeyValue(sqlite3* database, std::string_view table, std::string_view key, std::string& value,
                 std::string* errorText = nullptr);

// INSERT OR REPLACE of (`key`, `value`) into `table`; both are bound
// parameters, stored as the exact texts given.
bool setKeyValue(sqlite3* database, std::string_view table, std::string_view key, std::string_view value,
                 std::string* errorText = nullptr);

// Runs a single-value query: `value` = 0, then the first column of the first
// row read as a decimal unsigned 64-bit number (0 for NULL or a text that is
// not one). Later rows are not read.
bool queryUnsigned(sqlite3* database, const char* sql, std::uint64_t& value, std::string* errorText = nullptr);

// A database the engine keeps in memory that other connections of this
// process can open by its name (SQLite's "memdb" store, named once per
// call, never a file): `database` gets the read-write connection in
// serialised mode, with no bound on the store's size but SQLite's ceiling
// (kMemoryStoreCeiling) until limitSize sets one. SQLite's result code.
int openMemoryDatabase(sqlite3** database);

// How a second connection opens the database `database` has open as
// "main": the file's path, or the name of a store of openMemoryDatabase,
// with the SQLite file system ("VFS") to open it through. Empty when no
// other connection can (a private in-memory or temporary database).
struct Location {
    std::string path;
    std::string vfs;
    bool empty() const { return path.empty(); }
};
Location locationOf(sqlite3* database);

// Where a connection's "main" database lives: in the process's memory (a
// store of openMemoryDatabase), in a private temporary database (the empty
// file name: SQLite's page cache, spilling to a temporary file), or in a
// file of its own.
enum class StoreKind { kMemory, kTemporary, kFile };
StoreKind storeKindOf(sqlite3* database);

// The most bytes a store of openMemoryDatabase can ever hold: SQLite keeps
// it in one block of memory, and refuses any block of 0x7fffff00 bytes or
// more ("out of memory").
inline constexpr std::uint64_t kMemoryStoreCeiling = 0x7fffff00 - 1;

// The bytes of the "main" database's pages that hold something: its pages
// less the free ones (which later writes take first), times the page size.
// 0 when it cannot be read.
std::uint64_t usedBytes(sqlite3* database);
// The page size of the "main" database (0 when it cannot be read).
std::uint64_t pageSize(sqlite3* database);

// The bytes this process may still write on the file system that holds the
// "main" database's file (and its journal, beside it): false for a database
// without a file of its own, or when the file system cannot be asked.
bool fileSystemRoom(sqlite3* database, std::uint64_t& bytes);
// The same for the file system that holds the folder open as `folderFd`,
// or, when it is -1, the file or folder at `path`.
bool fileSystemRoom(int folderFd, const char* path, std::uint64_t& bytes);

// Bounds the "main" database at `bytes` (rounded down to whole pages): a
// write that would need more pages fails with SQLITE_FULL, and a store of
// openMemoryDatabase never holds a larger block. A database already larger
// keeps its size as its bound (SQLite never shrinks a database to a bound);
// its free pages are used first. The bound in force, in bytes (0 when it
// cannot be set).
std::uint64_t limitSize(sqlite3* database, std::uint64_t bytes);

}  // namespace DbUtils
