// The text functions a raw timeline statement calls in their bounded forms
// (RawQueryFunctions): instr, replace, trim, ltrim, rtrim, like (with and
// without ESCAPE) and glob read the patterns, sets and texts of a host's
// statement; zeroblob its sizes. Each call must answer as SQLite's own function does on a plain
// connection: the same type and bytes, or the same error.
//
// Input: one byte choosing the function, then each argument as one byte of
// kind (text, blob, integer or NULL) and one of length, then that many bytes
// (fewer at the end of the input).
#include <sqlite3.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "timeline/RawQueryFunctions.h"

namespace {

struct Function {
    const char* sql;
    int arguments;
};

constexpr Function kFunctions[] = {
    {"SELECT instr(?1, ?2)", 2},    {"SELECT replace(?1, ?2, ?3)", 3}, {"SELECT trim(?1, ?2)", 2},
    {"SELECT ltrim(?1, ?2)", 2},    {"SELECT rtrim(?1, ?2)", 2},       {"SELECT like(?1, ?2)", 2},
    {"SELECT like(?1, ?2, ?3)", 3}, {"SELECT glob(?1, ?2)", 2},        {"SELECT zeroblob(?1)", 1},
};

// A connection of its own for the process: SQLite's functions, or the
// bounded ones.
sqlite3* openConnection(bool bounded) {
    sqlite3* database = nullptr;
    FUZZ_CHECK(sqlite3_open(":memory:", &database) == SQLITE_OK, "an in-memory database opens");
    if (bounded) {
        FUZZ_CHECK(RawQueryFunctions::install(database) == SQLITE_OK, "the bounded functions install");
    }
    return database;
}

// What one call answered: its type and bytes, or its error.
std::string answer(sqlite3* database, const Function& function, const std::vector<int>& kinds,
                   const std::vector<std::string>& values) {
    sqlite3_stmt* statement = nullptr;
    FUZZ_CHECK(sqlite3_prepare_v2(database, function.sql, -1, &statement, nullptr) == SQLITE_OK, "prepared");
    for (int i = 0; i < function.arguments; ++i) {
        const std::string& value = values[static_cast<std::size_t>(i)];
        switch (kinds[static_cast<std::size_t>(i)]) {
            case 0:
                sqlite3_bind_text(statement, i + 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
                break;
            case 1:
                sqlite3_bind_blob(statement, i + 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
                break;
            case 2:
                sqlite3_bind_int64(statement, i + 1, static_cast<sqlite3_int64>(value.size()) - 100);
                break;
            default:
                sqlite3_bind_null(statement, i + 1);
                break;
        }
    }
    std::string out;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        out = std::to_string(sqlite3_column_type(statement, 0)) + ":";
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
        out.append(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    } else {
        out = std::string("error:") + sqlite3_errmsg(database);
    }
    sqlite3_finalize(statement);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    static sqlite3* const plain = openConnection(false);
    static sqlite3* const bounded = openConnection(true);
    fuzz::InputReader input(data, size);
    const Function& function = kFunctions[input.byte() % std::size(kFunctions)];
    std::vector<int> kinds;
    std::vector<std::string> values;
    for (int i = 0; i < function.arguments; ++i) {
        // Mostly texts; the lengths keep every call far within the bounds.
        const std::uint8_t kind = input.byte();
        kinds.push_back(kind < 160 ? 0 : kind < 208 ? 1 : kind < 240 ? 2 : 3);
        const std::vector<std::uint8_t> bytes = input.bytes(input.byte());
        values.emplace_back(bytes.begin(), bytes.end());
    }
    FUZZ_CHECK(answer(bounded, function, kinds, values) == answer(plain, function, kinds, values),
               "the bounded function answers as SQLite's own");
    return 0;
}
