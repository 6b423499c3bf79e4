// The engine's timelines: the manager's life with the engine's starts and
// stops, timelines handed to groups, their events relayed, grooming from
// housekeeping and the rebuild after an unexpected shutdown. Files are
// checked on disk, rows with the sqlite3 CLI.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/EngineFixture.h"
#include "foundation/TaskExecutor.h"
#include "timeline/Timeline.h"

namespace {

using enginedbtest::sqliteCli;
using enginetest::EngineFixture;
using enginetest::waitFor;

class EngineTimelinesTest : public EngineFixture {
protected:
    // Timelines on under `root`, a database file, grooming every second.
    nlohmann::json timelinesOn(const nlohmann::json& extra = nlohmann::json::object()) {
        nlohmann::json timelines = {{"enabled", true}, {"storageRoot", root()}, {"groomingIntervalSecs", 1}};
        timelines.merge_patch(extra);
        return {{"timelines", timelines}, {"database", {{"type", 2}}}};
    }

    std::string root() const { return folder_.path() + "/tl"; }

    // The group's timeline, fetched on "engineMainQ" as groups do.
    RefPtr<Timeline> timelineOf(const std::string& groupId) {
        RefPtr<Timeline> timeline;
        EXPECT_TRUE(engine_->mainExecutor()->submitAndWait(
            "getOrCreateGroupTimeline", [&] { timeline = engine_->getOrCreateGroupTimeline(groupId, "Group"); }));
        return timeline;
    }

    // A host note on the group's timeline; its id.
    std::string addNote(const std::string& groupId, const std::string& json) {
        RefPtr<Timeline> timeline = timelineOf(groupId);
        EXPECT_NE(timeline.get(), nullptr);
        if (timeline.get() == nullptr) {
            return {};
        }
        RefPtr<TimelineEvent> event = timeline->addApplicationEvent(json.c_str(), nullptr, 0);
        EXPECT_NE(event.get(), nullptr);
        return event.get() != nullptr ? event->id : std::string();
    }

    // Every task queued on "slowIo" so far has run.
    void drainSlowIo() { ASSERT_TRUE(engine_->slowIoExecutor()->submitAndWait("flush", [] {})); }

    // Retried while the engine's clean-up holds the file locked.
    std::string rows(const std::string& sql) {
        enginedbtest::CliResult result;
        EXPECT_TRUE(waitFor([&] {
            result = sqliteCli(engine_->databasePath(), sql);
            return result.exitCode == 0;
        })) << sql;
        return result.output;
    }
};

TEST_F(EngineTimelinesTest, ManagerLivesFromStartToStopOnlyWhenThePolicyEnablesIt) {
    startEngine(timelinesOn());
    EXPECT_TRUE(engine_->hasTimelineManager());
    EXPECT_TRUE(std::filesystem::is_directory(root()));
    EXPECT_FALSE(log_.mentions("timeline recording is not available in this build"));
    engine_->stop();
    EXPECT_FALSE(engine_->hasTimelineManager());
    destroyEngine();

    startEngine();
    EXPECT_FALSE(engine_->hasTimelineManager());
    EXPECT_TRUE(log_.has(ILogger::kInfo, "Engine", "timeline recording has been disabled"));
    RefPtr<Timeline> none = timelineOf("g1");
    EXPECT_EQ(none.get(), nullptr);
}

TEST_F(EngineTimelinesTest, HostNoteIsFiledSignedRowedAndRelayed) {
    startEngine(timelinesOn());
    const std::string id = addNote("g1", R"({"note":"hello"})");
    ASSERT_FALSE(id.empty());
    drainSlowIo();

    const std::string file = root() + "/g1/" + id + ".json";
    ASSERT_TRUE(std::filesystem::is_regular_file(file));
    const nlohmann::json document = nlohmann::json::parse(testsupport::readFile(file));
    EXPECT_EQ(document["ondrixEvent"]["jsonAttachment"]["note"], "hello");
    // Signed with the identity's certificate, the timelines' default.
    EXPECT_EQ(document["signature"]["cert"], testsupport::testIdentity().certificatePem);
    EXPECT_EQ(rows("SELECT group_id, type, in_progress, file_uri FROM timeline_events;"),
              "g1|3|0|file://" + file);
    // The end reaches the group subscriber's relay on "engineMainQ".
    EXPECT_TRUE(waitFor([&] {
        return log_.mentions("onGroupTimelineEventEnded g1, '{\"direction\":0,\"ended\":") &&
               log_.mentions("\"jsonAttachment\":{\"note\":\"hello\"},\"started\":");
    }));

    // No subscriber is set: nothing else happens, and stop drains cleanly.
    engine_->stop();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events;"), "1");
}

TEST_F(EngineTimelinesTest, GroupIdThatCannotNameAFolderGetsNoTimeline) {
    startEngine(timelinesOn());
    for (const char* groupId : {"../x", "a/b", "..", "."}) {
        EXPECT_EQ(timelineOf(groupId).get(), nullptr) << groupId;
    }
    EXPECT_FALSE(std::filesystem::exists(folder_.path() + "/x"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root()), std::filesystem::directory_iterator()), 0);
}

// A symbolic link in the place of a group's timeline folder, or of the
// timeline root, is never followed: planted before the group's timeline is
// made, the group gets none; planted after (a folder renamed away and a
// link put in its place), the events get no file there. Each refusal is a
// line naming the link; the link's target stays empty.
TEST_F(EngineTimelinesTest, ASymbolicLinkAsATimelineFolderIsRefusedAndNothingIsWrittenThroughIt) {
    startEngine(timelinesOn());
    const std::string elsewhere = folder_.path() + "/elsewhere";
    ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
    std::filesystem::create_directory_symlink(elsewhere, root() + "/planted");
    EXPECT_EQ(timelineOf("planted").get(), nullptr);
    EXPECT_TRUE(log_.has(ILogger::kError, "TimelineManager",
                         "timeline folder '" + root() + "/planted' is a symbolic link - the group gets no timeline"));

    const struct {
        const char* name;
        std::string swapped;  // renamed away, a link put in its place
    } cases[] = {
        {"the group's folder", root() + "/g1"},
        {"the timeline root", root()},
    };
    ASSERT_FALSE(addNote("g1", "{}").empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::rename(c.swapped, c.swapped + "-away");
        std::filesystem::create_directory_symlink(elsewhere, c.swapped);
        ASSERT_FALSE(addNote("g1", R"({"note":"not there"})").empty());
        drainSlowIo();
        EXPECT_TRUE(
            log_.has(ILogger::kError, "Timeline", "timeline folder '" + c.swapped + "' is a symbolic link: refused"));
        std::filesystem::remove(c.swapped);
        std::filesystem::rename(c.swapped + "-away", c.swapped);
    }
    EXPECT_TRUE(testsupport::folderEntries(elsewhere).empty());
    // The folders back in place are used again.
    ASSERT_FALSE(addNote("g1", "{}").empty());
    drainSlowIo();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events;"), "4");
    EXPECT_EQ(testsupport::folderEntries(root() + "/g1").size(), 2u);
}

TEST_F(EngineTimelinesTest, HousekeepingGroomsToTheEventLimit) {
    startEngine(timelinesOn({{"maxEvents", 3}}));
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(addNote("g1", "{\"n\":" + std::to_string(i) + "}"));
        // File ages are in whole seconds: the oldest go first.
        std::filesystem::last_write_time(root() + "/g1/" + ids.back() + ".json",
                                         std::filesystem::file_time_type::clock::now() -
                                             std::chrono::seconds(100 - i));
    }
    drainSlowIo();
    // Housekeeping lets the manager groom at most every 5 s; a run may have
    // come between two notes, so the two oldest may leave in one or two runs.
    const auto gone = [&](const std::string& id) {
        return !std::filesystem::exists(root() + "/g1/" + id + ".json");
    };
    EXPECT_TRUE(waitFor([&] { return gone(ids[0]) && gone(ids[1]); }));
    drainSlowIo();
    EXPECT_FALSE(gone(ids[2]) || gone(ids[3]) || gone(ids[4]));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events;"), "3");
    EXPECT_TRUE(waitFor([&] { return log_.mentions("onGroupTimelineGroomed g1, '{\"events\":[\"" + ids[0]); }));
}

TEST_F(EngineTimelinesTest, UnexpectedShutdownRebuildsTheTableFromTheFiles) {
    startEngine(timelinesOn());
    const std::string first = addNote("g1", R"({"n":1})");
    const std::string second = addNote("g2", R"({"n":2})");
    drainSlowIo();
    const std::string database = engine_->databasePath();
    destroyEngine();

    // A crash leaves the marker at "0"; the rows are gone too.
    ASSERT_EQ(sqliteCli(database, "UPDATE engine_kv_pairs SET key_value = '0' WHERE key_name = 'shutdown_ok';"
                                  "DELETE FROM timeline_events;")
                  .exitCode,
              0);
    startEngine(timelinesOn());
    EXPECT_TRUE(log_.mentions("rebuilding timeline database due to maintenance flag set by engine"));
    EXPECT_EQ(rows("SELECT group_id || ':' || event_id FROM timeline_events ORDER BY group_id;"),
              "g1:" + first + "\ng2:" + second);
}

TEST_F(EngineTimelinesTest, EphemeralTimelinesLeaveNothingAfterStop) {
    startEngine(timelinesOn({{"ephemeral", true}}));
    ASSERT_FALSE(addNote("g1", R"({"n":1})").empty());
    drainSlowIo();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events;"), "1");
    const std::string database = engine_->databasePath();
    engine_->stop();
    EXPECT_FALSE(std::filesystem::exists(root()));
    EXPECT_EQ(sqliteCli(database, "SELECT COUNT(*) FROM timeline_events;").output, "0");
}

}  // namespace
