/*
 * Runs the DbUtils helpers against a real in-memory SQLite database. The fixture opens a fresh
 * database with one key/value table before each test and closes it afterwards, so no test sees
 * another's rows. The tests pin what reaches the caller: the text of an error, the success of a
 * query its callback stops early, and what an output argument holds after a missing row, a NULL or
 * a failure.
 */
#include "timeline/DbUtils.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

class DbUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        ASSERT_TRUE(DbUtils::exec(
            db_, "CREATE TABLE kv( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value TEXT);"));
    }
    void TearDown() override { sqlite3_close(db_); }

    // Counts through queryUnsigned, so a failure there also fails the tests that use this.
    std::int64_t rowCount() {
        std::uint64_t count = 0;
        EXPECT_TRUE(DbUtils::queryUnsigned(db_, "SELECT COUNT(*) FROM kv;", count));
        return static_cast<std::int64_t>(count);
    }

    // Starts null so that TearDown may close it even if the open failed: sqlite3_close accepts a
    // null handle.
    sqlite3* db_ = nullptr;
};

TEST_F(DbUtilsTest, ExecReportsErrorsWithTheResultCode) {
    std::string error = "kept";
    // SQLite's message replaces the earlier text before the suffix is added; 1 is SQLITE_ERROR.
    EXPECT_FALSE(DbUtils::exec(db_, "SELECT * FROM nope;", nullptr, nullptr, &error));
    EXPECT_EQ(error, "no such table: nope [dberror=1]");

    error = "before";
    // 21 is SQLITE_MISUSE, here for a null handle.
    EXPECT_FALSE(DbUtils::exec(nullptr, "SELECT 1;", nullptr, nullptr, &error));
    EXPECT_EQ(error, "before [dberror=21]");  // no message: only the suffix is appended

    EXPECT_TRUE(DbUtils::exec(db_, "INSERT INTO kv VALUES ('a', 'b');"));
}

TEST_F(DbUtilsTest, ExecCallbackThatStopsEarlyIsSuccess) {
    ASSERT_TRUE(DbUtils::exec(db_, "INSERT INTO kv VALUES ('a', '1'), ('b', '2'), ('c', '3');"));
    int rows = 0;
    // A nonzero return makes sqlite3_exec stop with SQLITE_ABORT, which the helper must not pass
    // on as a failure. The lambda captures nothing, so it converts to the plain function pointer
    // SQLite takes.
    auto firstRowOnly = [](void* argument, int, char**, char**) -> int {
        ++*static_cast<int*>(argument);
        return 1;
    };
    EXPECT_TRUE(DbUtils::exec(db_, "SELECT * FROM kv;", firstRowOnly, &rows));
    EXPECT_EQ(rows, 1);
}

TEST_F(DbUtilsTest, KeyValuesRoundTripAndMissingKeysLeaveTheValue) {
    ASSERT_TRUE(DbUtils::setKeyValue(db_, "kv", "shutdown_ok", "0"));
    ASSERT_TRUE(DbUtils::setKeyValue(db_, "kv", "shutdown_ok", "1"));  // replaces
    std::string value;
    ASSERT_TRUE(DbUtils::getKeyValue(db_, "kv", "shutdown_ok", value));
    EXPECT_EQ(value, "1");
    EXPECT_EQ(rowCount(), 1);

    // An absent key is no error and leaves the value alone, so a caller can preset a default; a
    // stored NULL, below, overwrites it with an empty text.
    value = "untouched";
    EXPECT_TRUE(DbUtils::getKeyValue(db_, "kv", "absent", value));
    EXPECT_EQ(value, "untouched");

    ASSERT_TRUE(DbUtils::exec(db_, "INSERT INTO kv VALUES ('null_value', NULL);"));
    EXPECT_TRUE(DbUtils::getKeyValue(db_, "kv", "null_value", value));
    EXPECT_EQ(value, "");
}

// Keys and values are data, never SQL: texts that would end a quoted literal,
// name a column, or carry a statement are stored and found literally.
TEST_F(DbUtilsTest, KeysAndValuesAreStoredLiterally) {
    // Inside double quotes SQLite would take key_name for the column, which equals itself in every
    // row.
    const std::vector<std::string> texts = {
        "plain",
        "with \"double\" quotes",
        "it's",
        "x\"); DROP TABLE kv; --",
        "x'); DROP TABLE kv; --",
        "key_name",
        "key_value",
        "",
        "caf\xC3\xA9 \xE2\x9C\x93",
    };
    for (const std::string& text : texts) {
        ASSERT_TRUE(DbUtils::setKeyValue(db_, "kv", text, text + "#value")) << text;
    }
    EXPECT_EQ(rowCount(), static_cast<std::int64_t>(texts.size()));
    for (const std::string& text : texts) {
        // A lookup of an absent key also returns true, so only the changed value proves that the
        // key was found.
        std::string value = "missing";
        ASSERT_TRUE(DbUtils::getKeyValue(db_, "kv", text, value)) << text;
        EXPECT_EQ(value, text + "#value") << text;
    }
}

TEST_F(DbUtilsTest, KeyValueErrorsCarryTheDatabaseText) {
    std::string error;
    std::string value = "kept";
    EXPECT_FALSE(DbUtils::getKeyValue(db_, "no_table", "k", value, &error));
    EXPECT_EQ(error, "no such table: no_table [dberror=1]");
    EXPECT_EQ(value, "kept");

    error.clear();
    EXPECT_FALSE(DbUtils::setKeyValue(db_, "kv\"; DROP TABLE kv; --", "k", "v", &error));
    EXPECT_NE(error.find("[dberror=1]"), std::string::npos) << error;
    EXPECT_EQ(rowCount(), 0);  // the table is still there

    error.clear();
    EXPECT_FALSE(DbUtils::setKeyValue(nullptr, "kv", "k", "v", &error));
    EXPECT_EQ(error, " [dberror=21]");
}

TEST_F(DbUtilsTest, QueryUnsignedReadsTheFirstColumnOfTheFirstRow) {
    struct Case {
        const char* sql;
        std::uint64_t expected;
    };
    // The largest unsigned value is given as text because SQLite's integers are signed 64-bit.
    const Case cases[] = {
        {"SELECT 42;", 42},
        {"SELECT '18446744073709551615';", 18446744073709551615ULL},
        {"SELECT NULL;", 0},
        {"SELECT 7 UNION ALL SELECT 9;", 7},
        {"SELECT 1 WHERE 0;", 0},  // no row
        {"SELECT 'not a number';", 0},
    };
    for (const Case& c : cases) {
        // Preset to 99 to show that NULL, no row and a failed query write 0 instead of leaving the
        // old value.
        std::uint64_t value = 99;
        EXPECT_TRUE(DbUtils::queryUnsigned(db_, c.sql, value)) << c.sql;
        EXPECT_EQ(value, c.expected) << c.sql;
    }
    std::uint64_t value = 99;
    EXPECT_FALSE(DbUtils::queryUnsigned(db_, "SELECT x FROM nope;", value));
    EXPECT_EQ(value, 0u);
}

}  // namespace
