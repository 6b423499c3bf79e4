// Timeline queries over a real database file, the sqlite3 CLI running the
// same SELECT as the judge of which rows match.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "config/RecordCatalog.h"
#include "foundation/RecordingLogger.h"
#include "support/ScopedTempDir.h"
#include "timeline/RawQueryMemory.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineTestSupport.h"

namespace timelinetest {
namespace {

constexpr const char* kGroup = "{aaaaaaaa-0000-4000-8000-000000000001}";
constexpr const char* kOtherGroup = "{bbbbbbbb-0000-4000-8000-000000000002}";
constexpr const char* kNode1 = "{00000000-0000-4000-8000-000000000011}";
constexpr const char* kNode2 = "{00000000-0000-4000-8000-000000000022}";
constexpr const char* kInjection = "x' OR '1'='1";

struct Spurt {
    const char* name;
    std::int32_t direction;  // 0: a host note
    const char* alias;
    const char* nodeId;
    std::uint32_t txId;
    std::uint64_t started;
    std::uint64_t ended;  // 0: still in progress
};

using ConfigurationObjects::KeyDescription;
using ConfigurationObjects::RecordDescription;
using ConfigurationObjects::RecordSection;

// The table of the record catalog (what docs/records.md prints) named
// `name`, or of `type`; null when it lists none.
const RecordDescription* tableNamed(const std::vector<RecordSection>& catalog, const std::string& name) {
    for (const RecordSection& section : catalog) {
        for (const RecordDescription& record : section.records) {
            if (record.name == name) {
                return &record;
            }
        }
    }
    return nullptr;
}

const RecordDescription* tableOf(const std::vector<RecordSection>& catalog, const std::type_info& type) {
    const std::string name = ConfigurationObjects::recordNameOf(catalog, type);
    return name.empty() ? nullptr : tableNamed(catalog, name);
}

std::set<std::string> keysOf(const RecordDescription& table) {
    std::set<std::string> keys;
    for (const KeyDescription& key : table.keys) {
        keys.insert(key.key);
    }
    return keys;
}

// Whether `value` is of the JSON kind a table gives ("boolean", "text",
// "integer...", "number", "object", "any JSON value", "array of ...").
bool hasKind(const nlohmann::json& value, const std::string& kind) {
    const std::string array = "array of ";
    if (kind.rfind(array, 0) == 0) {
        if (!value.is_array()) {
            return false;
        }
        for (const nlohmann::json& element : value) {
            if (!hasKind(element, kind.substr(array.size()))) {
                return false;
            }
        }
        return true;
    }
    if (kind.rfind("integer", 0) == 0) {
        return value.is_number_integer();
    }
    return kind == "boolean"          ? value.is_boolean()
           : kind == "text"           ? value.is_string()
           : kind == "number"         ? value.is_number()
           : kind == "object"         ? value.is_object()
           : kind == "any JSON value" ? true
                                      : false;
}

// Expects every key of the object `value` to be listed in `table` with the
// kind `value` has, the records it holds to follow their own tables; adds
// the keys met to `seen` under each table's name.
void expectFollowsTable(const nlohmann::json& value, const RecordDescription& table,
                        const std::vector<RecordSection>& catalog, std::map<std::string, std::set<std::string>>& seen) {
    ASSERT_TRUE(value.is_object()) << table.name << ": " << value.dump();
    for (const auto& [key, member] : value.items()) {
        const auto found = std::find_if(table.keys.begin(), table.keys.end(),
                                        [&key = key](const KeyDescription& listed) { return listed.key == key; });
        if (found == table.keys.end()) {
            ADD_FAILURE() << table.name << " does not list \"" << key << "\"";
            continue;
        }
        seen[table.name].insert(key);
        EXPECT_TRUE(hasKind(member, found->type))
            << table.name << "/" << key << " is no " << found->type << ": " << member.dump();
        if (found->record == nullptr) {
            continue;
        }
        const RecordDescription* nested = tableOf(catalog, *found->record);
        ASSERT_NE(nested, nullptr) << table.name << "/" << key;
        for (const nlohmann::json& element : member.is_array() ? member : nlohmann::json::array({member})) {
            expectFollowsTable(element, *nested, catalog, seen);
        }
    }
}

class TimelineQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        executor_ = startSlowIo();
    }
    void TearDown() override {
        for (auto& [name, event] : open_) {
            event->end();
        }
        drain(*executor_);
        open_.clear();
        timelines_.clear();
        executor_->stop();
        sqlite3_close_v2(database_);
    }

    void openFile() {
        databaseFile_ = folder_.file("engine.sqlite");
        database_ = openDatabase(databaseFile_);
    }

    RefPtr<Timeline> timeline(const std::string& groupId, sqlite3* database) {
        RefPtr<Timeline> timeline(new Timeline(groupId, "group"));
        TimelineSettings settings;
        settings.executor = executor_.get();
        settings.database = database;
        settings.storageDirectory = folder_.file("timelines/") + groupId;
        timeline->configure(std::move(settings));
        timelines_.push_back(timeline);
        return timeline;
    }

    // The events every query case runs over; ids by name in ids_.
    void addEvents(sqlite3* database) {
        const Spurt spurts[] = {
            {"e1", 2, "alpha", kNode1, 10, 1000, 1500}, {"e2", 1, "bravo", kNode2, 11, 2000, 2600},
            {"e3", 0, "", "", 0, 3000, 3000},           {"e4", 1, "alpha", kNode1, 12, 4000, 4100},
            {"e5", 2, "echo", kNode2, 13, 5000, 5200},  {"e6", 2, "alpha", kNode1, 14, 6000, 0},
        };
        RefPtr<Timeline> mine = timeline(kGroup, database);
        for (const Spurt& s : spurts) {
            RefPtr<TimelineEvent> event;
            if (s.direction == 0) {
                event = RefPtr<TimelineEvent>(mine->createEvent(TimelineEvent::kTypeApplication,
                                                                TimelineEvent::kPayloadJson, 0, 0));
            } else {
                TalkSpurtInfo info;
                info.direction = s.direction;
                info.recordAudio = false;
                info.alias = s.alias;
                info.nodeId = s.nodeId;
                info.txId = s.txId;
                event = mine->beginTalkSpurt(info);
            }
            event->started = s.started;
            event->ended = s.ended;
            ids_[s.name] = event->id;
            if (s.ended != 0) {
                event->end();
            } else {
                open_[s.name] = event;
            }
        }
        EXPECT_TRUE(mine->saveAllEvents());  // the one in progress gets its row
        RefPtr<Timeline> other = timeline(kOtherGroup, database);
        TalkSpurtInfo info;
        info.recordAudio = false;
        info.alias = "alpha";
        RefPtr<TimelineEvent> foreign = other->beginTalkSpurt(info);
        foreign->started = 3500;
        foreign->end();
        drain(*executor_);
    }

    struct Database {
        const char* name;
        bool file;
    };

    // Runs `body` over a database file and over one in memory, each holding
    // the events of addEvents, with the kind, the connection and the first
    // group's timeline; ends what is open and closes the one in memory
    // afterwards.
    template <typename Body>
    void onEveryKindOfDatabase(Body body) {
        for (const Database& kind : {Database{"file", true}, Database{"in memory", false}}) {
            SCOPED_TRACE(kind.name);
            sqlite3* database = nullptr;
            if (kind.file) {
                openFile();
                database = database_;
            } else {
                database = openDatabase(":memory:");
            }
            addEvents(database);
            body(kind, database, *timelines_[timelines_.size() - 2]);
            for (auto& [name, event] : open_) {
                event->end();
            }
            drain(*executor_);
            open_.clear();
            timelines_.clear();
            if (!kind.file) {
                sqlite3_close_v2(database);
            }
        }
    }

    // A report, which must be the compact text the JSON library writes for
    // it (keys in ascending order).
    static nlohmann::json canonicalReport(const std::string& text) {
        nlohmann::json report = nlohmann::json::parse(text);
        EXPECT_EQ(text, report.dump());
        return report;
    }

    std::vector<std::string> idsOf(const nlohmann::json& list, const char* key) const {
        std::vector<std::string> ids;
        for (const auto& entry : list) {
            ids.push_back(entry[key].get<std::string>());
        }
        return ids;
    }

    std::vector<std::string> names(std::initializer_list<const char*> list) {
        std::vector<std::string> ids;
        for (const char* name : list) {
            ids.push_back(ids_[name]);
        }
        return ids;
    }

    testsupport::ScopedTempDir folder_;
    std::string databaseFile_;
    sqlite3* database_ = nullptr;
    std::unique_ptr<TaskExecutor> executor_;
    std::vector<RefPtr<Timeline>> timelines_;
    std::map<std::string, std::string> ids_;
    std::map<std::string, RefPtr<TimelineEvent>> open_;
};

TEST_F(TimelineQueryTest, FiltersSelectWhatTheSameSelectSelectsInTheSqliteCli) {
    openFile();
    addEvents(database_);
    const std::string group = std::string("group_id = '") + kGroup + "'";
    const std::string onlyNode2 = std::string(R"({"onlyNodeId":")") + kNode2 + "\"}";
    struct Case {
        const char* parameters;  // null: none
        std::string cliWhere;    // the judge's WHERE ... ORDER BY ... LIMIT
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, group + " AND NOT in_progress ORDER BY ts_started DESC LIMIT 50", names({"e5", "e4", "e3", "e2", "e1"})},
        {"{}", group + " AND NOT in_progress ORDER BY ts_started LIMIT 50", names({"e1", "e2", "e3", "e4", "e5"})},
        {R"({"mostRecentFirst":true,"maxCount":2})", group + " AND NOT in_progress ORDER BY ts_started DESC LIMIT 2",
         names({"e5", "e4"})},
        {R"({"onlyCommitted":false,"maxCount":0})", group + " ORDER BY ts_started",
         names({"e1", "e2", "e3", "e4", "e5", "e6"})},
        {R"({"onlyAlias":"alpha"})", group + " AND NOT in_progress AND alias = 'alpha' ORDER BY ts_started",
         names({"e1", "e4"})},
        {onlyNode2.c_str(),
         group + " AND NOT in_progress AND node_id = '" + kNode2 + "' ORDER BY ts_started", names({"e2", "e5"})},
        {R"({"onlyDirection":1})", group + " AND NOT in_progress AND direction = 1 ORDER BY ts_started",
         names({"e2", "e4"})},
        {R"({"onlyType":3})", group + " AND NOT in_progress AND type = 3 ORDER BY ts_started", names({"e3"})},
        {R"({"onlyTxId":11})", group + " AND NOT in_progress AND tx_id = 11 ORDER BY ts_started", names({"e2"})},
        {R"({"startedOnOrAfter":2000,"endedOnOrBefore":4100})",
         group + " AND NOT in_progress AND ts_started >= 2000 AND ts_ended <= 4100 ORDER BY ts_started",
         names({"e2", "e3", "e4"})},
        // Filter texts are data: the quote ends nothing.
        {R"({"onlyAlias":"x' OR '1'='1"})", group + " AND alias = 'x'' OR ''1''=''1'", {}},
        {R"({"onlyNodeId":"x' OR '1'='1","onlyCommitted":false})", group + " AND node_id = 'x'' OR ''1''=''1'", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters != nullptr ? c.parameters : "(none)");
        const nlohmann::json report = canonicalReport(timelines_[0]->query(c.parameters));
        ASSERT_TRUE(report["success"].get<bool>()) << report.dump();
        const std::vector<std::string> got = idsOf(report["events"], "id");
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(report["count"], c.expected.size());
        // The sqlite3 CLI's answer to the same question.
        std::string cli = sqliteCli(databaseFile_, "SELECT event_id FROM timeline_events WHERE " + c.cliWhere + ";");
        std::vector<std::string> cliIds;
        for (std::size_t at = 0; !cli.empty() && at != std::string::npos;) {
            const std::size_t end = cli.find('\n', at);
            cliIds.push_back(cli.substr(at, end == std::string::npos ? end : end - at));
            at = end == std::string::npos ? end : end + 1;
        }
        EXPECT_EQ(got, cliIds);
        if (c.expected.empty()) {
            EXPECT_FALSE(report.contains("started"));
            EXPECT_FALSE(report.contains("ended"));
            EXPECT_TRUE(report["events"].is_array());
        }
        EXPECT_TRUE(report["execMs"].is_number());
    }

    const nlohmann::json range = nlohmann::json::parse(timelines_[0]->query(R"({"onlyAlias":"alpha"})"));
    EXPECT_EQ(range["started"], 1000);
    EXPECT_EQ(range["ended"], 4100);

    // Unreadable rows are left out.
    testsupport::RecordingLogger log;
    sqliteCli(databaseFile_, std::string("INSERT INTO timeline_events (event_id, group_id, type, direction, "
                                         "ts_started, in_progress, metadata) VALUES ('bad', '") +
                                 kGroup + "', 1, 1, 9000, 0, '{\"ondrixEvent\":{\"type\":1}}');");
    const nlohmann::json skipping = nlohmann::json::parse(timelines_[0]->query(nullptr));
    EXPECT_EQ(idsOf(skipping["events"], "id"), names({"e5", "e4", "e3", "e2", "e1"}));
    EXPECT_TRUE(log.mentions("cannot deserialize metadata \"{\\\"ondrixEvent\\\":{\\\"type\\\":1}}\""));

    // SQLite's error text quotes the statement: its line shows it escaped.
    const nlohmann::json failed = nlohmann::json::parse(
        timelines_[0]->query(nlohmann::json{{"sql", "SELECT 'a\xE2\x80\xAE" "b\xC2\x85"}}.dump().c_str()));
    EXPECT_FALSE(failed["success"].get<bool>());
    EXPECT_TRUE(log.mentions("unrecognized token: \\\"'a\\u202eb\\u0085\\\"")) << failed.dump();
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.message.find("\xE2\x80\xAE"), std::string::npos) << line.message;
    }
}

// Parameters the query cannot take as given fail it: with a filter dropped
// it would answer with more than was asked. No text, a blank one and null
// still ask for the defaults, and a key given null is a key left out.
TEST_F(TimelineQueryTest, ParametersThatDoNotReadFailTheQueryWithTheReason) {
    openFile();
    addEvents(database_);
    const struct {
        const char* parameters;
        const char* reason;
    } refused[] = {
        {"not json", "query parameters are not a JSON text (8 bytes)"},
        {R"({"onlyAlias":"alpha")", "query parameters are not a JSON text (20 bytes)"},
        {"[1]", "query parameters are not a JSON object"},
        {"\"alpha\"", "query parameters are not a JSON object"},
        {R"({"onlyAlias":5})", R"(query parameter "onlyAlias" has a value of the wrong kind)"},
        {R"({"onlyNodeId":["x"]})", R"(query parameter "onlyNodeId" has a value of the wrong kind)"},
        {R"({"onlyType":"3"})", R"(query parameter "onlyType" has a value of the wrong kind)"},
        {R"({"onlyDirection":{}})", R"(query parameter "onlyDirection" has a value of the wrong kind)"},
        {R"({"onlyTxId":"11"})", R"(query parameter "onlyTxId" has a value of the wrong kind)"},
        {R"({"onlyCommitted":"no"})", R"(query parameter "onlyCommitted" has a value of the wrong kind)"},
        {R"({"startedOnOrAfter":true})", R"(query parameter "startedOnOrAfter" has a value of the wrong kind)"},
        {R"({"endedOnOrBefore":"4100"})", R"(query parameter "endedOnOrBefore" has a value of the wrong kind)"},
        {R"({"maxCount":"2"})", R"(query parameter "maxCount" has a value of the wrong kind)"},
        {R"({"mostRecentFirst":1})", R"(query parameter "mostRecentFirst" has a value of the wrong kind)"},
        {R"({"sql":7})", R"(query parameter "sql" has a value of the wrong kind)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.parameters);
        testsupport::RecordingLogger log;
        const nlohmann::json report = canonicalReport(timelines_[0]->query(c.parameters));
        EXPECT_FALSE(report["success"].get<bool>());
        EXPECT_EQ(report.value("errorMessage", std::string()), c.reason);
        EXPECT_FALSE(report.contains("events"));
        EXPECT_FALSE(report.contains("count"));
        EXPECT_TRUE(log.mentions(std::string("timeline query of group '") + kGroup + "' refused: " + c.reason));
    }

    const struct {
        const char* parameters;
        std::vector<std::string> expected;
    } defaults[] = {
        {"", names({"e5", "e4", "e3", "e2", "e1"})},
        {" \n\t", names({"e5", "e4", "e3", "e2", "e1"})},
        {"null", names({"e5", "e4", "e3", "e2", "e1"})},
        {R"({"onlyAlias":null,"maxCount":null,"onlyType":null})", names({"e1", "e2", "e3", "e4", "e5"})},
    };
    for (const auto& c : defaults) {
        SCOPED_TRACE(c.parameters);
        const nlohmann::json report = canonicalReport(timelines_[0]->query(c.parameters));
        ASSERT_TRUE(report["success"].get<bool>()) << report.dump();
        EXPECT_EQ(idsOf(report["events"], "id"), c.expected);
    }
}

TEST_F(TimelineQueryTest, RawSqlRunsOnlyAsOneReadOnlyStatement) {
    onEveryKindOfDatabase([&](const Database& kind, sqlite3* database, Timeline& mine) {
        auto count = [&] {
            std::uint64_t rows = 0;
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(database, "SELECT COUNT(*) FROM timeline_events", -1, &statement, nullptr);
            if (sqlite3_step(statement) == SQLITE_ROW) {
                rows = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
            }
            sqlite3_finalize(statement);
            if (kind.file) {
                EXPECT_EQ(rowCount(databaseFile_), rows);  // and the CLI agrees
            }
            return rows;
        };
        const std::uint64_t before = count();
        ASSERT_EQ(before, 7u);

        const nlohmann::json records = nlohmann::json::parse(mine.query(
            R"({"sql":"SELECT event_id, alias, node_id AS node FROM timeline_events WHERE type = 3;  -- the notes"})"));
        ASSERT_TRUE(records["success"].get<bool>()) << records.dump();
        EXPECT_EQ(records["count"], 1);
        EXPECT_EQ(records["records"][0], nlohmann::json({{"event_id", ids_["e3"]}, {"alias", ""}, {"node", ""}}));
        EXPECT_FALSE(records.contains("events"));

        const std::string attached = folder_.file(std::string("attached-") + kind.name + ".db");
        const std::string copy = folder_.file(std::string("copy-") + kind.name + ".db");
        const std::string refused[] = {
            "COMMIT; DELETE FROM timeline_events",
            "DELETE FROM timeline_events",
            "SELECT 1; DELETE FROM timeline_events",
            "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, in_progress) VALUES "
            "('x', 'g', 1, 1, 1, 0)",
            "UPDATE timeline_events SET alias = 'z'",
            "DROP TABLE timeline_events",
            "ATTACH DATABASE '" + attached + "' AS other",
            "VACUUM INTO '" + copy + "'",
            "PRAGMA query_only = 0",
            "BEGIN",
            "SELECT load_extension('/nonexistent')",
            "SELECT * FROM nowhere",
        };
        for (const std::string& sql : refused) {
            SCOPED_TRACE(sql);
            const nlohmann::json report = canonicalReport(mine.query(nlohmann::json{{"sql", sql}}.dump().c_str()));
            EXPECT_FALSE(report["success"].get<bool>());
            EXPECT_FALSE(report["errorMessage"].get<std::string>().empty());
            EXPECT_NE(report["errorMessage"].get<std::string>().find("[dberror="), std::string::npos);
            EXPECT_FALSE(report.contains("records"));
            EXPECT_EQ(count(), before);
        }
        EXPECT_FALSE(std::filesystem::exists(attached));
        EXPECT_FALSE(std::filesystem::exists(copy));

        // The engine's connection still writes after the refusals.
        RefPtr<TimelineEvent> later = mine.addApplicationEvent("{}", nullptr, 0);
        drain(*executor_);
        EXPECT_EQ(count(), before + 1);
        const nlohmann::json again =
            canonicalReport(mine.query(R"({"sql":"SELECT COUNT(*) AS n FROM timeline_events"})"));
        EXPECT_EQ(again["records"][0]["n"], std::to_string(before + 1));
    });
}

// A raw statement calls only functions that read and shape values: those a
// report uses run and agree with the sqlite3 CLI's answer to the same
// statement; those that reach past the data are refused when it is prepared
// (fts3_tokenizer gives out, and takes, pointers of the process).
TEST_F(TimelineQueryTest, RawSqlCallsOnlyFunctionsThatShapeValues) {
    openFile();
    addEvents(database_);
    // Columns named in the order the records sort their keys, so each row
    // reads as the CLI prints it.
    const std::string allowed[] = {
        "SELECT count(*) AS c1, max(ts_started) AS c2, min(ts_started) AS c3, substr(max(alias), 1, 3) AS c4, "
        "group_concat(DISTINCT upper(alias)) AS c5, total(length(metadata)) > 0 AS c6 FROM timeline_events",
        "SELECT event_id AS c1, json_extract(metadata, '$.ondrixEvent.id') = event_id AS c2, "
        "metadata ->> '$.ondrixEvent.type' AS c3, coalesce(nullif(alias, ''), 'none') AS c4, "
        "strftime('%Y-%m-%d', ts_started / 1000, 'unixepoch') AS c5, "
        "row_number() OVER (ORDER BY ts_started DESC) AS c6, abs(round(ts_started / 7.0, 1)) AS c7 "
        "FROM timeline_events WHERE alias LIKE 'al%' OR type = 3 ORDER BY ts_started",
    };
    for (const std::string& sql : allowed) {
        SCOPED_TRACE(sql);
        const nlohmann::json report = canonicalReport(timelines_[0]->query(nlohmann::json{{"sql", sql}}.dump().c_str()));
        ASSERT_TRUE(report["success"].get<bool>()) << report.dump();
        EXPECT_GE(report["count"].get<int>(), 1);
        std::string rows;
        for (const auto& record : report["records"]) {
            std::string row;
            for (const auto& [column, value] : record.items()) {
                row.append(column == "c1" ? "" : "|").append(value.get<std::string>());
            }
            rows += (rows.empty() ? "" : "\n") + row;
        }
        EXPECT_EQ(rows, sqliteCli(databaseFile_, sql + ";"));
    }

    const std::string refused[] = {
        "SELECT fts3_tokenizer('simple')",
        "SELECT hex(fts3_tokenizer('porter')) AS pointer",
        "SELECT event_id FROM timeline_events WHERE fts3_tokenizer('simple') IS NOT NULL",
        "SELECT fts3_tokenizer('mine', x'4141414141414141')",
        "SELECT load_extension('/nonexistent')",
        "SELECT rtreenode(2, x'0000')",
        "SELECT sqlite_compileoption_get(0)",
        "SELECT sqlite_version()",
        "SELECT last_insert_rowid()",
        "SELECT count(*) FROM timeline_events WHERE changes() >= 0",
    };
    for (const std::string& sql : refused) {
        SCOPED_TRACE(sql);
        const nlohmann::json report = canonicalReport(timelines_[0]->query(nlohmann::json{{"sql", sql}}.dump().c_str()));
        EXPECT_FALSE(report["success"].get<bool>());
        EXPECT_NE(report.value("errorMessage", std::string()).find("not authorized"), std::string::npos)
            << report.dump();
        EXPECT_FALSE(report.contains("records"));
    }
}

// A query stays within its limits on either kind of database: past its time
// or its size it stops with a failed report giving the reason, and the
// engine's own connection keeps none of the bounds afterwards.
TEST_F(TimelineQueryTest, QueriesStopAtTheirTimeAndSizeLimits) {
    onEveryKindOfDatabase([&](const Database& /*kind*/, sqlite3* /*database*/, Timeline& mine) {
        const std::string note = nlohmann::json{{"text", std::string(40000, 'n')}}.dump();
        for (int i = 0; i < 3; ++i) {
            mine.addApplicationEvent(note.c_str(), nullptr, 0);
        }
        drain(*executor_);

        TimelineQueryLimits sized;
        sized.maxRunMs = 600000;
        sized.maxReportBytes = 100000;
        TimelineQueryLimits timed;
        timed.maxRunMs = 100;
        const std::string tooLarge = "report larger than its limit of 100000 bytes [dberror=18]";
        struct Case {
            const char* parameters;
            const TimelineQueryLimits& limits;
            std::string error;  // empty: succeeds
        };
        const Case cases[] = {
            {R"({"onlyType":3,"maxCount":0})", sized, tooLarge},
            {R"({"onlyType":3,"maxCount":2,"mostRecentFirst":true})", sized, ""},
            {R"({"sql":"SELECT metadata FROM timeline_events"})", sized, tooLarge},
            {R"({"sql":"SELECT length(randomblob(100000)) AS n"})", sized, ""},
            {R"({"sql":"SELECT randomblob(100001) AS b"})", sized, "string or blob too big [dberror=18]"},
            {R"({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) )"
             R"(SELECT COUNT(*) AS n FROM c"})",
             timed, "query ran longer than its limit of 100 ms [dberror=9]"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.parameters);
            testsupport::RecordingLogger log;
            const nlohmann::json report = canonicalReport(mine.query(c.parameters, c.limits));
            if (c.error.empty()) {
                EXPECT_TRUE(report["success"].get<bool>()) << report.dump().substr(0, 300);
                EXPECT_GT(report["count"], 0);
            } else {
                EXPECT_FALSE(report["success"].get<bool>());
                EXPECT_EQ(report.value("errorMessage", ""), c.error);
                EXPECT_FALSE(report.contains("events") || report.contains("records"));
                EXPECT_TRUE(log.mentions(c.error));
            }
        }

        // The engine's connection writes a value longer than the query's
        // limit, and answers with the default limits, as before.
        const std::string longer = nlohmann::json{{"text", std::string(200000, 'l')}}.dump();
        RefPtr<TimelineEvent> later = mine.addApplicationEvent(longer.c_str(), nullptr, 0);
        drain(*executor_);
        const nlohmann::json all = canonicalReport(mine.query(R"({"onlyType":3,"maxCount":0})"));
        ASSERT_TRUE(all["success"].get<bool>());
        EXPECT_EQ(all["count"], 5);
    });
}

// A raw statement reads every stored value a report can carry, however far
// beyond what it may build: a host's note of 300,000 bytes is read, searched
// and reshaped, in a report of its own or beside the other notes, on either
// kind of database. What the statement makes itself stays bounded.
TEST_F(TimelineQueryTest, RawStatementsReadEveryNoteAReportCanCarry) {
    onEveryKindOfDatabase([&](const Database& /*kind*/, sqlite3* /*database*/, Timeline& mine) {
        const std::string attachment = nlohmann::json{{"note", std::string(300000 - 13, 'n') + "zq"}}.dump();
        ASSERT_EQ(attachment.size(), 300000u);
        mine.addApplicationEvent(attachment.c_str(), nullptr, 0);
        drain(*executor_);
        const std::string note = "FROM timeline_events WHERE type = 3 AND length(metadata) > 300000";
        struct Case {
            std::string sql;
            std::string value;  // of column "v"; empty: the error
            std::string error;
        };
        const Case cases[] = {
            {"SELECT length(metadata) > 300000 AS v " + note, "1", ""},
            {"SELECT instr(metadata, 'nzq') > 299000 AS v " + note, "1", ""},
            {"SELECT metadata LIKE '%\"note\":\"nnn%' AS v " + note, "1", ""},
            {"SELECT length(replace(metadata, 'n', 'm')) = length(metadata) AS v " + note, "1", ""},
            {"SELECT length(json_extract(metadata, '$.ondrixEvent.jsonAttachment.note')) AS v " + note, "299989", ""},
            // The note's end, its quote included: every row's uri holds the
            // random name of the test's folder, which may hold any two letters.
            {"SELECT count(*) AS v FROM timeline_events WHERE metadata LIKE '%nzq\"%'", "1", ""},
            {"SELECT length(replace(metadata, 'n', 'nn')) AS v " + note, "", "string or blob too big [dberror=18]"},
            {"SELECT length(randomblob(262145)) AS v", "", "string or blob too big [dberror=18]"},
            {"SELECT length(zeroblob(262145)) AS v", "", "string or blob too big [dberror=18]"},
            {"SELECT length(zeroblob(262144)) AS v", "262144", ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.sql);
            const nlohmann::json report = canonicalReport(mine.query(nlohmann::json{{"sql", c.sql}}.dump().c_str()));
            if (c.error.empty()) {
                ASSERT_TRUE(report["success"].get<bool>()) << report.dump().substr(0, 300);
                EXPECT_EQ(report["records"][0]["v"], c.value);
            } else {
                EXPECT_FALSE(report["success"].get<bool>());
                EXPECT_EQ(report.value("errorMessage", ""), c.error);
            }
        }
        // The whole note comes back, as the filtered query gives it.
        const nlohmann::json raw =
            canonicalReport(mine.query(nlohmann::json{{"sql", "SELECT metadata AS m " + note}}.dump().c_str()));
        ASSERT_TRUE(raw["success"].get<bool>()) << raw.dump().substr(0, 300);
        EXPECT_NE(raw["records"][0]["m"].get<std::string>().find(std::string(299987, 'n') + "zq"), std::string::npos);
    });
}

// The longest raw statements the bounds allow, each calling one of the
// functions whose work grows with its text as often as 8 KiB of text
// allows, over a note as long as a value may be read, are refused at their
// time limit or memory bound and end, rather than run on for minutes. Each
// call takes a copy of the note that SQLite keeps until the statement ends,
// so a statement whose calls run fast meets its memory bound before its
// time limit. Either way it holds no more than its bound, and nothing once
// it has ended. How soon after its limit it ends is measured on the Release
// build (scripts/measure-raw-queries.sh); here only a hung one fails.
TEST_F(TimelineQueryTest, TheLongestRawStatementsOverTheLongestValuesAreRefusedAndEnd) {
    openFile();
    addEvents(database_);
    Timeline& mine = *timelines_[timelines_.size() - 2];
    TimelineQueryLimits limits;
    limits.maxRunMs = 300;
    // A note whose row is just below the longest value a statement may read.
    const std::size_t noteBytes = limits.maxReportBytes - 4096;
    const std::string attachment = nlohmann::json{{"note", std::string(noteBytes, 'n')}}.dump();
    mine.addApplicationEvent(attachment.c_str(), nullptr, 0);
    drain(*executor_);
    const std::string from = " AS v FROM timeline_events WHERE type = 3 AND length(metadata) > 16000000";
    ASSERT_EQ(canonicalReport(mine.query(nlohmann::json{{"sql", "SELECT 1" + from}}.dump().c_str()))["count"], 1);

    const std::set<std::string> refusals = {
        "query ran longer than its limit of 300 ms [dberror=9]",
        "raw query needed more memory than its bound of " + std::to_string(limits.maxRawMemoryBytes) +
            " bytes [dberror=7]",
    };
    const struct {
        const char* name;
        std::string call;
    } cases[] = {
        {"instr", "instr(metadata, 'nnnnq')"},   {"replace", "length(replace(metadata, 'nnq', 'x'))"},
        {"trim", "length(trim(metadata, 'x'))"}, {"rtrim", "length(rtrim(metadata, 'é'))"},
        {"like", "(metadata LIKE 'nq')"},        {"glob", "(metadata GLOB 'nq')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sql = "SELECT 0";
        while (sql.size() + c.call.size() + 3 + from.size() <= limits.maxRawSqlBytes) {
            sql += " + " + c.call;
        }
        sql += from;
        RawQueryMemory::takePeakBytesHeld();
        const nlohmann::json report = canonicalReport(mine.query(nlohmann::json{{"sql", sql}}.dump().c_str(), limits));
        EXPECT_FALSE(report["success"].get<bool>());
        EXPECT_EQ(refusals.count(report.value("errorMessage", "")), 1u) << report.dump();
        ASSERT_TRUE(waitFor([] { return !Timeline::rawQueryStragglerRunning(); })) << "the statement never ended";
        Timeline::waitForRawQueryStraggler();
        EXPECT_LE(RawQueryMemory::takePeakBytesHeld(), static_cast<std::int64_t>(limits.maxRawMemoryBytes));
        EXPECT_EQ(RawQueryMemory::bytesHeld(), 0);
    }
}

// SQLite's own functions and its || look at neither the clock nor an
// interruption within one step, and an 8 KiB statement may call them some
// hundred times over values of many megabytes: such a statement is answered
// at its limit all the same, on either kind of database, and ends at its
// next request for memory; the next raw query runs as before.
TEST_F(TimelineQueryTest, RawStatementsOfSqlitesOwnFunctionsAreAnsweredAtTheirLimit) {
    onEveryKindOfDatabase([&](const Database& /*kind*/, sqlite3* /*database*/, Timeline& mine) {
        TimelineQueryLimits limits;
        limits.maxRunMs = 200;
        const std::size_t noteBytes = limits.maxReportBytes - 4096;
        const std::string attachment = nlohmann::json{{"note", std::string(noteBytes, 'n')}}.dump();
        mine.addApplicationEvent(attachment.c_str(), nullptr, 0);
        drain(*executor_);
        const std::string from = " FROM timeline_events WHERE type = 3 AND length(metadata) > 16000000";
        const std::string timedOut = "query ran longer than its limit of 200 ms [dberror=9]";
        const struct {
            const char* name;
            std::string call;
        } cases[] = {
            {"upper", "length(upper(metadata))"},
            {"concatenation", "length(metadata || 'a')"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // 150 passes over 16 MiB: seconds of one core in any build (the
            // longest statement may hold three times as many).
            std::string sql = "SELECT 0";
            for (int i = 0; i < 150; ++i) {
                sql += " + " + c.call;
            }
            ASSERT_LE(sql.size() + from.size(), limits.maxRawSqlBytes);
            sql += from;
            const nlohmann::json report =
                canonicalReport(mine.query(nlohmann::json{{"sql", sql}}.dump().c_str(), limits));
            EXPECT_FALSE(report["success"].get<bool>());
            EXPECT_EQ(report.value("errorMessage", ""), timedOut);
            ASSERT_TRUE(waitFor([] { return !Timeline::rawQueryStragglerRunning(); }));
            EXPECT_EQ(canonicalReport(mine.query(R"({"sql": "SELECT 1 AS v"})"))["count"], 1);
        }
    });
}

// One raw statement holds at most its memory bound, however it multiplies
// values within the other bounds: a value of 16 MB copied into many
// columns, many stored notes in one row, rows of 16 MB sorted (in memory,
// never in temporary files). Each fails with the bound as its reason, on
// either kind of database; a stored note of the longest a report carries
// still reads whole, raw and filtered, and nothing stays counted.
TEST_F(TimelineQueryTest, OneRawStatementHoldsAtMostItsMemoryBound) {
#if defined(__SANITIZE_THREAD__)
    // One statement on one thread, whose memory the ASan+UBSan run checks;
    // the bounds' count across threads is checked here by the tests above
    // and below. Under TSan the reports of 16 MB this test reads and writes
    // again as JSON cost some five minutes of a core.
    GTEST_SKIP() << "a single statement's memory, checked in the ASan+UBSan run";
#endif
    onEveryKindOfDatabase([&](const Database& /*kind*/, sqlite3* /*database*/, Timeline& mine) {
        // Reading 16 MiB takes seconds in a sanitizer build on a busy core.
        TimelineQueryLimits limits;
        limits.maxRunMs = 600000;
        const std::size_t noteBytes = limits.maxReportBytes - 4096;
        const std::string attachment = nlohmann::json{{"note", std::string(noteBytes - 1, 'n') + "z"}}.dump();
        mine.addApplicationEvent(attachment.c_str(), nullptr, 0);
        drain(*executor_);
        const std::string note = " FROM timeline_events WHERE type = 3 AND length(metadata) > 16000000";
        const std::string built = "printf('%.*c', 16000000, 'x')";
        const std::string overBound = "raw query needed more memory than its bound of " +
                                      std::to_string(limits.maxRawMemoryBytes) + " bytes [dberror=7]";
        std::string copies = "WITH v(s) AS (SELECT " + built + ") SELECT s AS c0";
        for (int i = 1; i < 10; ++i) {
            copies += ", s AS c" + std::to_string(i);
        }
        copies += " FROM v";
        std::string notes = "SELECT metadata AS m0";
        for (int i = 1; i < 10; ++i) {
            notes += ", metadata AS m" + std::to_string(i);
        }
        notes += note;
        const struct {
            std::string sql;
            std::string error;  // empty: one row whose "n" is the note's length
        } cases[] = {
            {"SELECT length(metadata) AS n, * " + note, ""},
            {"SELECT length(metadata) AS n, metadata" + note + " ORDER BY typeof(metadata), n DESC", ""},
            {copies, overBound},
            {notes, overBound},
            {"WITH RECURSIVE r(i, s) AS (SELECT 1, " + built +
                 " UNION ALL SELECT i + 1, s FROM r WHERE i < 10) "
                 "SELECT i AS n FROM r ORDER BY s || i LIMIT 1",
             overBound},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.sql.substr(0, 120));
            const nlohmann::json report =
                canonicalReport(mine.query(nlohmann::json{{"sql", c.sql}}.dump().c_str(), limits));
            if (c.error.empty()) {
                ASSERT_TRUE(report["success"].get<bool>()) << report.dump().substr(0, 300);
                ASSERT_EQ(report["count"], 1);
                const nlohmann::json& row = report["records"][0];
                EXPECT_EQ(row["n"], std::to_string(row["metadata"].get<std::string>().size()));
                EXPECT_NE(row["metadata"].get<std::string>().find(std::string(noteBytes - 1, 'n') + "z"),
                          std::string::npos);
            } else {
                EXPECT_FALSE(report["success"].get<bool>());
                EXPECT_EQ(report.value("errorMessage", ""), c.error);
            }
            Timeline::waitForRawQueryStraggler();
            EXPECT_EQ(RawQueryMemory::bytesHeld(), 0);
        }
        const nlohmann::json filtered =
            canonicalReport(mine.query(R"({"onlyType":3,"maxCount":1,"mostRecentFirst":true})", limits));
        ASSERT_TRUE(filtered["success"].get<bool>());
        EXPECT_NE(filtered["events"][0].dump().find(std::string(noteBytes - 1, 'n') + "z"), std::string::npos);
    });
}

// The rows a raw statement keeps for a sort count at what they cost in
// memory, not at their sizes alone: a row of a number is a block of 40
// bytes that costs 64 of memory (SQLite's and malloc's words, malloc's
// rounding), so 330,000 of them are some 21 MB, past a bound of 16 MiB,
// although their sizes come to 13 MB. 100,000 of them sort within it.
TEST_F(TimelineQueryTest, RowsKeptForASortCountAtWhatTheyCost) {
    openFile();
    Timeline& mine = *timeline(kGroup, database_);
    TimelineQueryLimits limits;
    limits.maxRawMemoryBytes = 16 * 1024 * 1024;
    limits.maxRunMs = 600000;
    const auto sorted = [](int rows) {
        return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(rows) +
               ") SELECT x AS v FROM c ORDER BY random()";
    };
    const nlohmann::json within =
        canonicalReport(mine.query(nlohmann::json{{"sql", sorted(100000)}}.dump().c_str(), limits));
    ASSERT_TRUE(within["success"].get<bool>()) << within.dump().substr(0, 300);
    EXPECT_EQ(within["count"], 100000);
    RawQueryMemory::takePeakBytesHeld();
    const nlohmann::json past =
        canonicalReport(mine.query(nlohmann::json{{"sql", sorted(330000)}}.dump().c_str(), limits));
    EXPECT_FALSE(past["success"].get<bool>());
    EXPECT_EQ(past.value("errorMessage", ""),
              "raw query needed more memory than its bound of 16777216 bytes [dberror=7]");
    EXPECT_LE(RawQueryMemory::takePeakBytesHeld(), static_cast<std::int64_t>(limits.maxRawMemoryBytes));
    EXPECT_EQ(RawQueryMemory::bytesHeld(), 0);
}

// A raw statement holds nothing the engine needs: on either kind of
// database, while one runs (here for up to ten minutes) another group's
// filtered query is answered, and a stop answers the statement at once as
// stopped and refuses the queries after it until the timelines resume, a
// stop within it until both have resumed.
TEST_F(TimelineQueryTest, ARawStatementHoldsUpNeitherOtherQueriesNorAStop) {
    onEveryKindOfDatabase([&](const Database& /*kind*/, sqlite3* /*database*/, Timeline& mine) {
        TimelineQueryLimits long_;
        long_.maxRunMs = 600000;
        const std::string forever =
            R"({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS v FROM c"})";
        std::mutex mutex;
        std::string answer;
        std::thread asking([&] {
            std::string report = mine.query(forever.c_str(), long_);
            std::lock_guard<std::mutex> lock(mutex);
            answer = std::move(report);
        });
        // Its statement takes its memory while it runs.
        EXPECT_TRUE(waitFor([] { return RawQueryMemory::bytesHeld() > 0; }));
        const nlohmann::json other = canonicalReport(timelines_.back()->query(R"({"maxCount":0})"));
        EXPECT_TRUE(other["success"].get<bool>());
        EXPECT_EQ(other["count"], 1);

        Timeline::stopRawQueries();
        const bool answered = waitFor([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !answer.empty();
        });
        EXPECT_TRUE(answered);
        const std::string stopped = "raw query stopped: the timelines are stopping [dberror=9]";
        if (answered) {
            asking.join();
            EXPECT_EQ(canonicalReport(answer).value("errorMessage", ""), stopped);
        } else {
            asking.detach();
        }
        EXPECT_EQ(canonicalReport(mine.query(R"({"sql": "SELECT 1 AS v"})")).value("errorMessage", ""), stopped);
        EXPECT_EQ(canonicalReport(timelines_.back()->query(R"({"maxCount":0})")).value("errorMessage", ""),
                  "query stopped: the timelines are stopping [dberror=9]");
        // A stop within the stop (the timeline manager's within the
        // engine's) ends with its own resume; the outer one still holds.
        Timeline::stopRawQueries();
        Timeline::resumeRawQueries();
        EXPECT_EQ(canonicalReport(mine.query(R"({"sql": "SELECT 1 AS v"})")).value("errorMessage", ""), stopped);
        Timeline::resumeRawQueries();
        EXPECT_EQ(canonicalReport(mine.query(R"({"sql": "SELECT 1 AS v"})"))["count"], 1);
        EXPECT_EQ(canonicalReport(timelines_.back()->query(R"({"maxCount":0})"))["count"], 1);
        Timeline::waitForRawQueryStraggler();
    });
}

// What one raw statement may do within one step of SQLite, where the clock
// is not read, is bounded on either kind of database: instr and replace
// take linear time over the longest values (here well beyond the default
// bound, where SQLite's own versions compare every position with the whole
// pattern for minutes); like, glob and trim with a set refuse what would
// take long; values, statements and json_patch's member-by-member merge are
// bounded or refused; and a bounded function called after the deadline
// stops the statement at once.
TEST_F(TimelineQueryTest, RawStatementsStayWithinTheirBoundsWithinOneStep) {
    onEveryKindOfDatabase([&](const Database& /*kind*/, sqlite3* /*database*/, Timeline& mine) {
        TimelineQueryLimits wide;
        wide.maxRawValueBytes = 4 * 1024 * 1024;
        wide.maxRawSqlBytes = 64 * 1024;
        // Linear over megabytes still takes seconds in a sanitizer build on
        // a busy core; SQLite's own versions would take minutes.
        wide.maxRunMs = 120000;
        const TimelineQueryLimits standard;
        TimelineQueryLimits expired;
        expired.maxRunMs = 0;
        // printf makes at most one byte less than the longest value.
        const std::string a2m = "printf('%.*c', 2097152, 'a')";
        const std::string a1m = "printf('%.*c', 1048576, 'a')";
        const std::string a256k = "printf('%.*c', 262143, 'a')";
        // 100 distinct three-byte characters as the text "c".
        const std::string hundredCharacters =
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99), "
            "k(c) AS (SELECT group_concat(char(19968 + i), '') FROM n) ";
        struct Case {
            std::string sql;
            const TimelineQueryLimits& limits;
            std::string value;  // of column "v" when it succeeds
            std::string error;  // the start of the error when it fails
        };
        const Case cases[] = {
            {"SELECT instr(" + a2m + ", " + a1m + " || 'b') AS v", wide, "0", ""},
            {"SELECT instr(" + a2m + ", " + a1m + " || 'a') AS v", wide, "1", ""},
            {"SELECT length(replace(" + a2m + ", " + a1m + " || 'b', 'x')) AS v", wide, "2097152", ""},
            {"SELECT length(replace(" + a2m + ", 'a', 'bb')) AS v", wide, "4194304", ""},
            {"SELECT " + a256k + " LIKE '%' || printf('%.*c', 200, 'a') || 'b' AS v", standard, "",
             "like: a pattern of 201 characters after a wildcard may take too long over a text of 262143 characters"},
            {"SELECT " + a256k + " LIKE '%a%b' AS v", standard, "0", ""},
            {"SELECT " + a256k + " GLOB '*' || printf('%.*c', 200, 'a') || 'b' AS v", standard, "",
             "glob: a pattern of 201 characters after a wildcard may take too long"},
            {"SELECT " + a256k + " GLOB '*[' || printf('%.*c', 4000, 'b') || ']' AS v", standard, "0", ""},
            {hundredCharacters + "SELECT length(trim(" + a256k + ", (SELECT c FROM k) || 'a')) AS v", standard, "",
             "trim: 100 multi-byte characters to remove may take too long over a text of 262143 bytes"},
            {"SELECT length(rtrim(substr(" + a256k + ", 4) || 'xé', 'éx')) AS v", standard, "262140", ""},
            {"SELECT length(randomblob(262145)) AS v", standard, "", "string or blob too big [dberror=18]"},
            {"SELECT length(randomblob(262144)) AS v", standard, "262144", ""},
            {"SELECT '" + std::string(8200, 'x') + "' AS v", standard, "", "statement too long [dberror=18]"},
            {"SELECT json_patch('{\"a\":1}', '{\"b\":2}') AS v", standard, "", "not authorized"},
            {"SELECT 1 AS v WHERE 'bbb' LIKE '%a%'", expired, "",
             "query ran longer than its limit of 0 ms [dberror=9]"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.sql.substr(0, 200));
            const nlohmann::json report =
                canonicalReport(mine.query(nlohmann::json{{"sql", c.sql}}.dump().c_str(), c.limits));
            if (c.error.empty()) {
                ASSERT_TRUE(report["success"].get<bool>()) << report.dump();
                EXPECT_EQ(report["records"][0]["v"], c.value);
            } else {
                EXPECT_FALSE(report["success"].get<bool>());
                EXPECT_EQ(report.value("errorMessage", "").rfind(c.error, 0), 0u) << report.dump();
            }
        }
    });
}

// The bounded instr, replace, trim, like and glob answer as SQLite's own
// do: the same statements over random texts, blobs, numbers and NULLs
// (invalid UTF-8, NUL bytes, wildcards, escapes and sets among them) give
// the same values and types on a plain connection (each value as its type
// and its bytes in hexadecimal, which the report carries unchanged).
TEST_F(TimelineQueryTest, BoundedTextFunctionsAnswerAsSqlitesOwn) {
    openFile();
    sqlite3* judge = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &judge), SQLITE_OK);
    RefPtr<Timeline> mine = timeline(kGroup, database_);

    // Letters, wildcards, escapes and set syntax, multi-byte characters,
    // invalid UTF-8, and (the last, picked rarely) a NUL byte.
    std::vector<std::string> pieces = {"a", "b", "A", "%", "_", "*", "?", "[", "]", "^", "-", "!"};
    for (const char* bytes : {"\xC3\xA9", "\xC3\x89", "\x80", "\xC3", "\xE2\x82", "\xF0\x9F\x98\x80", "\xFF"}) {
        pieces.emplace_back(bytes);
    }
    pieces.emplace_back(1, '\0');
    std::mt19937 random(20240617);
    const auto pick = [&random](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const auto text = [&](std::size_t longest) {
        std::string bytes;
        for (std::size_t n = pick(longest + 1); n > 0; --n) {
            bytes += pieces[pick(pieces.size() - (pick(8) == 0 ? 0 : 1))];  // NUL bytes rarely
        }
        return bytes;
    };
    const auto hex = [](const std::string& bytes) {
        static const char* digits = "0123456789ABCDEF";
        std::string out;
        for (unsigned char b : bytes) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    };
    // A value of random kind: mostly text, sometimes a blob, a number or NULL.
    const auto value = [&](std::size_t longest) {
        const std::size_t kind = pick(20);
        if (kind == 0) {
            return std::string("NULL");
        }
        if (kind <= 2) {
            return "X'" + hex(text(longest)) + "'";
        }
        if (kind == 3) {
            return std::to_string(static_cast<int>(pick(300)) - 100);
        }
        return "CAST(X'" + hex(text(longest)) + "' AS TEXT)";
    };
    const auto oneCharacter = [&] { return "CAST(X'" + hex(pieces[pick(pieces.size() - 1)]) + "' AS TEXT)"; };

    static constexpr const char* kTrims[] = {"trim(", "ltrim(", "rtrim("};
    std::vector<std::string> expressions;
    for (int i = 0; i < 3000; ++i) {
        switch (i % 8) {
            case 0:
                expressions.push_back("instr(" + value(10) + ", " + value(3) + ")");
                break;
            case 1:
                expressions.push_back("replace(" + value(10) + ", " + value(3) + ", " + value(3) + ")");
                break;
            case 2:
                expressions.push_back(std::string(kTrims[pick(3)]) + value(10) + ", " + value(4) + ")");
                break;
            case 3:
            case 4:
                expressions.push_back("like(" + value(6) + ", " + value(10) + ")");
                break;
            case 5:
                expressions.push_back("like(" + value(6) + ", " + value(10) + ", " + oneCharacter() + ")");
                break;
            default:
                expressions.push_back("glob(" + value(8) + ", " + value(10) + ")");
                break;
        }
    }
    TimelineQueryLimits limits;
    limits.maxRawSqlBytes = 1024 * 1024;
    constexpr std::size_t kPerStatement = 100;
    for (std::size_t first = 0; first < expressions.size(); first += kPerStatement) {
        std::string sql = "SELECT ";
        const std::size_t last = std::min(expressions.size(), first + kPerStatement);
        for (std::size_t i = first; i < last; ++i) {
            sql += (i == first ? "" : ", ") + std::string("typeof(") + expressions[i] + ") || ' ' || hex(" +
                   expressions[i] + ") AS c" + std::to_string(i);
        }
        std::vector<std::string> expected;
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(judge, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(judge);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW) << sqlite3_errmsg(judge);
        for (std::size_t i = first; i < last; ++i) {
            const int column = static_cast<int>(i - first);
            expected.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        }
        sqlite3_finalize(statement);

        const nlohmann::json report =
            nlohmann::json::parse(mine->query(nlohmann::json{{"sql", sql}}.dump().c_str(), limits));
        ASSERT_TRUE(report["success"].get<bool>()) << report.dump();
        for (std::size_t i = first; i < last; ++i) {
            EXPECT_EQ(report["records"][0][std::string("c").append(std::to_string(i))].get<std::string>(),
                      expected[i - first])
                << expressions[i];
        }
    }

    // The errors SQLite's own give, for the same reasons.
    const std::string errors[] = {
        "SELECT like('a', 'a', 'ab')",
        "SELECT like('a', 'a', '')",
        "SELECT 'a' LIKE printf('%.*c', 50001, 'a')",
    };
    for (const std::string& sql : errors) {
        SCOPED_TRACE(sql);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(judge, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_ERROR);
        const std::string message = sqlite3_errmsg(judge);
        sqlite3_finalize(statement);
        const nlohmann::json report = nlohmann::json::parse(mine->query(nlohmann::json{{"sql", sql}}.dump().c_str()));
        EXPECT_EQ(report.value("errorMessage", ""), message + " [dberror=1]");
    }
    sqlite3_close_v2(judge);
}

// A query handed to the executor runs there and hands its report over on
// that thread; a timeline whose executor takes no more work refuses it.
TEST_F(TimelineQueryTest, SubmittedQueriesRunOnTheExecutor) {
    openFile();
    addEvents(database_);
    RefPtr<Timeline> mine = timelines_[0];
    std::mutex mutex;
    std::string report;
    bool onExecutor = false;
    ASSERT_TRUE(mine->submitQuery(R"({"maxCount":2})", [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        onExecutor = TaskExecutor::current() == executor_.get();
        report = text;
    }));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !report.empty();
    }));
    EXPECT_TRUE(onExecutor);
    EXPECT_EQ(nlohmann::json::parse(report)["count"], 2);

    executor_->setAccepting(false);
    bool called = false;
    EXPECT_FALSE(mine->submitQuery("{}", [&called](const std::string&) { called = true; }));
    executor_->setAccepting(true);
    drain(*executor_);
    EXPECT_FALSE(called);
}

// The report is written into its text by hand; the catalog's tables (which
// docs/records.md prints) describe it all the same: every key of a report
// and of its events is listed with the kind it has, and the four kinds of
// answer together hold every key the tables list.
TEST_F(TimelineQueryTest, ReportsHoldExactlyTheKeysAndKindsOfTheirTables) {
    openFile();
    RefPtr<Timeline> mine = timeline(kGroup, database_);
    TalkSpurtInfo sent;
    sent.direction = TimelineEvent::kDirectionSent;
    sent.sampleRate = 8000;
    sent.channels = 1;
    sent.alias = "alpha";
    sent.nodeId = kNode1;
    sent.rxTxFlags = 1;
    sent.rxTxPriority = 2;
    sent.rxTxSubchannelTag = 3;
    sent.txId = 4;
    RefPtr<TimelineEvent> spurt = mine->beginTalkSpurt(sent);
    const std::vector<std::int16_t> audio(160, 100);
    spurt->writeAudio(audio.data(), audio.size());
    spurt->archived = true;
    spurt->end();
    TalkSpurtInfo received;
    received.direction = TimelineEvent::kDirectionReceived;
    received.recordAudio = false;
    open_["received"] = mine->beginTalkSpurt(received);
    const std::uint8_t bytes[] = {0xab, 0x01};
    mine->addApplicationEvent(R"({"note":"n"})", bytes, sizeof(bytes));
    EXPECT_TRUE(mine->saveAllEvents());
    drain(*executor_);

    const std::vector<RecordSection> catalog = ConfigurationObjects::recordCatalog();
    const RecordDescription* reportTable = tableNamed(catalog, "TimelineReport");
    const RecordDescription* eventTable = tableNamed(catalog, "TimelineEvent");
    ASSERT_NE(reportTable, nullptr);
    ASSERT_NE(eventTable, nullptr);
    std::map<std::string, std::set<std::string>> seen;
    struct Case {
        const char* parameters;
        bool success;
    };
    const Case cases[] = {
        {R"({"onlyCommitted":false})", true},
        {R"({"onlyAlias":"nobody"})", true},
        {R"({"sql":"SELECT event_id, alias FROM timeline_events"})", true},
        {R"({"sql":"DELETE FROM timeline_events"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        const nlohmann::json report = canonicalReport(mine->query(c.parameters));
        EXPECT_EQ(report["success"], c.success);
        expectFollowsTable(report, *reportTable, catalog, seen);
    }
    EXPECT_EQ(seen[reportTable->name], keysOf(*reportTable));
    // An event that could not be stored is in no report: these keys come
    // only in its end report.
    std::set<std::string> storedEventKeys = keysOf(*eventTable);
    storedEventKeys.erase("failed");
    storedEventKeys.erase("errorMessage");
    EXPECT_EQ(seen[eventTable->name], storedEventKeys);
    const RecordDescription* audioTable = tableNamed(catalog, "TimelineEventAudio");
    ASSERT_NE(audioTable, nullptr);
    EXPECT_EQ(seen[audioTable->name], keysOf(*audioTable));
}

TEST_F(TimelineQueryTest, ATimelineWithoutADatabaseAnswersWithTheMisuseCode) {
    RefPtr<Timeline> alone = timeline(kGroup, nullptr);
    for (const char* parameters : {static_cast<const char*>(nullptr), R"({"sql":"SELECT 1"})"}) {
        const nlohmann::json report = canonicalReport(alone->query(parameters));
        EXPECT_EQ(report["success"], false);
        EXPECT_EQ(report["errorMessage"], " [dberror=21]");
        EXPECT_FALSE(report.contains("count"));
    }
}

}  // namespace
}  // namespace timelinetest
