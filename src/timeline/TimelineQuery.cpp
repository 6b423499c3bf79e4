// Timeline::query: the host's queries over a group's timeline rows, each
// bounded in time and size, and their task on the executor.
#include <ondrix/ondrix.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/JsonText.h"
#include "config/TimelineQueryParameters.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/TaskExecutor.h"
#include "platform/Process.h"
#include "timeline/DbUtils.h"
#include "timeline/EventEnvelopeReader.h"
#include "timeline/ITimelineStore.h"
#include "timeline/RawQueryFunctions.h"
#include "timeline/RawQueryMemory.h"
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

// The functions a raw statement may call: what a report reads and shapes
// values with (text, numbers, dates, JSON, aggregates and window functions),
// and the value makers random, randomblob and zeroblob. instr, replace,
// trim, like, glob, randomblob and zeroblob run as RawQueryFunctions'
// versions, which hold what they build to the raw value bound. Anything else is refused, among them what
// reaches past the data: fts3_tokenizer (reads and sets pointers of the
// process), load_extension, the full-text and R-tree helpers, and the
// connection and build details (changes, last_insert_rowid, sqlite_version,
// sqlite_compileoption_*), as well as any function a later SQLite or an
// extension adds; and json_patch, whose work grows with the product of its
// objects' members within one step. Sorted, lower case.
constexpr std::string_view kAllowedFunctions[] = {
    "->", "->>", "abs", "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "avg", "ceil", "ceiling", "char",
    "coalesce", "cos", "cosh", "count", "cume_dist", "current_date", "current_time", "current_timestamp", "date",
    "datetime", "degrees", "dense_rank", "exp", "first_value", "floor", "format", "glob", "group_concat", "hex",
    "ifnull", "iif", "instr", "json", "json_array", "json_array_length", "json_extract", "json_group_array",
    "json_group_object", "json_insert", "json_object", "json_quote", "json_remove", "json_replace",
    "json_set", "json_type", "json_valid", "julianday", "lag", "last_value", "lead", "length", "like", "likelihood",
    "likely", "ln", "log", "log10", "log2", "lower", "ltrim", "max", "min", "mod", "nth_value", "ntile", "nullif",
    "percent_rank", "pi", "pow", "power", "printf", "quote", "radians", "random", "randomblob", "rank", "replace",
    "round", "row_number", "rtrim", "sign", "sin", "sinh", "soundex", "sqrt", "strftime", "substr", "substring",
    "sum", "tan", "tanh", "time", "total", "trim", "trunc", "typeof", "unicode", "unixepoch", "unlikely", "upper",
    "zeroblob",
};
static_assert(std::ranges::is_sorted(kAllowedFunctions));

bool isAllowedFunction(const char* name) {
    if (name == nullptr) {
        return false;
    }
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::ranges::binary_search(kAllowedFunctions, std::string_view(lower));
}

// What a host's raw statement may do: read tables and call the functions
// above. Everything else (writes, transactions, ATTACH, PRAGMA, schema
// changes, other functions) is denied when the statement is prepared.
int readOnlyAuthorizer(void* /*argument*/, int action, const char* /*a*/, const char* b, const char* /*c*/,
                       const char* /*d*/) {
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_FUNCTION:
            // The function's name is the second text.
            return isAllowedFunction(b) ? SQLITE_OK : SQLITE_DENY;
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

// How many SQLite virtual-machine steps pass between two looks at the clock.
// SQLite looks only where its program jumps or hands over a row; one step
// of a raw statement may cost up to about a millisecond (a function over a
// value of its longest), so the clock is read often.
constexpr int kStepsPerDeadlineCheck = 100;

// The connection one query runs on, read-only and bounded: a new read-only
// connection to the engine's database (a file, or a store in memory that
// other connections open by its name), or, for a filtered query over a
// private database (which no other connection can open), the engine's own
// connection held for the whole query with query_only switched on. A raw
// statement always gets a connection of its own, with its temporary tables
// and sorts in memory (where RawQueryMemory bounds them), the statement
// bound of TimelineQueryLimits and RawQueryFunctions' functions. The
// deadline's progress handler and the limits stay on until unbind(), which
// the query calls before its closing statements (a rollback must never be
// stopped); the shared connection gets its own settings back.
class QueryConnection {
public:
    QueryConnection(sqlite3* shared, const DbUtils::Location& location, const TimelineQueryLimits& limits, bool raw,
                    QueryDeadline& deadline) {
        if (raw && location.empty()) {
            openError_ = SQLITE_CANTOPEN;
            openErrorText_ =
                "raw queries need a database in memory or in a file: a private temporary one is not "
                "open to them";
            return;
        }
        if (raw && !RawQueryMemory::inEffect()) {
            openError_ = SQLITE_NOMEM;
            openErrorText_ = "raw queries cannot be bounded: " + RawQueryMemory::whyNotInEffect();
            return;
        }
        if (!location.empty()) {
            const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
            if (sqlite3_open_v2(location.path.c_str(), &own_, flags, location.vfs.c_str()) != SQLITE_OK) {
                openError_ = sqlite3_extended_errcode(own_);
                sqlite3_close_v2(own_);
                own_ = nullptr;
                return;
            }
            sqlite3_busy_timeout(own_,
                                 static_cast<int>(std::min<std::uint32_t>(kReadOnlyBusyTimeoutMs, limits.maxRunMs)));
            database_ = own_;
        } else {
            lock_ = std::make_unique<DbUtils::ConnectionLock>(shared);
            database_ = shared;
            DbUtils::exec(database_, "PRAGMA query_only = 1;");
        }
        sqlite3_db_config(database_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        if (raw) {
            int installed = RawQueryFunctions::install(database_);
            if (installed == SQLITE_OK && !DbUtils::exec(database_, "PRAGMA temp_store = MEMORY;")) {
                installed = SQLITE_ERROR;
            }
            if (installed != SQLITE_OK) {
                openError_ = installed;
                openErrorText_ = sqlite3_errmsg(database_);
                release();
                return;
            }
        }
        // What a statement reads: any value a report may carry. What a raw
        // one builds is held lower by its functions (RawQueryFunctions).
        previousLength_ = sqlite3_limit(database_, SQLITE_LIMIT_LENGTH, clampToLimit(limits.maxReportBytes));
        previousSqlLength_ = sqlite3_limit(database_, SQLITE_LIMIT_SQL_LENGTH,
                                           raw ? clampToLimit(limits.maxRawSqlBytes) : -1);
        sqlite3_progress_handler(database_, kStepsPerDeadlineCheck, &QueryDeadline::onProgress, &deadline);
        bound_ = true;
    }
    ~QueryConnection() {
        unbind();
        release();
    }
    QueryConnection(const QueryConnection&) = delete;
    QueryConnection& operator=(const QueryConnection&) = delete;

    void unbind() {
        if (bound_) {
            sqlite3_progress_handler(database_, 0, nullptr, nullptr);
            sqlite3_limit(database_, SQLITE_LIMIT_LENGTH, previousLength_);
            sqlite3_limit(database_, SQLITE_LIMIT_SQL_LENGTH, previousSqlLength_);
            bound_ = false;
        }
    }

    // Null when the connection could not be made ready (openError()).
    sqlite3* get() const { return database_; }
    int openError() const { return openError_; }
    // Why, in the report's form.
    std::string openErrorText() const {
        std::string text = openErrorText_;
        DbUtils::describeError(nullptr, openError_, text);
        return text;
    }

private:
    static int clampToLimit(std::size_t bytes) {
        return static_cast<int>(std::clamp<std::size_t>(bytes, 1, std::numeric_limits<int>::max()));
    }

    void release() {
        if (own_ != nullptr) {
            sqlite3_close_v2(own_);
            own_ = nullptr;
        } else if (database_ != nullptr) {
            DbUtils::exec(database_, "PRAGMA query_only = 0;");
        }
        database_ = nullptr;
        lock_.reset();
    }

    sqlite3* own_ = nullptr;
    sqlite3* database_ = nullptr;
    int openError_ = SQLITE_CANTOPEN;
    std::string openErrorText_;
    int previousLength_ = 0;
    int previousSqlLength_ = 0;
    bool bound_ = false;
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

// Why a query stopped before its statement was done, beyond what SQLite
// says.
enum class Overrun { kNone, kTime, kSize, kMemory, kStopped };

// The error text of a query (a raw one when `raw`) that ran out of its
// limits.
std::string overrunText(Overrun overrun, const TimelineQueryLimits& limits, bool raw = true) {
    std::string text;
    if (overrun == Overrun::kTime) {
        text = "query ran longer than its limit of " + std::to_string(limits.maxRunMs) + " ms";
        DbUtils::describeError(nullptr, SQLITE_INTERRUPT, text);
    } else if (overrun == Overrun::kMemory) {
        text = "raw query needed more memory than its bound of " + std::to_string(limits.maxRawMemoryBytes) + " bytes";
        DbUtils::describeError(nullptr, SQLITE_NOMEM, text);
    } else if (overrun == Overrun::kStopped) {
        text = std::string(raw ? "raw query" : "query") + " stopped: the timelines are stopping";
        DbUtils::describeError(nullptr, SQLITE_INTERRUPT, text);
    } else {
        text = "report larger than its limit of " + std::to_string(limits.maxReportBytes) + " bytes";
        DbUtils::describeError(nullptr, SQLITE_TOOBIG, text);
    }
    return text;
}

// The bytes of the row's values (read as text, which is how the report
// holds them); false when a value could not be read as text (no memory
// for its conversion).
bool rowBytes(sqlite3_stmt* statement, int columns, std::size_t& bytes) {
    bytes = 0;
    for (int column = 0; column < columns; ++column) {
        if (sqlite3_column_text(statement, column) == nullptr &&
            sqlite3_column_type(statement, column) != SQLITE_NULL) {
            return false;
        }
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    }
    return true;
}

// What one query hands to the connection that runs its statement and gets
// back from it.
struct QueryRun {
    QueryRun(const ConfigurationObjects::TimelineQueryParameters& parameters, std::string groupId,
             const TimelineQueryLimits& limits, sqlite3* shared)
        : parameters(parameters),
          groupId(std::move(groupId)),
          limits(limits),
          shared(shared),
          location(DbUtils::locationOf(shared)),
          deadline(limits.maxRunMs) {}

    const ConfigurationObjects::TimelineQueryParameters parameters;
    const std::string groupId;
    const TimelineQueryLimits limits;
    // The engine's connection: used only for a filtered query over a
    // private database (`location` empty), which no other connection can
    // open.
    sqlite3* const shared;
    const DbUtils::Location location;
    QueryDeadline deadline;

    std::string rows;
    std::uint64_t count = 0;
    std::uint64_t smallestStarted = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t largestEnded = 0;
    bool success = false;
    std::string errorText;

    bool raw() const { return !parameters.sql.empty(); }

    // Runs the statement and fills the results above. `open` is told the
    // connection once it is ready and null before it closes.
    void execute(const std::function<void(sqlite3*)>& open = {});

    // For a statement run on a thread of its own: the waiting side's view.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    sqlite3* running = nullptr;
};

void QueryRun::execute(const std::function<void(sqlite3*)>& open) {
    const bool isRaw = raw();
    Overrun overrun = Overrun::kNone;
    // True once the row text would outgrow the limit with `more` bytes.
    const auto tooLarge = [this](std::size_t more) { return rows.size() + more > limits.maxReportBytes; };

    QueryConnection connection(shared, location, limits, isRaw, deadline);
    sqlite3* database = connection.get();
    DbUtils::Statement statement;
    int result = SQLITE_OK;
    if (database == nullptr) {
        result = connection.openError();
        errorText = connection.openErrorText();
    } else {
        if (open) {
            open(database);
        }
        if (isRaw) {
            // The transaction only ever reads; it is rolled back below.
            if (!DbUtils::exec(database, "BEGIN TRANSACTION;", nullptr, nullptr, &errorText)) {
                result = SQLITE_ERROR;
            } else {
                result = prepareRaw(database, parameters.sql, statement, errorText);
            }
        } else {
            std::vector<Binding> bindings;
            result = statement.prepare(database, buildQuery(parameters, groupId, bindings), &errorText);
            for (std::size_t i = 0; result == SQLITE_OK && i < bindings.size(); ++i) {
                const int index = static_cast<int>(i) + 1;
                result = bindings[i].kind == Binding::kText ? statement.bindText(index, bindings[i].text)
                                                            : statement.bindInt64(index, bindings[i].integer);
                if (result != SQLITE_OK) {
                    DbUtils::describeError(database, result, errorText);
                }
            }
        }
    }
    if (database != nullptr && result == SQLITE_OK) {
        const int columns = sqlite3_column_count(statement.get());
        nlohmann::json document;
        const RawQueryFunctions::BoundsScope boundsScope(
            deadline, std::min(limits.maxReportBytes, limits.maxRawValueBytes));
        std::optional<RawQueryMemory::Scope> memoryScope;
        if (isRaw) {
            memoryScope.emplace(limits.maxRawMemoryBytes, deadline);
        }
        while ((result = statement.step()) == SQLITE_ROW) {
            if (deadline.passed()) {
                overrun = deadline.cancelled() ? Overrun::kStopped : Overrun::kTime;
                break;
            }
            if (columns == 0) {
                LOGE(kTag, "no columns passed to callback");
                continue;
            }
            std::size_t bytes = 0;
            if (!rowBytes(statement.get(), isRaw ? columns : 1, bytes)) {
                result = SQLITE_NOMEM;
                break;
            }
            if (tooLarge(bytes)) {
                overrun = Overrun::kSize;
                break;
            }
            if (isRaw) {
                nlohmann::json record = nlohmann::json::object();
                for (int column = 0; column < columns; ++column) {
                    const char* name = sqlite3_column_name(statement.get(), column);
                    record[name != nullptr ? name : ""] = columnText(statement.get(), column);
                }
                if (count > 0) {
                    rows += ',';
                }
                rows += dumpText(record);
            } else {
                const std::string metadata = columnText(statement.get(), 0);
                if (metadata.empty()) {
                    LOGE(kTag, "null or empty metadata");
                    continue;
                }
                std::uint64_t started = 0;
                std::uint64_t ended = 0;
                const nlohmann::json* event =
                    ConfigurationObjects::parseJsonText(metadata, document, EventEnvelope::kMaxEventNestingDepth)
                        ? TimelineEvent::findEvent(document, started, ended)
                        : nullptr;
                if (event == nullptr) {
                    LOGE(kTag, "cannot deserialize metadata \"%s\"", Utils::escapedForLog(metadata).c_str());
                    continue;
                }
                smallestStarted = std::min(smallestStarted, started);
                largestEnded = std::max(largestEnded, ended);
                if (count > 0) {
                    rows += ',';
                }
                rows += dumpText(*event);
            }
            ++count;
            // Escaping may have made the text longer than its values.
            if (tooLarge(0)) {
                overrun = Overrun::kSize;
                break;
            }
        }
        const RawQueryMemory::Refusal refusal = memoryScope ? memoryScope->refusal() : RawQueryMemory::Refusal::kNone;
        if (overrun == Overrun::kNone && deadline.cancelled()) {
            overrun = Overrun::kStopped;
        } else if (overrun == Overrun::kNone && (result == SQLITE_NOMEM || (result & 0xff) == SQLITE_NOMEM) &&
                   refusal == RawQueryMemory::Refusal::kBound) {
            overrun = Overrun::kMemory;
        } else if (overrun == Overrun::kNone && result != SQLITE_DONE && deadline.hasPassed()) {
            overrun = Overrun::kTime;
        }
        success = overrun == Overrun::kNone && result == SQLITE_DONE;
        if (overrun != Overrun::kNone) {
            errorText = overrunText(overrun, limits, isRaw);
        } else if (!success) {
            DbUtils::describeError(database, result, errorText);
        }
    }
    if (!success && overrun == Overrun::kNone && deadline.cancelled()) {
        // Stopped before its statement ran (SQLite reads the schema of a new
        // connection within the statement's preparation, where the stop's
        // interruption finds it): answered as stopped all the same.
        errorText = overrunText(Overrun::kStopped, limits, isRaw);
    }
    if (!success) {
        rows.clear();
        rows.shrink_to_fit();
    }
    statement = DbUtils::Statement();
    connection.unbind();
    if (isRaw && database != nullptr) {
        // Leaves nothing open on the connection.
        DbUtils::exec(database, "ROLLBACK TRANSACTION;");
    }
    if (open && database != nullptr) {
        open(nullptr);
    }
}

// How long past its limit a raw statement's thread is waited for: the
// statement's own checks and its refused memory end it within a step of the
// limit, its roll-back and close follow.
constexpr std::chrono::milliseconds kRawOverrunGrace{250};
// How long a stop waits for a statement it interrupted.
constexpr std::chrono::milliseconds kStopWait{1000};

// Raw statements run on a thread of their own, so the executor that asked
// is answered at the query's limit whatever one step of SQLite costs: a
// step may call SQLite's own functions (upper, quote, hex, ...) or compare
// and join texts some thousand times over values of many megabytes, and
// SQLite looks at neither the clock nor an interruption within a step. A
// statement still running past its limit and the grace is interrupted,
// answered as ran too long and left to end on its own thread, which its
// refused memory makes it do at its next request. The next raw query waits
// for it within its own limit and is refused when it has not ended by then,
// so at most one such statement runs at a time. A stop answers the running
// statement at once and refuses new ones until resumed; it stops a filtered
// query running on its caller's thread too (runFiltered), which then ends
// within a few steps of SQLite. Stops nest: only the first answers and
// waits, and queries are refused until each has been resumed.
class RawStatementRunner {
public:
    ~RawStatementRunner() { waitForStraggler(); }

    // Runs `run` and returns once it is done, or its limit and the grace
    // have passed, or a stop came (false: then it still runs).
    bool run(const std::shared_ptr<QueryRun>& run) {
        // A statement left running is waited for within this query's own
        // limit, which the wait uses up.
        std::shared_ptr<QueryRun> straggler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                run->errorText = overrunText(Overrun::kStopped, run->limits);
                return true;
            }
            straggler = stragglerRun_;
        }
        if (straggler != nullptr) {
            std::unique_lock<std::mutex> lock(straggler->mutex);
            straggler->changed.wait_until(lock, run->deadline.end(),
                                          [this, &straggler]() { return straggler->done || stopping_.load(); });
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (straggler_.joinable()) {
                if (!isDone(*stragglerRun_)) {
                    run->errorText = "a raw query that ran past its limit is still ending";
                    DbUtils::describeError(nullptr, SQLITE_BUSY, run->errorText);
                    return true;
                }
                straggler_.join();
                stragglerRun_.reset();
            }
            if (stopping_) {
                run->errorText = overrunText(Overrun::kStopped, run->limits);
                return true;
            }
            current_ = run;
        }
        std::thread worker([run]() {
            PlatformSetThreadName("rawTimelineQuery");
            run->execute([&run](sqlite3* database) {
                std::lock_guard<std::mutex> lock(run->mutex);
                run->running = database;
                if (database != nullptr && run->deadline.cancelled()) {
                    sqlite3_interrupt(database);
                }
            });
            // A raw statement may have held its whole memory bound: it goes
            // back to the system rather than stay with the allocator.
            platform::releaseFreeMemory();
            std::lock_guard<std::mutex> lock(run->mutex);
            run->done = true;
            run->changed.notify_all();
        });
        bool finished = false;
        {
            std::unique_lock<std::mutex> lock(run->mutex);
            run->changed.wait_until(lock, run->deadline.end() + kRawOverrunGrace,
                                    [&run]() { return run->done || run->deadline.cancelled(); });
            finished = run->done;
            if (!finished && run->running != nullptr) {
                sqlite3_interrupt(run->running);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        current_.reset();
        if (finished) {
            worker.join();
            return true;
        }
        straggler_ = std::move(worker);
        stragglerRun_ = run;
        return false;
    }

    // Waits for a statement left running past its limit.
    void waitForStraggler() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (straggler_.joinable()) {
            straggler_.join();
            stragglerRun_.reset();
        }
    }

    bool stragglerRunning() {
        std::lock_guard<std::mutex> lock(mutex_);
        return straggler_.joinable() && !isDone(*stragglerRun_);
    }

    // Runs a filtered query's statement on the caller's thread, stopped as
    // a raw one is while the runner stops.
    void runFiltered(const std::shared_ptr<QueryRun>& run) {
        // Listed while it runs, however it ends.
        struct Listed {
            RawStatementRunner& runner;
            QueryRun* run;
            ~Listed() {
                std::lock_guard<std::mutex> lock(runner.mutex_);
                runner.filtered_.erase(std::find(runner.filtered_.begin(), runner.filtered_.end(), run));
            }
        };
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                run->deadline.cancel();
            }
            filtered_.push_back(run.get());
        }
        const Listed listed{*this, run.get()};
        run->execute();
    }

    // Answers the running statement at once, interrupts it and waits up to
    // kStopWait for it and any straggler to end; stops the filtered queries
    // running; refuses new ones. Nested in another stop: nothing more.
    void stop() {
        std::shared_ptr<QueryRun> runs[2];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stops_++ > 0) {
                return;
            }
            stopping_ = true;
            runs[0] = current_;
            runs[1] = stragglerRun_;
            for (QueryRun* filtered : filtered_) {
                filtered->deadline.cancel();
            }
        }
        const auto until = std::chrono::steady_clock::now() + kStopWait;
        for (const std::shared_ptr<QueryRun>& run : runs) {
            if (run != nullptr) {
                cancel(*run);
                std::unique_lock<std::mutex> lock(run->mutex);
                run->changed.wait_until(lock, until, [&run]() { return run->done; });
            }
        }
    }

    void resume() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stops_ > 0 && --stops_ == 0) {
            stopping_ = false;
        }
    }

private:
    static bool isDone(QueryRun& run) {
        std::lock_guard<std::mutex> lock(run.mutex);
        return run.done;
    }

    static void cancel(QueryRun& run) {
        run.deadline.cancel();
        std::lock_guard<std::mutex> lock(run.mutex);
        if (run.running != nullptr && !run.done) {
            sqlite3_interrupt(run.running);
        }
        run.changed.notify_all();
    }

    std::mutex mutex_;
    // Written under mutex_; read also by waits on a straggler.
    std::atomic<bool> stopping_{false};
    // Stops not yet resumed; under mutex_.
    int stops_ = 0;
    // The filtered queries running, each on its caller's thread; under
    // mutex_.
    std::vector<QueryRun*> filtered_;
    std::shared_ptr<QueryRun> current_;
    std::thread straggler_;
    std::shared_ptr<QueryRun> stragglerRun_;
};

RawStatementRunner& rawStatementRunner() {
    static RawStatementRunner runner;
    return runner;
}

}  // namespace

void Timeline::waitForRawQueryStraggler() {
    rawStatementRunner().waitForStraggler();
}

bool Timeline::rawQueryStragglerRunning() {
    return rawStatementRunner().stragglerRunning();
}

void Timeline::stopRawQueries() {
    rawStatementRunner().stop();
}

void Timeline::resumeRawQueries() {
    rawStatementRunner().resume();
}

namespace {

// The answer to a query task, given once: by the task, or, when the task is
// dropped unrun (a stop that could not wait for it), as not run.
class QueryAnswer {
public:
    using Done = UniqueFunction<void(const std::string& report)>;

    QueryAnswer(Done done, std::string groupId) : done_(std::move(done)), groupId_(std::move(groupId)) {}
    ~QueryAnswer() {
        if (done_) {
            std::string text = "query not run: the timelines are stopping";
            LOGE(kTag, "timeline query of group '%s' refused or failed: %s", Utils::escapedForLog(groupId_).c_str(),
                 text.c_str());
            DbUtils::describeError(nullptr, SQLITE_INTERRUPT, text);
            give(R"({"errorMessage":)" + dumpText(nlohmann::json(text)) + R"(,"execMs":0,"success":false})");
        }
    }
    QueryAnswer(const QueryAnswer&) = delete;
    QueryAnswer& operator=(const QueryAnswer&) = delete;

    void give(const std::string& report) {
        Done done = std::move(done_);
        done_ = nullptr;
        done(report);
    }

private:
    Done done_;
    const std::string groupId_;
};

}  // namespace

bool Timeline::submitQuery(std::string parametersJson, UniqueFunction<void(const std::string& report)> done) {
    TaskExecutor* executor = settings_.executor;
    if (executor == nullptr) {
        done(query(parametersJson.c_str()));
        return true;
    }
    if (!executor->isRunning() || !executor->isAccepting()) {
        return false;
    }
    // Refused after all, the task answers as it goes.
    auto answer = std::make_unique<QueryAnswer>(std::move(done), groupId_);
    executor->submit("queryTimeline", [timeline = RefPtr<Timeline>(this), parameters = std::move(parametersJson),
                                       answer = std::move(answer)] {
        if (timeline->settings_.store != nullptr) {
            timeline->settings_.store->deleteOwedRows();
        }
        answer->give(timeline->query(parameters.c_str()));
    });
    return true;
}

std::string Timeline::query(const char* parametersJson, const TimelineQueryLimits& limits) const {
    Utils::Stopwatch stopwatch;
    // A text that does not read is refused: with its filters dropped the
    // query would answer with more than was asked.
    std::string errorText;
    ConfigurationObjects::TimelineQueryParameters parameters;
    const bool readable = parameters.readForQuery(parametersJson, errorText);
    const bool raw = !parameters.sql.empty();

    std::string rows;
    std::uint64_t count = 0;
    std::uint64_t smallestStarted = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t largestEnded = 0;
    bool success = false;

    sqlite3* shared = settings_.database;
    if (!readable) {
        LOGE(kTag, "timeline query of group '%s' refused: %s", Utils::escapedForLog(groupId_).c_str(),
             errorText.c_str());
    } else if (shared == nullptr) {
        DbUtils::describeError(nullptr, SQLITE_MISUSE, errorText);
    } else {
        auto run = std::make_shared<QueryRun>(parameters, groupId_, limits, shared);
        bool finished = true;
        if (raw) {
            finished = rawStatementRunner().run(run);
        } else {
            rawStatementRunner().runFiltered(run);
        }
        if (!finished) {
            // The statement's thread still owns what it fills.
            const bool stopped = run->deadline.cancelled();
            LOGE(kTag, "raw timeline query of group '%s' still runs %s - answered, and left to end on its own",
                 Utils::escapedForLog(groupId_).c_str(), stopped ? "at a stop" : "past its limit");
            errorText = overrunText(stopped ? Overrun::kStopped : Overrun::kTime, limits);
        } else {
            success = run->success;
            errorText = std::move(run->errorText);
            if (success) {
                rows = std::move(run->rows);
                count = run->count;
                smallestStarted = run->smallestStarted;
                largestEnded = run->largestEnded;
            }
        }
        if (!success) {
            LOGE(kTag, "%s timeline query of group '%s' refused or failed: %s", raw ? "raw" : "filtered",
                 Utils::escapedForLog(groupId_).c_str(), Utils::escapedForLog(errorText, 1024).c_str());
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
            report += rows;
            report += ']';
        }
        key("execMs");
        report += dumpText(nlohmann::json(stopwatch.elapsedMillis()));
        if (success && raw) {
            key("records");
            report += '[';
            report += rows;
            report += ']';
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
