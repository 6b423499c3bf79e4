// Timeline::query: the host's queries over a group's timeline rows.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/JsonText.h"
#include "config/TimelineQueryParameters.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "timeline/DbUtils.h"
#include "timeline/Timeline.h"

namespace {

constexpr const char* kTag = "Timeline";
constexpr int kReadOnlyBusyTimeoutMs = 3000;

// One bound value of the built query.
struct Binding {
    enum Kind { kText, kInteger } kind;
    std::string text;
    std::int64_t integer = 0;
};

std::int64_t clampToInt64(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// The SELECT for the parameters, every filter value a bound parameter.
std::string buildQuery(const ConfigurationObjects::TimelineQueryParameters& parameters, const std::string& groupId,
                       std::vector<Binding>& bindings) {
    std::string sql = "SELECT metadata FROM timeline_events WHERE group_id = ?";
    bindings.push_back({Binding::kText, groupId});
    if (parameters.onlyCommitted) {
        sql += " AND NOT in_progress";
    }
    if (!parameters.onlyAlias.empty()) {
        sql += " AND alias = ?";
        bindings.push_back({Binding::kText, parameters.onlyAlias});
    }
    if (!parameters.onlyNodeId.empty()) {
        sql += " AND node_id = ?";
        bindings.push_back({Binding::kText, parameters.onlyNodeId});
    }
    if (parameters.onlyDirection > 0) {
        sql += " AND direction = ?";
        bindings.push_back({Binding::kInteger, {}, parameters.onlyDirection});
    }
    if (parameters.onlyType > 0) {
        sql += " AND type = ?";
        bindings.push_back({Binding::kInteger, {}, parameters.onlyType});
    }
    if (parameters.onlyTxId > 0) {
        sql += " AND tx_id = ?";
        bindings.push_back({Binding::kInteger, {}, parameters.onlyTxId});
    }
    if (parameters.startedOnOrAfter != 0) {
        sql += " AND ts_started >= ?";
        bindings.push_back({Binding::kInteger, {}, clampToInt64(parameters.startedOnOrAfter)});
    }
    if (parameters.endedOnOrBefore != 0) {
        sql += " AND ts_ended <= ?";
        bindings.push_back({Binding::kInteger, {}, clampToInt64(parameters.endedOnOrBefore)});
    }
    sql += " ORDER BY ts_started";
    if (parameters.mostRecentFirst) {
        sql += " DESC";
    }
    if (parameters.maxCount > 0) {
        sql += " LIMIT ?";
        bindings.push_back({Binding::kInteger, {}, parameters.maxCount});
    }
    return sql;
}

// What a host's raw statement may do: read tables and call functions.
// Everything else (writes, transactions, ATTACH, PRAGMA, schema changes) is
// denied when the statement is prepared.
int readOnlyAuthorizer(void* /*argument*/, int action, const char* /*a*/, const char* /*b*/, const char* /*c*/,
                       const char* /*d*/) {
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        default:
            return SQLITE_DENY;
    }
}

// True when `tail` holds no further statement (only blanks, ';' or
// comments).
bool isEmptyTail(sqlite3* database, std::string_view tail) {
    while (!tail.empty()) {
        DbUtils::Statement next;
        std::string_view rest;
        if (next.prepare(database, tail, nullptr, &rest) != SQLITE_OK || next || rest.size() >= tail.size()) {
            return false;
        }
        tail = rest;
    }
    return true;
}

// A connection on which the host's raw statement runs read-only: a new
// read-only connection to the engine's database file, or, for a database
// in memory (which no other connection can open), the engine's own
// connection held for the whole query with query_only switched on.
class ReadOnlyConnection {
public:
    explicit ReadOnlyConnection(sqlite3* shared) {
        const char* file = sqlite3_db_filename(shared, "main");
        if (file != nullptr && *file != '\0') {
            const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
            if (sqlite3_open_v2(file, &own_, flags, nullptr) != SQLITE_OK) {
                openError_ = sqlite3_extended_errcode(own_);
                sqlite3_close_v2(own_);
                own_ = nullptr;
                return;
            }
            sqlite3_busy_timeout(own_, kReadOnlyBusyTimeoutMs);
            database_ = own_;
        } else {
            lock_ = std::make_unique<DbUtils::ConnectionLock>(shared);
            database_ = shared;
            DbUtils::exec(database_, "PRAGMA query_only = 1;");
        }
        sqlite3_db_config(database_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    }
    ~ReadOnlyConnection() {
        if (own_ != nullptr) {
            sqlite3_close_v2(own_);
        } else if (database_ != nullptr) {
            DbUtils::exec(database_, "PRAGMA query_only = 0;");
        }
    }
    ReadOnlyConnection(const ReadOnlyConnection&) = delete;
    ReadOnlyConnection& operator=(const ReadOnlyConnection&) = delete;

    sqlite3* get() const { return database_; }
    int openError() const { return openError_; }

private:
    sqlite3* own_ = nullptr;
    sqlite3* database_ = nullptr;
    int openError_ = SQLITE_CANTOPEN;
    std::unique_ptr<DbUtils::ConnectionLock> lock_;
};

// Compact text; invalid UTF-8 replaced.
std::string dumpText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// Prepares the host's raw statement on `database` and checks that it is one
// read-only statement. SQLITE_OK, or the code with `errorText` filled.
int prepareRaw(sqlite3* database, const std::string& sql, DbUtils::Statement& statement, std::string& errorText) {
    sqlite3_set_authorizer(database, readOnlyAuthorizer, nullptr);
    std::string_view tail;
    int result = statement.prepare(database, sql, &errorText, &tail);
    const bool onlyOne = result == SQLITE_OK && isEmptyTail(database, tail);
    sqlite3_set_authorizer(database, nullptr, nullptr);
    if (result != SQLITE_OK) {
        return result;
    }
    if (!statement || !onlyOne || !sqlite3_stmt_readonly(statement.get())) {
        statement = DbUtils::Statement();
        errorText = "only a single read-only statement may be queried";
        DbUtils::describeError(nullptr, SQLITE_AUTH, errorText);
        return SQLITE_AUTH;
    }
    return SQLITE_OK;
}

}  // namespace

std::string Timeline::query(const char* parametersJson) const {
    ConfigurationObjects::TimelineQueryParameters parameters;
    if (parametersJson != nullptr && *parametersJson != '\0' && !parameters.deserialize(parametersJson)) {
        LOGE(kTag, "cannot deserialize query parameters");
        parameters.clear();
    }
    const bool raw = !parameters.sql.empty();
    Utils::Stopwatch stopwatch;

    // Raw queries' records; a normal query's events go straight into their
    // text, one parsed metadata document at a time.
    nlohmann::json rows = nlohmann::json::array();
    std::string events;
    std::uint64_t count = 0;
    std::uint64_t smallestStarted = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t largestEnded = 0;
    std::string errorText;
    bool success = false;

    sqlite3* shared = settings_.database;
    if (shared == nullptr) {
        DbUtils::describeError(nullptr, SQLITE_MISUSE, errorText);
    } else if (raw) {
        ReadOnlyConnection connection(shared);
        sqlite3* database = connection.get();
        DbUtils::Statement statement;
        if (database == nullptr) {
            DbUtils::describeError(nullptr, connection.openError(), errorText);
        } else if (DbUtils::exec(database, "BEGIN TRANSACTION;", nullptr, nullptr, &errorText) &&
                   prepareRaw(database, parameters.sql, statement, errorText) == SQLITE_OK) {
            const int columns = sqlite3_column_count(statement.get());
            int result;
            while ((result = statement.step()) == SQLITE_ROW) {
                if (columns == 0) {
                    LOGE(kTag, "no columns passed to callback");
                    continue;
                }
                nlohmann::json record = nlohmann::json::object();
                for (int column = 0; column < columns; ++column) {
                    const char* name = sqlite3_column_name(statement.get(), column);
                    record[name != nullptr ? name : ""] = columnText(statement.get(), column);
                }
                rows.push_back(std::move(record));
                ++count;
            }
            success = result == SQLITE_DONE;
            if (!success) {
                DbUtils::describeError(database, result, errorText);
            }
        }
        if (database != nullptr) {
            statement = DbUtils::Statement();
            // The transaction only ever read; rolling back leaves nothing
            // open on the connection.
            DbUtils::exec(database, "ROLLBACK TRANSACTION;");
        }
        if (!success) {
            LOGE(kTag, "raw timeline query refused or failed: %s", errorText.c_str());
        }
    } else {
        std::vector<Binding> bindings;
        const std::string sql = buildQuery(parameters, groupId_, bindings);
        DbUtils::Statement statement;
        int result = statement.prepare(shared, sql, &errorText);
        for (std::size_t i = 0; result == SQLITE_OK && i < bindings.size(); ++i) {
            const int index = static_cast<int>(i) + 1;
            result = bindings[i].kind == Binding::kText ? statement.bindText(index, bindings[i].text)
                                                        : statement.bindInt64(index, bindings[i].integer);
            if (result != SQLITE_OK) {
                DbUtils::describeError(shared, result, errorText);
            }
        }
        if (result == SQLITE_OK) {
            nlohmann::json document;
            while ((result = statement.step()) == SQLITE_ROW) {
                if (sqlite3_column_count(statement.get()) == 0) {
                    LOGE(kTag, "no columns passed to callback");
                    continue;
                }
                const std::string metadata = columnText(statement.get(), 0);
                if (metadata.empty()) {
                    LOGE(kTag, "null or empty metadata");
                    continue;
                }
                std::uint64_t started = 0;
                std::uint64_t ended = 0;
                const nlohmann::json* event = ConfigurationObjects::parseJsonText(metadata, document)
                                                  ? TimelineEvent::findEvent(document, started, ended)
                                                  : nullptr;
                if (event == nullptr) {
                    LOGE(kTag, "cannot deserialize metadata [%s]", metadata.c_str());
                    continue;
                }
                smallestStarted = std::min(smallestStarted, started);
                largestEnded = std::max(largestEnded, ended);
                if (count > 0) {
                    events += ',';
                }
                events += dumpText(*event);
                ++count;
            }
            success = result == SQLITE_DONE;
            if (!success) {
                DbUtils::describeError(shared, result, errorText);
            }
        }
    }

    // The report as compact JSON with its keys in ascending order.
    try {
        const bool withTimes = success && !raw && count > 0;
        std::string report = "{";
        const auto key = [&report](const char* name) {
            if (report.size() > 1) {
                report += ',';
            }
            report += '"';
            report += name;
            report += "\":";
        };
        if (success) {
            key("count");
            report += std::to_string(count);
        }
        if (withTimes) {
            key("ended");
            report += std::to_string(largestEnded);
        }
        if (!success) {
            key("errorMessage");
            report += dumpText(nlohmann::json(errorText));
        }
        if (success && !raw) {
            key("events");
            report += '[';
            report += events;
            report += ']';
        }
        key("execMs");
        report += dumpText(nlohmann::json(stopwatch.elapsedMillis()));
        if (success && raw) {
            key("records");
            report += dumpText(rows);
        }
        if (withTimes) {
            key("started");
            report += std::to_string(smallestStarted);
        }
        key("success");
        report += success ? "true" : "false";
        report += '}';
        return report;
    } catch (const std::exception&) {
        return R"({"success":false})";
    }
}
