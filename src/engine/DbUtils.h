// Helpers through which every SQL text of the engine database is run and its
// key/value tables are read and written.
//
// Error texts have one form: SQLite's message followed by " [dberror=N]"
// with the result code. A null connection is SQLite's misuse code (21).
//
// Threads: the engine opens its connection in serialised mode, so any thread
// may use these with the shared handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3;

namespace DbUtils {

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

}  // namespace DbUtils
