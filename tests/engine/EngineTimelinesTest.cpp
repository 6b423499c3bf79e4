// The engine's timelines: the manager's life with the engine's starts and
// stops, timelines handed to groups, their events relayed, grooming from
// housekeeping and the rebuild after an unexpected shutdown. Files are
// checked on disk, rows with the sqlite3 CLI.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "crypto/Pkcs12Builder.h"
#include "engine/EngineFixture.h"
#include "foundation/TaskExecutor.h"
#include "support/GroupEngineStandIn.h"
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
        EXPECT_TRUE(engine_->mainExecutor()->submitAndWait("getOrCreateGroupTimeline", [&] {
            std::string refusal;
            timeline = engine_->getOrCreateGroupTimeline(groupId, "Group", refusal);
        }));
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
    // Outside talkers' saves wait on slowIo's second queue, behind the
    // host's: both are flushed.
    void drainSlowIo() {
        ASSERT_TRUE(engine_->slowIoExecutor()->submitAndWait("flush", [] {}, TaskExecutor::sfSecondQueue));
        ASSERT_TRUE(engine_->slowIoExecutor()->submitAndWait("flush", [] {}));
    }

    // How many events were reported failed, each leaving no file in the
    // group's folder, and each with an "errorMessage" starting with `why`.
    std::size_t failedLeavingNoFile(const std::string& groupId, const std::string& why = "") {
        std::size_t failed = 0;
        for (const testsupport::Event& event : events_.named("onGroupTimelineEventEnded")) {
            const nlohmann::json record = nlohmann::json::parse(event.json, nullptr, false);
            if (record.value("failed", false)) {
                ++failed;
                EXPECT_EQ(record.value("errorMessage", "").rfind(why, 0), 0u) << event.json;
                EXPECT_FALSE(std::filesystem::exists(root() + "/" + groupId + "/" + record.value("id", "") + ".json"));
            }
        }
        return failed;
    }

    // The relayed group events; outlives the engine.
    testsupport::EventRecorder events_;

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
    // The end reaches the group subscriber's relay on "engineMainQ" (its
    // line shows the record as the compact JSON it is).
    EXPECT_TRUE(waitFor([&] {
        return log_.mentions(R"(onGroupTimelineEventEnded g1, '{"direction":0,"ended":)") &&
               log_.mentions(R"("jsonAttachment":{"note":"hello"},"started":)");
    }));

    // No subscriber is set: nothing else happens, and stop drains cleanly.
    engine_->stop();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events;"), "1");
}

// The timelines' certificate and key are read once, when timelines start:
// notes saved afterwards in two groups are all signed with them (the openssl
// CLI verifies a signature), although the key's file has gone meanwhile;
// before, each saved event read the key again, and every one was written
// unsigned, with an error line.
TEST_F(EngineTimelinesTest, TheSigningKeyIsReadOnceWhenTimelinesStart) {
    const std::string certificate = folder_.file("signer.pem");
    const std::string key = folder_.file("signer.key");
    testsupport::writeFile(certificate, testsupport::testIdentity().certificatePem);
    testsupport::writeFile(key, testsupport::testIdentity().keyPem);
    startEngine(timelinesOn({{"security", {{"certificate", "@file://" + certificate}, {"key", "@file://" + key}}}}));
    ASSERT_TRUE(std::filesystem::remove(key));

    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) {
        const std::string group = i % 2 == 0 ? "g1" : "g2";
        files.push_back(root() + "/" + group + "/" + addNote(group, "{\"n\":" + std::to_string(i) + "}") + ".json");
    }
    drainSlowIo();
    for (const std::string& file : files) {
        nlohmann::json document = nlohmann::json::parse(testsupport::readFile(file), nullptr, false);
        EXPECT_EQ(document["signature"]["cert"], testsupport::testIdentity().certificatePem) << file;
    }
    // The signature covers the event object's text as the file holds it.
    const std::string text = testsupport::readFile(files.back());
    const std::string head = R"({"ondrixEvent":)";
    const std::size_t end = text.find(R"(,"signature":)");
    ASSERT_TRUE(text.starts_with(head) && end != std::string::npos);
    testsupport::writeFile(folder_.file("event.txt"), text.substr(head.size(), end - head.size()));
    cryptotest::writeFile(folder_.file("event.sig"),
                          cryptotest::fromHex(nlohmann::json::parse(text)["signature"]["sig"].get<std::string>()));
    ASSERT_EQ(testsupport::runShell("openssl x509 -pubkey -noout -in " + certificate + " -out " +
                                    folder_.file("signer.pub"))
                  .exitCode,
              0);
    EXPECT_NE(testsupport::runShell("openssl dgst -sha256 -verify " + folder_.file("signer.pub") + " -signature " +
                                    folder_.file("event.sig") + " " + folder_.file("event.txt"))
                  .output.find("Verified OK"),
              std::string::npos);
    EXPECT_EQ(countLines("cannot initialize signer"), 0u);
}

// An identity key that cannot be used (its DSA numbers past their bounds,
// under a renamed PEM block) leaves the engine running, as a host's missing
// relay or unsigned timelines do not stop it: one warning when the policy is
// set, one when timelines start, and the notes are written unsigned without
// a line each.
TEST_F(EngineTimelinesTest, ARefusedSigningKeyIsSaidOnceAndFilesAreUnsigned) {
    const std::string refused =
        cryptotest::pemBlock("ENCRYPTED PRIVATE KEY", cryptotest::der::dsaPrivateKeyInfo(5000, 256, 4999, 5000));
    nlohmann::json patch = timelinesOn();
    patch["security"]["certificate"] = {{"certificate", testsupport::testIdentity().certificatePem},
                                        {"key", refused}};
    startEngine(patch);
    const std::string reason =
        "the key text holds a private key that is not read: a DSA key whose p has 5000 bits, above the limit of 4096";
    EXPECT_TRUE(log_.has(ILogger::kWarning, "Engine", "the identity certificate and key cannot be used: " + reason));
    EXPECT_EQ(countLines("timeline files will be left unsigned: " + reason), 2u);

    std::vector<std::string> files;
    for (int i = 0; i < 20; ++i) {
        files.push_back(root() + "/g1/" + addNote("g1", "{\"n\":" + std::to_string(i) + "}") + ".json");
    }
    drainSlowIo();
    for (const std::string& file : files) {
        const nlohmann::json document = nlohmann::json::parse(testsupport::readFile(file), nullptr, false);
        EXPECT_TRUE(document.contains("ondrixEvent") && !document.contains("signature")) << file;
    }
    EXPECT_EQ(countLines("cannot initialize signer"), 0u);
    EXPECT_EQ(countLines("left unsigned"), 2u);
}

TEST_F(EngineTimelinesTest, GroupIdThatCannotNameAFolderGetsNoTimeline) {
    startEngine(timelinesOn());
    for (const char* groupId : {"../x", "a/b", "..", "."}) {
        EXPECT_EQ(timelineOf(groupId).get(), nullptr) << groupId;
    }
    EXPECT_FALSE(std::filesystem::exists(folder_.path() + "/x"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root()), std::filesystem::directory_iterator()), 0);
}

// The data folder and the timeline root are the host's to place: reached
// through a symbolic link (to another disk, say), or, for the root, an
// archive that another account shares through a group of this user's. Each
// is resolved and checked at initialisation and used from then on: the
// engine starts, and a note lands in the folder the links name.
TEST_F(EngineTimelinesTest, FoldersTheHostReachesThroughLinksOrSharesThroughAGroupAreUsed) {
    const bool root = geteuid() == 0;
    const auto folder = [this](const std::string& name) {
        const std::string path = folder_.file(name);
        EXPECT_TRUE(std::filesystem::create_directory(path)) << path;
        EXPECT_EQ(chmod(path.c_str(), 0700), 0);
        return path;
    };
    const auto link = [this](const std::string& target, const std::string& name) {
        const std::string path = folder_.file(name);
        std::filesystem::create_directory_symlink(target, path);
        return path;
    };
    struct Case {
        const char* name;
        bool needsRoot;
        // Makes the folders; the data folder and the timeline root to
        // configure (empty: the default, the data folder's "timelines"),
        // then the folders they must resolve to.
        std::function<void(std::string& data, std::string& timelineRoot, std::string& resolvedData,
                           std::string& resolvedRoot)>
            make;
    };
    const Case cases[] = {
        {"a data folder that is a link to the user's own folder", false,
         [&](std::string& data, std::string&, std::string& resolvedData, std::string& resolvedRoot) {
             resolvedData = folder("disk2-app");
             data = link(resolvedData, "app");
             resolvedRoot = resolvedData + "/timelines";
         }},
        {"a timeline root that is a link to the user's own folder", false,
         [&](std::string& data, std::string& timelineRoot, std::string& resolvedData, std::string& resolvedRoot) {
             data = resolvedData = folder("data");
             resolvedRoot = folder("recordings");
             timelineRoot = link(resolvedRoot, "recordings-link");
         }},
        {"a data folder whose timelines folder is a link to another disk", false,
         [&](std::string& data, std::string&, std::string& resolvedData, std::string& resolvedRoot) {
             data = resolvedData = folder("data");
             resolvedRoot = folder("disk2-timelines");
             link(resolvedRoot, "data/timelines");
         }},
        {"a timeline root of another account, shared with the user's group", true,
         [&](std::string& data, std::string& timelineRoot, std::string& resolvedData, std::string& resolvedRoot) {
             data = resolvedData = folder("data");
             timelineRoot = resolvedRoot = folder("archive");
             EXPECT_EQ(chown(resolvedRoot.c_str(), 65534, getegid()), 0);
             EXPECT_EQ(chmod(resolvedRoot.c_str(), 02770), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) {
            std::printf("[  SKIPPED ] '%s': giving a folder to another account needs root\n", c.name);
            continue;
        }
        std::string data;
        std::string timelineRoot;
        std::string resolvedData;
        std::string resolvedRoot;
        c.make(data, timelineRoot, resolvedData, resolvedRoot);
        nlohmann::json timelines = {{"enabled", true}};
        if (!timelineRoot.empty()) {
            timelines["storageRoot"] = timelineRoot;
        }
        ASSERT_TRUE(
            createEngine(enginetest::testPolicy(data, {{"timelines", timelines}, {"database", {{"type", 2}}}})));
        ASSERT_TRUE(engine_->start());
        EXPECT_EQ(engine_->policy().dataDirectory, resolvedData);
        EXPECT_EQ(engine_->policy().timelines.storageRoot, resolvedRoot);
        const std::string id = addNote("g1", R"({"note":"kept"})");
        ASSERT_FALSE(id.empty());
        drainSlowIo();
        EXPECT_TRUE(std::filesystem::is_regular_file(resolvedRoot + "/g1/" + id + ".json"));
        EXPECT_EQ(std::filesystem::path(engine_->databasePath()).parent_path(), resolvedData);
        EXPECT_TRUE(std::filesystem::is_regular_file(engine_->databasePath()));
        destroyEngine();
        std::filesystem::remove_all(folder_.file("data"));
    }
}

// Below the data folder and the timeline root nothing is followed: a
// symbolic link in the place of a group's timeline folder refuses the
// group's timeline, planted before it is made (with a warning of the group
// saying so) or after (a folder renamed away and a link put in its place:
// the events get no file there). A link swapped in for the timeline root
// after initialisation is never followed either: the root stays the folder
// that was checked, groomed where it was moved to, and grooming leaves the
// link's target alone. Each refusal is a line naming the link; the link's
// target stays empty.
TEST_F(EngineTimelinesTest, ASymbolicLinkAsATimelineFolderIsRefusedAndNothingIsWrittenThroughIt) {
    startEngine(timelinesOn());
    const std::string elsewhere = folder_.path() + "/elsewhere";
    ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
    std::filesystem::create_directory_symlink(elsewhere, root() + "/planted");
    EXPECT_EQ(timelineOf("planted").get(), nullptr);
    EXPECT_TRUE(log_.has(ILogger::kError, "TimelineManager",
                         "timeline folder '" + root() + "/planted' is a symbolic link - the group gets no timeline"));
    // A group that records its timeline says why it gets none.
    const nlohmann::json group = {{"type", 1},
                                  {"id", "planted"},
                                  {"name", "Planted"},
                                  {"rx", {{"address", "127.0.0.1"}, {"port", 0}}},
                                  {"tx", {{"address", "127.0.0.1"}, {"port", 9}}},
                                  {"txAudio", {{"enabled", false}}},
                                  {"audio", {{"outputId", -1}}},
                                  {"timeline", {{"enabled", true}}}};
    engine_->createGroup(group.dump().c_str());
    EXPECT_TRUE(waitFor([&] {
        return log_.has(ILogger::kWarning, "Group",
                        "configure: group 'planted' records no timeline although it asks to: timeline folder '" +
                            root() + "/planted' is a symbolic link");
    }));

    ASSERT_FALSE(addNote("g1", "{}").empty());
    drainSlowIo();
    const std::string groupFolder = root() + "/g1";
    std::filesystem::rename(groupFolder, groupFolder + "-away");
    std::filesystem::create_directory_symlink(elsewhere, groupFolder);
    ASSERT_FALSE(addNote("g1", R"({"note":"not there"})").empty());
    drainSlowIo();
    EXPECT_TRUE(
        log_.has(ILogger::kError, "Timeline", "timeline folder '" + groupFolder + "' is a symbolic link: refused"));
    // The note that found no folder is reported failed, and kept nowhere.
    EXPECT_TRUE(waitFor([&] {
        return log_.mentions(R"("errorMessage":"its timeline folder cannot be used","failed":true)");
    }));
    std::filesystem::remove(groupFolder);
    std::filesystem::rename(groupFolder + "-away", groupFolder);

    std::filesystem::rename(root(), root() + "-away");
    std::filesystem::create_directory_symlink(elsewhere, root());
    ASSERT_FALSE(addNote("g1", R"({"note":"in the root checked"})").empty());
    drainSlowIo();
    // Grooming leaves the link's target alone, even an event file there
    // older than any event may be.
    const std::string old = elsewhere + "/g1/old.json";
    std::filesystem::create_directory(elsewhere + "/g1");
    testsupport::writeFile(old, "{}");
    std::filesystem::last_write_time(old, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 40));
    EXPECT_TRUE(waitFor([&] {
        return log_.has(ILogger::kWarning, "TimelineManager",
                        "timeline root '" + root() + "' was moved to '" + root() + "-away' - it is groomed there");
    }));
    EXPECT_TRUE(std::filesystem::exists(old));
    std::filesystem::remove_all(elsewhere + "/g1");
    std::filesystem::remove(root());
    std::filesystem::rename(root() + "-away", root());

    EXPECT_TRUE(testsupport::folderEntries(elsewhere).empty());
    // The group's folder back in place is used again.
    ASSERT_FALSE(addNote("g1", "{}").empty());
    drainSlowIo();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events;"), "3");
    EXPECT_EQ(testsupport::folderEntries(groupFolder).size(), 3u);
}

// The data folder renamed while the engine runs: the engine goes on through
// its descriptors, each event's uri names its file where it is now, and
// grooming follows the timeline root there, saying so once however many
// times it runs.
TEST_F(EngineTimelinesTest, ADataFolderRenamedWhileTheEngineRunsIsFollowed) {
    // The database in memory: SQLite reaches a database file by its path,
    // and makes its journal there, so a file in the renamed folder takes no
    // more rows (and events are then reported failed).
    nlohmann::json policy = timelinesOn({{"maxEvents", 2}});
    policy["database"]["type"] = 0;
    startEngine(policy);
    const std::string data = std::filesystem::canonical(folder_.path()).string();
    const std::string moved = data + "-moved";
    ASSERT_EQ(::rename(data.c_str(), moved.c_str()), 0);
    std::vector<std::string> files;
    const auto gone = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (std::filesystem::exists(files[i])) {
                return false;
            }
        }
        return true;
    };
    for (int i = 0; i < 6; ++i) {
        RefPtr<Timeline> timeline = timelineOf("g1");
        ASSERT_NE(timeline.get(), nullptr);
        RefPtr<TimelineEvent> event = timeline->addApplicationEvent("{}", nullptr, 0);
        ASSERT_NE(event.get(), nullptr);
        files.push_back(moved + "/tl/g1/" + event->id + ".json");
        EXPECT_EQ(event->uri, "file://" + files.back());
        drainSlowIo();
        ASSERT_TRUE(std::filesystem::is_regular_file(files.back()));
        // File ages are in whole seconds: the oldest go first.
        std::filesystem::last_write_time(files.back(), std::filesystem::file_time_type::clock::now() -
                                                           std::chrono::seconds(100 - i));
        // Two rounds of grooming at least: one after four notes, one after six.
        if (i == 3) {
            EXPECT_TRUE(waitFor([&] { return gone(2); }));
        }
    }
    EXPECT_TRUE(waitFor([&] { return gone(4); }));
    EXPECT_TRUE(std::filesystem::exists(files[4]) && std::filesystem::exists(files[5]));
    std::size_t movedLines = 0;
    for (const auto& line : log_.lines()) {
        movedLines += line.message.find("timeline root '" + data + "/tl' was moved to '" + moved +
                                        "/tl' - it is groomed there") != std::string::npos;
        EXPECT_EQ(line.message.find("no longer the folder opened"), std::string::npos) << line.message;
    }
    EXPECT_EQ(movedLines, 1u);
    destroyEngine();
    ASSERT_EQ(::rename(moved.c_str(), data.c_str()), 0);
}

TEST_F(EngineTimelinesTest, HousekeepingGroomsToTheEventLimit) {
    startEngine(timelinesOn({{"maxEvents", 3}}));
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(addNote("g1", "{\"n\":" + std::to_string(i) + "}"));
        drainSlowIo();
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
    EXPECT_TRUE(waitFor([&] { return log_.mentions(R"(onGroupTimelineGroomed g1, '{"events":[")" + ids[0]); }));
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

// A disk that does not keep up: the stop waits for every event of the host
// queued before it (its notes; its transmissions likewise), however long their
// writes take, and for outside talkers' spurts only within its bound, counted
// from when it begins to wait for them. Here one write holds the disk until
// that bound has passed: the host's notes queued behind it are all stored,
// files and rows, and the spurts ended behind it are reported failed, each
// once, and leave nothing, not even the rows and the file their starts wrote:
// the stop takes those out at once, and the next start finds nothing more.
TEST_F(EngineTimelinesTest, AStopStoresEveryEventOfTheHostAndDropsOutsideSpurtsLeftAtItsBound) {
    startEngine(timelinesOn());
    ASSERT_TRUE(engine_->setGroupNotificationSubscriber(&events_));
    std::vector<std::string> notes;
    for (int i = 0; i < 5; ++i) {
        notes.push_back(addNote("g1", R"({"queued":"before the slow write"})"));
    }
    // Two received spurts, one with audio and one without (a JSON file from
    // its start), in progress: their starts' rows (and the JSON file) are
    // written.
    RefPtr<Timeline> timeline = timelineOf("g1");
    std::vector<RefPtr<TimelineEvent>> spurts;
    ASSERT_TRUE(engine_->mainExecutor()->submitAndWait("beginReceivedTalkSpurts", [&] {
        for (const bool audio : {true, false}) {
            TalkSpurtInfo info;
            info.direction = TimelineEvent::kDirectionReceived;
            info.recordAudio = audio;
            info.sampleRate = 16000;
            info.channels = 1;
            info.saveAtStart = true;
            info.fromOutside = true;
            spurts.push_back(timeline->beginTalkSpurt(info));
        }
        const std::vector<std::int16_t> block(320, 1000);
        spurts.front()->writeAudio(block.data(), block.size());
    }));
    drainSlowIo();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events WHERE in_progress = 1;"), "2");
    ASSERT_TRUE(std::filesystem::exists(root() + "/g1/" + spurts.back()->id + ".json"));

    // Then one write takes until the spurts' bound has passed, and every later
    // save queues behind it.
    std::atomic<bool> writing{false};
    ASSERT_TRUE(engine_->slowIoExecutor()->submit("slowWrite", [this, &writing] {
        writing = true;
        waitFor([this] { return log_.mentions("spurts of outside talkers not stored within"); });
    }));
    ASSERT_TRUE(waitFor([&] { return writing.load(); }));
    for (int i = 0; i < 15; ++i) {
        notes.push_back(addNote("g1", R"({"queued":"behind the slow write"})"));
    }
    // Ended as the groups end them, their last references let go with the
    // groups (before the timelines go).
    std::vector<std::string> spurtIds;
    ASSERT_TRUE(engine_->mainExecutor()->submitAndWait("endReceivedTalkSpurts", [&] {
        for (const RefPtr<TimelineEvent>& spurt : spurts) {
            spurtIds.push_back(spurt->id);
            spurt->end();
        }
        spurts.clear();
    }));
    timeline.reset();
    engine_->stop();
    EXPECT_TRUE(log_.mentions("stop: waiting for 15 timeline events of the host to be stored, and up to 3000 ms for "
                              "2 spurts of outside talkers"));

    std::map<std::string, nlohmann::json> ended;
    for (const testsupport::Event& event : events_.named("onGroupTimelineEventEnded")) {
        const nlohmann::json record = nlohmann::json::parse(event.json, nullptr, false);
        EXPECT_TRUE(ended.emplace(record.value("id", ""), record).second) << "reported twice: " << event.json;
    }
    ASSERT_EQ(ended.size(), notes.size() + spurtIds.size());
    std::vector<std::string> stored;
    for (const std::string& id : notes) {
        EXPECT_FALSE(ended[id].value("failed", false)) << ended[id].dump();
        EXPECT_TRUE(std::filesystem::exists(root() + "/g1/" + id + ".json")) << id;
        stored.push_back(id + ".json");
    }
    for (const std::string& id : spurtIds) {
        EXPECT_TRUE(ended[id].value("failed", false)) << ended[id].dump();
    }
    std::sort(stored.begin(), stored.end());
    // The stop took out what the dropped spurts' starts had stored, by its
    // own record of them: the JSON spurt's start file and both rows.
    EXPECT_TRUE(log_.mentions("stop: 2 of 2 spurts of outside talkers not stored within 3000 ms"));
    EXPECT_TRUE(log_.mentions("removed the rows and files of 2 events whose saves the stop dropped"));
    EXPECT_TRUE(log_.mentions("2 events of outside talkers not stored so far (the timelines are stopping)"));
    EXPECT_FALSE(log_.mentions("(the backlog of event saves has emptied)"));
    EXPECT_EQ(testsupport::folderEntries(root() + "/g1"), stored);
    std::string expectedRows;
    for (const std::string& name : stored) {
        expectedRows += (expectedRows.empty() ? "" : "\n") + name.substr(0, name.size() - 5);
    }
    EXPECT_EQ(rows("SELECT event_id FROM timeline_events ORDER BY event_id;"), expectedRows);

    ASSERT_TRUE(engine_->start());
    EXPECT_EQ(testsupport::folderEntries(root() + "/g1"), stored);
    EXPECT_EQ(rows("SELECT event_id FROM timeline_events ORDER BY event_id;"), expectedRows);
}

// A database that another connection keeps locked for good costs the stop
// one busy time-out in all, not one per event of the host still to store:
// those notes are reported failed, leaving no file, and the stop returns.
TEST_F(EngineTimelinesTest, ADatabaseLockedForGoodCostsAStopOneBusyTimeOut) {
    startEngine(timelinesOn());
    ASSERT_TRUE(engine_->setGroupNotificationSubscriber(&events_));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(engine_->databasePath().c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, testsupport::kHangLimitMs);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::string> notes;
    for (int i = 0; i < 40; ++i) {
        notes.push_back(addNote("g1", R"({"n":1})"));
    }
    const auto started = std::chrono::steady_clock::now();
    engine_->stop();
    // Forty busy time-outs would be two minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, testsupport::kHangLimit);
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(failedLeavingNoFile("g1"), notes.size());
}

// Notes waiting while another connection keeps the database locked cost no
// more than their saves one at a time would have. A lock let go before two
// busy time-outs have passed costs none: its first only warns. One held
// longer costs, at each later time-out, the oldest row still waiting: a
// note is reported failed, leaving no file and no row (a batch that met the
// lock lost all its notes at its first time-out, and then one note at every
// time-out from the first); the rest wait for the lock again and are stored
// once it goes. A transmission's start given up so is stored at its end,
// and the line of events not stored counts only the events the host was
// told failed, every one, also those it held back (it counted the start).
TEST_F(EngineTimelinesTest, ALockCostsNoNoteForOneBusyTimeOutAndTheOldestAtEachLaterOne) {
    startEngine(timelinesOn());
    ASSERT_TRUE(engine_->setGroupNotificationSubscriber(&events_));
    ASSERT_FALSE(addNote("g1", R"({"n":0})").empty());
    drainSlowIo();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(engine_->databasePath().c_str(), &other), SQLITE_OK);
    // Housekeeping's clean-up may hold the database a moment.
    sqlite3_busy_timeout(other, testsupport::kHangLimitMs);
    const auto ended = [&] { return events_.named("onGroupTimelineEventEnded").size(); };
    const auto failed = [&] { return failedLeavingNoFile("g1", "the timeline database could not be written"); };

    // Let go once one busy time-out has passed.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<std::string> notes;
    for (int i = 0; i < 20; ++i) {
        notes.push_back(addNote("g1", R"({"n":1})"));
    }
    EXPECT_TRUE(waitFor([&] { return log_.mentions("locked by another connection past a busy time-out"); }));
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    EXPECT_TRUE(waitFor([&] { return ended() == notes.size() + 1; }));
    EXPECT_EQ(failed(), 0u);

    // Held past two busy time-outs, and more: the first row given up is a
    // transmission's start, queued in the same batch as the notes, ahead of
    // them.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> queued{false};
    ASSERT_TRUE(engine_->slowIoExecutor()->submit("hold", [&queued] { waitFor([&queued] { return queued.load(); }); }));
    RefPtr<Timeline> timeline = timelineOf("g1");
    RefPtr<TimelineEvent> sent;
    ASSERT_TRUE(engine_->mainExecutor()->submitAndWait("beginTransmission", [&] {
        TalkSpurtInfo info;
        info.recordAudio = false;
        info.saveAtStart = true;
        sent = timeline->beginTalkSpurt(info);
    }));
    const std::size_t before = notes.size();
    for (int i = 0; i < 40; ++i) {
        notes.push_back(addNote("g1", R"({"n":2})"));
    }
    queued = true;
    EXPECT_TRUE(waitFor([&] { return failed() >= 1; }));
    const std::string sentId = sent->id;
    ASSERT_TRUE(engine_->mainExecutor()->submitAndWait("endTransmission", [&] {
        sent->end();
        sent.reset();
    }));
    timeline.reset();
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(waitFor([&] { return ended() == notes.size() + 2; }));
    engine_->stop();

    const std::size_t lost = failed();
    EXPECT_GE(lost, 1u);
    EXPECT_LT(lost, (notes.size() - before) / 2);
    // The oldest went, in the order they were added; every other note is
    // stored whole, its file and its row, and so is the transmission.
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const bool stored = i < before || i >= before + lost;
        EXPECT_EQ(std::filesystem::exists(root() + "/g1/" + notes[i] + ".json"), stored) << i;
        EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events WHERE event_id = '" + notes[i] + "';"),
                  stored ? "1" : "0")
            << i;
    }
    EXPECT_EQ(rows("SELECT in_progress FROM timeline_events WHERE event_id = '" + sentId + "';"), "0");
    std::size_t logged = 0;
    for (const testsupport::RecordingLogger::Line& line : log_.lines()) {
        if (const std::size_t at = line.message.find(" events were not stored"); at != std::string::npos) {
            logged += std::stoul(line.message.substr(0, at));
        }
    }
    EXPECT_EQ(logged, lost);
}

// A filtered query that a stop ends is answered as stopped, on the engine's
// own database as on any, also when the stop comes before its statement has
// read the schema.
TEST_F(EngineTimelinesTest, AFilteredQueryEndedByAStopIsAnsweredAsStopped) {
    for (const int type : {0, 2}) {
        SCOPED_TRACE(type);
        nlohmann::json policy = timelinesOn();
        policy["database"]["type"] = type;
        startEngine(policy);
        ASSERT_FALSE(addNote("g1", R"({"n":1})").empty());
        drainSlowIo();
        RefPtr<Timeline> timeline = timelineOf("g1");
        Timeline::stopRawQueries();
        const nlohmann::json report = nlohmann::json::parse(timeline->query(R"({"maxCount":0})"));
        Timeline::resumeRawQueries();
        EXPECT_EQ(report.value("errorMessage", ""), "query stopped: the timelines are stopping [dberror=9]");
        EXPECT_TRUE(nlohmann::json::parse(timeline->query(R"({"maxCount":0})")).value("success", false));
        timeline.reset();
        destroyEngine();
    }
}

TEST_F(EngineTimelinesTest, EphemeralTimelinesLeaveNothingAfterStop) {
    startEngine(timelinesOn({{"ephemeral", true}}));
    ASSERT_FALSE(addNote("g1", R"({"n":1})").empty());
    drainSlowIo();
    EXPECT_EQ(rows("SELECT COUNT(*) FROM timeline_events;"), "1");
    const std::string database = engine_->databasePath();
    engine_->stop();
    // The root is the host's folder: emptied, kept.
    EXPECT_TRUE(std::filesystem::is_directory(root()));
    EXPECT_TRUE(testsupport::folderEntries(root()).empty());
    EXPECT_EQ(sqliteCli(database, "SELECT COUNT(*) FROM timeline_events;").output, "0");
}

}  // namespace
