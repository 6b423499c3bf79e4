#include "timeline/DbUtils.h"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

namespace DbUtils {
namespace {

// The longest result is 10 characters, an 11-character int, the bracket and the terminator, 23
// bytes in all, so the 32-byte array never truncates it.
void appendResultCode(std::string& text, int code) {
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), " [dberror=%d]", code);
    text += suffix;
}

// Fills `errorText` for a failed prepared-statement call on `database`.
bool fail(sqlite3* database, int code, std::string* errorText) {
    // The message is taken at once, because the next call on the connection may replace it.
    // Callers must therefore fail before their Statement is finalised, which `return fail(...)`
    // does: the result is computed before locals are destroyed.
    if (errorText != nullptr) {
        describeError(database, code, *errorText);
    }
    return false;
}

// Table names cannot be bound: they are written as quoted identifiers (inner
// quotes doubled), which names the same table for every plain name and can
// never end the identifier early.
void appendQuotedIdentifier(std::string& sql, std::string_view name) {
    sql += '"';
    for (char c : name) {
        // Example: the name a"b is written as "a""b", which SQLite reads back as a"b.
        if (c == '"') {
            sql += '"';
        }
        sql += c;
    }
    sql += '"';
}

int readUnsignedRow(void* argument, int columnCount, char** values, char** /*columnNames*/) {
    auto* value = static_cast<std::uint64_t*>(argument);
    if (columnCount > 0 && values[0] != nullptr) {
        const std::string_view text(values[0]);
        std::uint64_t parsed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // On a parse error the target stays as it was, so the 0 that queryUnsigned stored
        // beforehand is the answer.
        if (error == std::errc()) {
            *value = parsed;
        }
    }
    return 1;  // one row is enough
}

}  // namespace

void describeError(sqlite3* database, int code, std::string& errorText) {
    const char* message = database != nullptr ? sqlite3_errmsg(database) : nullptr;
    if (message != nullptr) {
        errorText = message;
    }
    appendResultCode(errorText, code);
}

ConnectionLock::ConnectionLock(sqlite3* database)
    : mutex_(database != nullptr ? sqlite3_db_mutex(database) : nullptr) {
    sqlite3_mutex_enter(mutex_);  // a null mutex is a no-op
}

// The mutex belongs to the connection, so the connection must stay open until this has run. A null
// mutex is a no-op here too.
ConnectionLock::~ConnectionLock() {
    sqlite3_mutex_leave(mutex_);
}

Statement::~Statement() {
    sqlite3_finalize(statement_);
}

// The source is left null, so its destructor finalises nothing and the statement has one owner.
Statement::Statement(Statement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    // Without this test, a self-assignment would finalise the statement and then keep the dead
    // pointer.
    if (this != &other) {
        sqlite3_finalize(statement_);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

int Statement::prepare(sqlite3* database, std::string_view sql, std::string* errorText, std::string_view* tail) {
    sqlite3_finalize(statement_);
    // Cleared before the early returns below, so a failed prepare leaves an empty holder and not a
    // finalised pointer.
    statement_ = nullptr;
    if (database == nullptr) {
        fail(nullptr, SQLITE_MISUSE, errorText);
        return SQLITE_MISUSE;
    }
    // SQLite takes the length as an int, and a negative one would make it read up to a NUL. The
    // null connection passed to fail keeps an unrelated earlier message out of the error text.
    if (sql.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        fail(nullptr, SQLITE_TOOBIG, errorText);
        return SQLITE_TOOBIG;
    }
    const char* end = nullptr;
    const int result =
        sqlite3_prepare_v2(database, sql.data(), static_cast<int>(sql.size()), &statement_, &end);
    if (result != SQLITE_OK) {
        fail(database, result, errorText);
    }
    // SQLite's end pointer lies within `sql`, so the tail is a view of the caller's text and lives
    // only as long as it. Example: for "SELECT 1; SELECT 2" the offset is 9 and the tail is "
    // SELECT 2".
    if (tail != nullptr) {
        *tail = end != nullptr ? sql.substr(static_cast<std::size_t>(end - sql.data())) : std::string_view();
    }
    return result;
}

// Like the other binders, this works only before the first step after prepare or reset; on a
// running statement SQLite answers SQLITE_MISUSE.
int Statement::bindText(int index, std::string_view text) {
    return sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

int Statement::bindInt(int index, std::int32_t value) {
    return sqlite3_bind_int(statement_, index, value);
}

int Statement::bindInt64(int index, std::int64_t value) {
    return sqlite3_bind_int64(statement_, index, value);
}

int Statement::step() {
    return statement_ != nullptr ? sqlite3_step(statement_) : SQLITE_MISUSE;
}

// sqlite3_reset alone keeps the old bindings; clearing them makes a parameter that is not bound
// again NULL instead of the previous run's value. The result of sqlite3_reset is ignored because
// it repeats the last step's error.
void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

bool exec(sqlite3* database, const char* sql, RowCallback callback, void* argument, std::string* errorText) {
    if (database == nullptr) {
        // What sqlite3_exec answers for a missing connection, without relying
        // on its misuse handling.
        if (errorText != nullptr) {
            appendResultCode(*errorText, SQLITE_MISUSE);
        }
        return false;
    }
    char* message = nullptr;
    const int result = sqlite3_exec(database, sql != nullptr ? sql : "", callback, argument, &message);
    // A non-zero return from the callback, as readUnsignedRow gives after its first row, makes
    // sqlite3_exec answer SQLITE_ABORT.
    const bool ok = result == SQLITE_OK || result == SQLITE_ABORT;
    if (errorText != nullptr) {
        if (message != nullptr) {
            *errorText = message;
        }
        if (!ok) {
            appendResultCode(*errorText, result);
        }
    }
    // SQLite allocated the message, so it must be freed with sqlite3_free, whether or not the
    // caller wanted the text.
    sqlite3_free(message);
    return ok;
}

bool getKeyValue(sqlite3* database, std::string_view table, std::string_view key, std::string& value,
                 std::string* errorText) {
    if (database == nullptr) {
        return fail(nullptr, SQLITE_MISUSE, errorText);
    }
    std::string sql = "SELECT key_value FROM ";
    appendQuotedIdentifier(sql, table);
    sql += " WHERE key_name = ?1;";
    Statement statement;
    int result = statement.prepare(database, sql, errorText);
    if (result != SQLITE_OK) {
        // prepare has already filled the error text.
        return false;
    }
    if ((result = statement.bindText(1, key)) != SQLITE_OK) {
        return fail(database, result, errorText);
    }
    result = sqlite3_step(statement.get());
    if (result == SQLITE_ROW) {
        // The text is fetched before its length: this call may convert the column to UTF-8, and
        // the byte count must be that of the converted text. The pointer dies with the statement,
        // hence the copy into `value`.
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        const int length = sqlite3_column_bytes(statement.get(), 0);
        value.assign(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                     text != nullptr ? static_cast<std::size_t>(length) : 0);
        return true;
    }
    // No row is a success that leaves `value` alone, so a caller can put a default there first.
    if (result == SQLITE_DONE) {
        return true;
    }
    return fail(database, result, errorText);
}

// Replacing relies on a unique constraint on key_name; in a table without one, each call would add
// another row.
bool setKeyValue(sqlite3* database, std::string_view table, std::string_view key, std::string_view value,
                 std::string* errorText) {
    if (database == nullptr) {
        return fail(nullptr, SQLITE_MISUSE, errorText);
    }
    std::string sql = "INSERT OR REPLACE INTO ";
    appendQuotedIdentifier(sql, table);
    sql += " (key_name, key_value) VALUES (?1, ?2);";
    Statement statement;
    int result = statement.prepare(database, sql, errorText);
    if (result != SQLITE_OK) {
        return false;
    }
    if ((result = statement.bindText(1, key)) != SQLITE_OK || (result = statement.bindText(2, value)) != SQLITE_OK) {
        return fail(database, result, errorText);
    }
    result = sqlite3_step(statement.get());
    // An INSERT without RETURNING yields no rows, so SQLITE_DONE is its only success.
    if (result != SQLITE_DONE) {
        return fail(database, result, errorText);
    }
    return true;
}

bool queryUnsigned(sqlite3* database, const char* sql, std::uint64_t& value, std::string* errorText) {
    // The callback writes only when it gets a number; this covers no row, NULL and unreadable
    // text.
    value = 0;
    return exec(database, sql, readUnsignedRow, &value, errorText);
}

int openMemoryDatabase(sqlite3** database) {
    // Unique within the process; the leading '/' is what makes a memdb
    // store shared by its name.
    static std::atomic<std::uint64_t> opened{0};
    // The atomic increment gives concurrent callers different numbers. In process 4242 the first
    // store is "/ondrix-engine-4242-1".
    const std::string name = "/ondrix-engine-" + std::to_string(::getpid()) + "-" + std::to_string(++opened);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int result = sqlite3_open_v2(name.c_str(), database, flags, "memdb");
    if (result == SQLITE_OK) {
        // Replaces SQLite's default limit for memdb stores, which would otherwise apply. The call
        // writes the resulting limit back, so it needs a variable.
        sqlite3_int64 unbounded = std::numeric_limits<sqlite3_int64>::max();
        sqlite3_file_control(*database, "main", SQLITE_FCNTL_SIZE_LIMIT, &unbounded);
    }
    return result;
}

Location locationOf(sqlite3* database) {
    Location location;
    const char* path = database != nullptr ? sqlite3_db_filename(database, "main") : nullptr;
    sqlite3_vfs* vfs = nullptr;
    // Path and VFS are filled together or not at all, so a non-empty Location always has a path
    // whose VFS was found.
    if (path == nullptr || path[0] == '\0' ||
        sqlite3_file_control(database, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) != SQLITE_OK || vfs == nullptr) {
        return location;
    }
    location.path = path;
    location.vfs = vfs->zName != nullptr ? vfs->zName : "";
    return location;
}

StoreKind storeKindOf(sqlite3* database) {
    const char* path = database != nullptr ? sqlite3_db_filename(database, "main") : nullptr;
    // Must come before the VFS test: an empty name means a private database whatever its VFS. A
    // named store whose VFS cannot be read counts as a file.
    if (path == nullptr || path[0] == '\0') {
        return StoreKind::kTemporary;
    }
    sqlite3_vfs* vfs = nullptr;
    if (sqlite3_file_control(database, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) == SQLITE_OK && vfs != nullptr &&
        vfs->zName != nullptr && std::string_view(vfs->zName) == "memdb") {
        return StoreKind::kMemory;
    }
    return StoreKind::kFile;
}

std::uint64_t pageSize(sqlite3* database) {
    std::uint64_t size = 0;
    return queryUnsigned(database, "PRAGMA main.page_size;", size) ? size : 0;
}

std::uint64_t usedBytes(sqlite3* database) {
    std::uint64_t pages = 0;
    std::uint64_t freePages = 0;
    if (!queryUnsigned(database, "PRAGMA main.page_count;", pages) ||
        !queryUnsigned(database, "PRAGMA main.freelist_count;", freePages)) {
        return 0;
    }
    // The two counts come from separate statements, between which another thread may write, so the
    // subtraction is guarded against wrapping. Example: 100 pages, 30 of them free, at 4096 bytes
    // give 286720.
    return (pages > freePages ? pages - freePages : 0) * pageSize(database);
}

bool fileSystemRoom(sqlite3* database, std::uint64_t& bytes) {
    bytes = 0;
    // The kind is tested first because a memory store's name also starts with '/' and would be
    // taken for a path.
    return storeKindOf(database) == StoreKind::kFile &&
           fileSystemRoom(-1, sqlite3_db_filename(database, "main"), bytes);
}

bool fileSystemRoom(int folderFd, const char* path, std::uint64_t& bytes) {
    bytes = 0;
    struct statvfs status {};
    if ((folderFd >= 0 ? ::fstatvfs(folderFd, &status) : ::statvfs(path, &status)) != 0) {
        return false;
    }
    // The blocks kept for the superuser are the superuser's to write.
    const std::uint64_t blocks = ::geteuid() == 0 ? status.f_bfree : status.f_bavail;
    // statvfs counts blocks in units of f_frsize, not f_bsize.
    bytes = blocks * status.f_frsize;
    return true;
}

std::uint64_t limitSize(sqlite3* database, std::uint64_t bytes) {
    const std::uint64_t page = pageSize(database);
    // Also keeps the division below from dividing by zero.
    if (page == 0) {
        return 0;
    }
    // SQLite counts pages in 32 bits, and takes no bound of 0 pages.
    const std::uint64_t pages = std::clamp<std::uint64_t>(bytes / page, 1, 0xfffffffe);
    std::uint64_t inForce = 0;
    if (!queryUnsigned(database, ("PRAGMA main.max_page_count = " + std::to_string(pages) + ";").c_str(), inForce)) {
        return 0;
    }
    if (storeKindOf(database) == StoreKind::kMemory) {
        // The store grows its one block up to this size, never past it.
        sqlite3_int64 limit = static_cast<sqlite3_int64>(inForce * page);
        sqlite3_file_control(database, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit);
    }
    return inForce * page;
}

}  // namespace DbUtils
