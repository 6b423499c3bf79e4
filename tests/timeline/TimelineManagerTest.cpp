// The timeline manager on real folders and a real database file: quota,
// grooming, purge, rebuild and folder hygiene, with the sqlite3 CLI and the
// python3 reference writer as judges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Signer.h"
#include "foundation/FileUtils.h"
#include "foundation/RecordingLogger.h"
#include "foundation/Uuid.h"
#include "support/FileContents.h"
#include "support/MountNamespace.h"
#include "support/NestedJson.h"
#include "support/PeakMemory.h"
#include "support/ScopedTempDir.h"
#include "support/TestPolicy.h"
#include "timeline/TimelineManager.h"
#include "timeline/TimelineTestSupport.h"
#include "timeline/WaveTestSupport.h"

namespace timelinetest {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTag = "TimelineManager";
// How a note that its database's disk had no room for is reported failed.
constexpr const char* kDiskFull = "the disk of the timeline database is full: No space left on device (";
// How an event whose file its folder's disk had no room for is reported
// failed: with the bytes free there.
const std::regex kFolderDiskFull(
    R"(the disk of the timeline folder is full: No space left on device \([0-9]+ bytes free there\))");

class TimelineManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        root_ = folder_.file("data/timelines");
        databaseFile_ = folder_.file("engine.sqlite");
        database_ = openDatabase(databaseFile_);
        executor_ = startSlowIo();
        policy_.storageRoot = root_;
        policy_.security.certificate = testsupport::testIdentity().certificatePem;
        policy_.security.key = testsupport::testIdentity().keyPem;
    }
    void TearDown() override {
        manager_.reset();
        executor_->stop();
        sqlite3_close_v2(database_);
    }

    void startManager(bool maintenance = false) {
        manager_ = std::make_unique<TimelineManager>();
        manager_->setExecutor(executor_.get());
        manager_->setNodeId("{00000000-0000-4000-8000-0000000000ff}");
        manager_->setNotifier(&notifier_);
        manager_->setDatabaseCleanupRequest([this] { cleanupRequests_.fetch_add(1); });
        // As the engine does when it starts timelines.
        if (!policy_.security.certificate.empty() && !policy_.security.key.empty()) {
            manager_->setSigningKey(Crypto::SigningKey::load(policy_.security.certificate, policy_.security.key));
        }
        ASSERT_TRUE(manager_->configure(&policy_, database_, maintenance));
        ASSERT_TRUE(manager_->start());
    }

    // A note in `group`, its file dated `secondsAgo` back.
    std::string note(const std::string& group, int secondsAgo) {
        RefPtr<Timeline> timeline = manager_->getOrCreateTimeline(group, group);
        RefPtr<TimelineEvent> event = timeline->addApplicationEvent("{}", nullptr, 0);
        drain(*executor_);
        age(fileOf(*event), secondsAgo);
        return event->id;
    }

    static std::string fileOf(const TimelineEvent& event) { return event.uri.substr(7); }

    static void age(const std::string& path, int secondsAgo) {
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
    }

    std::vector<std::string> filesIn(const std::string& group) const {
        std::vector<std::string> names = testsupport::folderEntries(root_ + "/" + group);
        return names;
    }

    std::string rowIds() const {
        return sqliteCli(databaseFile_, "SELECT event_id FROM timeline_events ORDER BY event_id;");
    }

    void groomNow() {
        manager_->groomEvents();
        drain(*executor_);
    }

    // A new, empty database (in memory as the engine keeps one, or a file)
    // and timeline root, for a manager started afterwards.
    void freshStore(const std::string& name, bool inMemory) {
        manager_.reset();
        sqlite3_close_v2(database_);
        root_ = folder_.file(name + "/timelines");
        databaseFile_ = folder_.file(name + ".sqlite");
        database_ = openDatabase(inMemory ? ":memory:" : databaseFile_);
        policy_.storageRoot = root_;
    }

    // A host note whose JSON text is `bytes` long, in group "g".
    RefPtr<TimelineEvent> noteOf(std::size_t bytes) {
        const std::string json = R"({"n":")" + std::string(bytes - 8, 'x') + R"("})";
        return manager_->getOrCreateTimeline("g", "g")->addApplicationEvent(json.c_str(), nullptr, 0);
    }

    // A talk spurt begun in `timeline`: 8000 Hz mono.
    static RefPtr<TimelineEvent> beginSpurt(Timeline& timeline) {
        TalkSpurtInfo info;
        info.sampleRate = 8000;
        info.channels = 1;
        return timeline.beginTalkSpurt(info);
    }

    // The text of a file that claims event `id` of `group`, in progress.
    static std::string inProgressText(const std::string& id, const std::string& group) {
        return R"({"ondrixEvent":{"groupId":")" + group + R"(","id":")" + id +
               R"(","inProgress":true,"started":1,"type":3}})";
    }

    // A WAVE file without audio whose "json" chunk holds `json` and NULs to
    // an even size.
    static std::string waveOf(const std::string& json) {
        return wavetest::riffImage(wavetest::rawChunk("json", json + std::string(2 - json.size() % 2, '\0')) +
                                   wavetest::rawChunk("fmt ", wavetest::fmtBody(1, 8000)) +
                                   wavetest::rawChunk("data", ""));
    }

    // The ids of the rows, as a set.
    std::set<std::string> storedIds() const {
        std::set<std::string> ids;
        sqlite3_stmt* select = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(database_, "SELECT event_id FROM timeline_events;", -1, &select, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(select) == SQLITE_ROW) {
            ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
        }
        sqlite3_finalize(select);
        return ids;
    }

    // The bytes of the database's pages: what SQLite holds for it in memory,
    // or the file's size on disk.
    std::uint64_t storeBytes(bool inMemory) const {
        if (!inMemory) {
            return fs::file_size(databaseFile_);
        }
        std::uint64_t pages = 0;
        std::uint64_t pageSize = 0;
        EXPECT_TRUE(DbUtils::queryUnsigned(database_, "PRAGMA page_count;", pages));
        EXPECT_TRUE(DbUtils::queryUnsigned(database_, "PRAGMA page_size;", pageSize));
        return pages * pageSize;
    }

    // The rebuild's closing warning for files skipped: larger than an
    // event's metadata, unreadable, invalid, misplaced (`outside` of them
    // outside the groups' folders), refused.
    std::string skippedLine(std::size_t tooLarge, std::size_t unreadable, std::size_t invalid, std::size_t misplaced,
                            std::size_t outside, std::size_t refused) const {
        const auto n = [](std::size_t count) { return std::to_string(count); };
        return "database: " + n(tooLarge + unreadable + invalid + misplaced + refused) +
               " event files were skipped - " + n(tooLarge) + " larger than an event's metadata (" +
               n(manager_->eventMetadataBound()) + " bytes), " + n(unreadable) + " that could not be read, " +
               n(invalid) + " without valid event metadata, " + n(misplaced) +
               " not named and placed as their event (" + n(outside) + " of them outside the groups' folders), " +
               n(refused) + " whose rows were refused";
    }

    // The ended reports by event id.
    std::map<std::string, nlohmann::json> endedById() const {
        std::map<std::string, nlohmann::json> ended;
        for (const auto& report : notifier_.reportsOf("ended")) {
            const nlohmann::json event = nlohmann::json::parse(report.json);
            EXPECT_EQ(ended.count(event["id"]), 0u) << "reported twice: " << report.json;
            ended[event["id"]] = event;
        }
        return ended;
    }

    // Every event id the groomed reports name.
    std::set<std::string> groomedIds() const {
        std::set<std::string> ids;
        for (const auto& report : notifier_.reportsOf("groomed")) {
            const nlohmann::json groomed = nlohmann::json::parse(report.json);
            for (const auto& id : groomed["events"]) {
                ids.insert(id.get<std::string>());
            }
        }
        return ids;
    }

    // Runs `body` with the database file (with `databaseThere`) and the
    // timeline root (with `filesThere`) on a disk of `size` (as tmpfs reads
    // it) of its own (`disk`): a file system in memory mounted for the test
    // in a mount namespace of its own (testsupport::runOnSmallFileSystem).
    // The executor is started again there, for its thread to see the disk,
    // and the manager is started on it; both and the database are let go
    // there. Empty when `body` ran, otherwise why not (the test skips).
    std::string onSmallDisk(bool databaseThere, bool filesThere,
                            const std::function<void(const std::string& disk)>& body, const char* size = "1m") {
        const std::string disk = folder_.file("disk");
        fs::create_directories(disk);
        return testsupport::runOnSmallFileSystem(disk, size, [&] {
            executor_->stop();
            executor_ = startSlowIo();
            if (databaseThere) {
                sqlite3_close_v2(database_);
                databaseFile_ = disk + "/engine.sqlite";
                database_ = openDatabase(databaseFile_);
            }
            if (filesThere) {
                root_ = disk + "/timelines";
                policy_.storageRoot = root_;
            }
            startManager();
            body(disk);
            manager_.reset();
            executor_->stop();
            sqlite3_close_v2(database_);
            database_ = nullptr;
        });
    }

    // Fills the file system of `disk` to the last byte it gives with the
    // file "filler" there, in ever smaller writes, then gives `room` bytes
    // of it back; its path.
    static std::string fill(const std::string& disk, off_t room = 0) {
        const std::string filler = disk + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        const std::string block(65536, 'f');
        for (std::size_t size = block.size(); size > 0; size /= 2) {
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        }
        EXPECT_EQ(errno, ENOSPC);
        const off_t size = ::lseek(fd, 0, SEEK_END);
        EXPECT_EQ(::ftruncate(fd, std::max<off_t>(size - room, 0)), 0);
        ::close(fd);
        return filler;
    }

    testsupport::ScopedTempDir folder_;
    std::string root_;
    std::string databaseFile_;
    sqlite3* database_ = nullptr;
    std::unique_ptr<TaskExecutor> executor_;
    RecordingNotifier notifier_;
    std::atomic<int> cleanupRequests_{0};
    ConfigurationObjects::EnginePolicyTimelines policy_;
    std::unique_ptr<TimelineManager> manager_;
};

TEST_F(TimelineManagerTest, TheMemoryQuotaGrantsWhatIsLeftAndComplainsAboutTheRest) {
    testsupport::RecordingLogger log;
    policy_.maxMemMb = 1;
    startManager();
    EXPECT_EQ(manager_->allocateQuotaBytes(400000), 400000u);
    EXPECT_EQ(manager_->allocateQuotaBytes(1500000), 600000u);
    EXPECT_TRUE(log.has(ILogger::kWarning, kTag,
                        "allocateQuotaBytes had a request for 1500000 bytes but we're low on available space - "
                        "600000 returned"));
    EXPECT_EQ(manager_->allocateQuotaBytes(10), 0u);
    EXPECT_TRUE(log.has(ILogger::kError, kTag,
                        "allocateQuotaBytes had a request for 10 bytes but we're out of available space - 0 returned"));
    // Every talk spurt asks: a flood of them meets the spent budget in one
    // line per 30 s.
    for (int spurt = 0; spurt < 100; ++spurt) {
        EXPECT_EQ(manager_->allocateQuotaBytes(64000), 0u);
    }
    EXPECT_EQ(log.count("but we're out of available space"), 1u);
    EXPECT_EQ(manager_->allocateQuotaBytes(0), 0u);
    EXPECT_TRUE(log.has(ILogger::kError, kTag, "request for 0 bytes!!"));
    manager_->releaseQuotaBytes(2000000);
    EXPECT_EQ(manager_->memoryInUse(), 0u);
    EXPECT_TRUE(log.has(ILogger::kError, kTag, "releaseQuotaBytes of 2000000 results in negative use count"));

    // Audio events draw on it and give it back when they end.
    RefPtr<Timeline> timeline = manager_->getOrCreateTimeline("g", "g");
    TalkSpurtInfo info;
    info.sampleRate = 16000;
    info.channels = 1;
    RefPtr<TimelineEvent> event = timeline->beginTalkSpurt(info);
    event->writeAudio(wavetest::ramp(320).data(), 320);
    EXPECT_EQ(manager_->memoryInUse(), 160000u);  // one five-second step
    event->end();
    drain(*executor_);
    event.reset();
    EXPECT_EQ(manager_->memoryInUse(), 0u);
}

TEST_F(TimelineManagerTest, GroomingByCountRemovesTheOldestFilesAndRowsAndSparesEventsInProgress) {
    testsupport::RecordingLogger log;
    policy_.maxEvents = 3;
    startManager();
    // Group a: the oldest event is still in progress (its file written by a
    // save), then four notes; group b: one note, the second oldest of all.
    RefPtr<Timeline> a = manager_->getOrCreateTimeline("a", "a");
    TalkSpurtInfo info;
    info.recordAudio = false;
    RefPtr<TimelineEvent> live = a->beginTalkSpurt(info);
    a->saveAllEvents();
    drain(*executor_);
    age(fileOf(*live), 600);
    const std::string b1 = note("b", 500);
    const std::string a1 = note("a", 400);
    const std::string a2 = note("a", 300);
    const std::string a3 = note("a", 200);
    ASSERT_EQ(rowCount(databaseFile_), 5u);

    const int cleanupsBefore = cleanupRequests_.load();
    groomNow();
    EXPECT_TRUE(log.has(ILogger::kWarning, kTag,
                        "event '" + fileOf(*live) + "' targeted for removal by count is still in progress"));
    std::vector<std::string> keptFiles = {a2 + ".json", a3 + ".json", live->id + ".json"};
    std::sort(keptFiles.begin(), keptFiles.end());
    EXPECT_EQ(filesIn("a"), keptFiles);
    EXPECT_TRUE(filesIn("b").empty());  // emptied; kept while the group has a timeline
    std::vector<std::string> kept = {a2, a3, live->id};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(rowIds(), kept[0] + "\n" + kept[1] + "\n" + kept[2]);
    EXPECT_GT(cleanupRequests_.load(), cleanupsBefore);
    const auto groomed = notifier_.reportsOf("groomed");
    ASSERT_EQ(groomed.size(), 2u);  // one per group, in group-id order
    EXPECT_EQ(groomed[0].groupId, "a");
    EXPECT_EQ(groomed[0].json, R"({"events":[")" + a1 + R"("]})");
    EXPECT_EQ(groomed[1].groupId, "b");
    EXPECT_EQ(groomed[1].json, R"({"events":[")" + b1 + R"("]})");
    EXPECT_FALSE(log.mentions("could not groom all events"));

    // Within the grooming interval a second call submits nothing.
    TaskExecutor::Statistics before;
    executor_->getStats(before);
    groomNow();
    TaskExecutor::Statistics after;
    executor_->getStats(after);
    EXPECT_EQ(after.opsExecuted, before.opsExecuted);

    // A limit that only events in progress stand above: what can go goes,
    // and the shortfall is reported.
    policy_.maxEvents = 0;
    policy_.groomingIntervalSecs = 0;
    ASSERT_TRUE(manager_->configure(&policy_, database_, false));
    manager_->removeTimeline("b");
    groomNow();
    EXPECT_FALSE(fs::exists(root_ + "/b"));
    EXPECT_EQ(filesIn("a"), (std::vector<std::string>{live->id + ".json"}));
    EXPECT_TRUE(log.has(ILogger::kWarning, kTag,
                        "could not groom all events (max=0) - likely due to some being in progress"));
    live->end();
    drain(*executor_);
}

// The timeline database holds at most its bound: "maxMemMb" in memory,
// "maxDiskMb" in a file. Notes past it groom the oldest events, files and
// rows, each reported as groomed; every note is reported ended once, after
// its row is stored, and the newest ones are kept.
TEST_F(TimelineManagerTest, TheDatabaseStaysWithinItsBoundGroomingTheOldestEvents) {
    for (const bool inMemory : {true, false}) {
        SCOPED_TRACE(inMemory ? "in memory" : "in a file");
        freshStore(inMemory ? "memory" : "file", inMemory);
        notifier_.clear();
        policy_.maxMemMb = inMemory ? 1 : 1024;
        policy_.maxDiskMb = inMemory ? 1024 : 1;
        startManager();
        EXPECT_EQ(manager_->storeLimit(), 1000000u);

        // Three times what the database may hold.
        std::vector<std::string> notes;
        for (int i = 0; i < 30; ++i) {
            notes.push_back(noteOf(100000)->id);
        }
        drain(*executor_);

        EXPECT_LE(storeBytes(inMemory), 1000000u);
        const std::set<std::string> stored = storedIds();
        const std::set<std::string> groomed = groomedIds();
        // The newest notes are the ones kept, as many as fit.
        std::set<std::string> newest(notes.end() - static_cast<std::ptrdiff_t>(stored.size()), notes.end());
        EXPECT_EQ(stored, newest);
        EXPECT_GE(stored.size(), 6u);
        EXPECT_EQ(groomed.size() + stored.size(), notes.size());
        const std::map<std::string, nlohmann::json> ended = endedById();
        ASSERT_EQ(ended.size(), notes.size());
        for (const std::string& id : notes) {
            EXPECT_FALSE(ended.at(id).contains("failed")) << ended.at(id).dump().substr(0, 200);
            EXPECT_EQ(fs::exists(root_ + "/g/" + id + ".json"), stored.count(id) == 1) << id;
            EXPECT_EQ(groomed.count(id), 1 - stored.count(id)) << id;
        }
    }
}

// An event the database cannot hold is reported failed, with why, and
// nothing of it is kept: no file, no row, no earlier event groomed for it.
// Its neighbours are stored: a note of most of the bound, and the next note
// after a failed one.
TEST_F(TimelineManagerTest, AnEventThatCannotBeStoredIsReportedFailedAndLeavesNothing) {
    testsupport::RecordingLogger log;
    freshStore("memory", true);
    policy_.maxMemMb = 1;
    startManager();
    const std::string before = noteOf(100000)->id;
    drain(*executor_);

    struct Case {
        const char* name;
        std::size_t bytes;
        std::function<void()> arrange;
        const char* failure;  // null: stored
    };
    const auto refuseRows = [this] {
        ASSERT_EQ(sqlite3_exec(database_,
                               "CREATE TRIGGER refuse BEFORE INSERT ON timeline_events BEGIN SELECT "
                               "RAISE(ABORT, 'refused'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    };
    const auto noFolder = [this] {
        fs::rename(root_ + "/g", root_ + "/elsewhere");
        fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/g");
    };
    const Case cases[] = {
        {"larger than the whole bound", 1200000, {}, "more than the timeline database's bound of 1000000 bytes"},
        {"its row refused", 1000, refuseRows, "database error 19 writing its row"},
        {"its folder a symbolic link", 1000, noFolder, "its timeline folder cannot be used"},
        {"most of the bound", 880000, {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) {
            c.arrange();
        }
        notifier_.clear();
        const std::string id = noteOf(c.bytes)->id;
        drain(*executor_);
        sqlite3_exec(database_, "DROP TRIGGER IF EXISTS refuse;", nullptr, nullptr, nullptr);
        if (fs::is_symlink(root_ + "/g")) {
            fs::remove(root_ + "/g");
            fs::rename(root_ + "/elsewhere", root_ + "/g");
        }
        const auto ended = endedById();
        ASSERT_EQ(ended.count(id), 1u);
        const nlohmann::json& event = ended.at(id);
        EXPECT_LE(storeBytes(true), 1000000u);
        if (c.failure == nullptr) {
            EXPECT_FALSE(event.contains("failed"));
            EXPECT_EQ(storedIds(), (std::set<std::string>{id}));
            EXPECT_TRUE(fs::exists(root_ + "/g/" + id + ".json"));
            EXPECT_EQ(groomedIds(), (std::set<std::string>{before}));
            continue;
        }
        EXPECT_EQ(event.value("failed", false), true);
        const std::string why = event.value("errorMessage", "");
        EXPECT_NE(why.find(c.failure), std::string::npos) << why;
        EXPECT_EQ(event.value("jsonAttachment", nlohmann::json()).contains("n"), true);  // the event as it was
        EXPECT_EQ(storedIds(), (std::set<std::string>{before}));
        EXPECT_FALSE(fs::exists(root_ + "/g/" + id + ".json"));
        EXPECT_FALSE(fs::exists(root_ + "/elsewhere/" + id + ".json"));
        EXPECT_TRUE(notifier_.reportsOf("groomed").empty());
    }
    EXPECT_TRUE(log.mentions("was not stored: it needs about "));
}

// A file database whose disk is full: the note that finds no room fails
// with the disk's reason, not the database's bound, and costs no stored
// event; once the disk has room again notes are stored.
TEST_F(TimelineManagerTest, ANoteOnAFullDiskFailsWithTheDisksReason) {
    testsupport::RecordingLogger log;
    const std::string skipped = onSmallDisk(true, false, [&](const std::string& disk) {
        const std::string before = note("g", 10);
        const std::string filler = fill(disk);
        const struct {
            const char* name;
            std::size_t bytes;
        } cases[] = {{"a small note", 100}, {"a note of 64 KB", 65536}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            notifier_.clear();
            const std::string id = noteOf(c.bytes)->id;
            drain(*executor_);
            const auto ended = endedById();
            ASSERT_EQ(ended.count(id), 1u);
            EXPECT_EQ(ended.at(id).value("failed", false), true);
            const std::string why = ended.at(id).value("errorMessage", "");
            EXPECT_EQ(why.rfind(kDiskFull, 0), 0u) << why;
            EXPECT_EQ(storedIds(), std::set<std::string>{before});
            EXPECT_TRUE(notifier_.reportsOf("groomed").empty());
        }
        // One line for both: the second is of the same kind.
        EXPECT_TRUE(log.mentions(std::string("was not stored: ") + kDiskFull));
        EXPECT_FALSE(log.mentions("its bound is"));

        ASSERT_TRUE(fs::remove(filler));
        notifier_.clear();
        const std::string after = noteOf(100)->id;
        drain(*executor_);
        EXPECT_FALSE(endedById().at(after).contains("failed"));
        EXPECT_EQ(storedIds(), (std::set<std::string>{before, after}));
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << "a full disk is a small file system mounted for the test: " << skipped;
    }
}

// A batch of notes that its disk can hold only some of, their files and
// rows: the oldest that fit are stored, each whole, and the newest give way,
// reported failed with the disk's reason and leaving no file and no row, so
// that the disk is filled (the next note finds no room); once it has room
// again notes are stored. A note too large for the room even were every
// newer one gone fails alone, and the newer ones are stored. The disk took
// the batch's files but not their rows together: its commit failed, and
// every note of the batch with it.
TEST_F(TimelineManagerTest, ABatchOnANearlyFullDiskStoresTheOldestNotesThatFit) {
    testsupport::RecordingLogger log;
    const std::string skipped = onSmallDisk(true, true, [&](const std::string& disk) {
        ASSERT_FALSE(note("g", 10).empty());
        // Notes of these sizes queued together, one batch, once the disk
        // has `room` bytes left; whether each was stored (reported stored,
        // its file and its row there) or failed for want of room (reported
        // so, neither there).
        const auto batchOnRoom = [&](off_t room, const std::vector<std::size_t>& sizes) {
            const std::string filler = fill(disk, room);
            notifier_.clear();
            std::atomic<bool> queued{false};
            EXPECT_TRUE(executor_->submit("hold", [&queued] { waitFor([&queued] { return queued.load(); }); }));
            std::vector<std::string> batch;
            for (const std::size_t bytes : sizes) {
                batch.push_back(noteOf(bytes)->id);
            }
            queued = true;
            drain(*executor_);
            const auto ended = endedById();
            std::vector<bool> stored;
            for (const std::string& id : batch) {
                SCOPED_TRACE(stored.size());
                EXPECT_EQ(ended.count(id), 1u);
                stored.push_back(ended.count(id) == 1 && !ended.at(id).contains("failed"));
                EXPECT_EQ(fs::exists(root_ + "/g/" + id + ".json"), stored.back());
                EXPECT_EQ(storedIds().count(id), stored.back() ? 1u : 0u);
                if (!stored.back()) {
                    const std::string why = ended.count(id) == 1 ? ended.at(id).value("errorMessage", "") : "";
                    EXPECT_EQ(why.rfind(kDiskFull, 0), 0u) << why;
                }
            }
            return std::make_pair(filler, stored);
        };
        // Room for the files of the batch, and for a few of their rows.
        const auto [filler, stored] = batchOnRoom(300 * 1024, std::vector<std::size_t>(8, 20000));
        const std::size_t kept =
            static_cast<std::size_t>(std::find(stored.begin(), stored.end(), false) - stored.begin());
        EXPECT_GE(kept, 2u);
        EXPECT_EQ(std::count(stored.begin(), stored.end(), true), static_cast<std::ptrdiff_t>(kept));
        notifier_.clear();
        const RefPtr<TimelineEvent> next = noteOf(20000);
        drain(*executor_);
        EXPECT_TRUE(endedById().at(next->id).value("failed", false));

        ASSERT_TRUE(fs::remove(filler));
        notifier_.clear();
        const RefPtr<TimelineEvent> after = noteOf(20000);
        drain(*executor_);
        EXPECT_FALSE(endedById().at(after->id).contains("failed"));
        EXPECT_TRUE(fs::exists(fileOf(*after)));
        EXPECT_EQ(storedIds().count(after->id), 1u);

        const auto [largeFiller, largeFirst] = batchOnRoom(320 * 1024, {200000, 20000, 20000, 20000, 20000});
        EXPECT_EQ(largeFirst, (std::vector<bool>{false, true, true, true, true}));
        ASSERT_TRUE(fs::remove(largeFiller));
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << "a nearly full disk is a small file system mounted for the test: " << skipped;
    }
}

// An event whose file the disk of its timeline folder has no room for (the
// database elsewhere) fails with that disk's reason and the room left
// there, and leaves no file and no row; once the disk has room the same
// event is stored. A note's JSON file, and a spurt's WAVE file whose row
// was stored in progress at its start.
TEST_F(TimelineManagerTest, AFileOnAFullDiskFailsWithTheDisksReason) {
    const std::string skipped = onSmallDisk(false, true, [&](const std::string& disk) {
        const RefPtr<Timeline> timeline = manager_->getOrCreateTimeline("g", "g");
        const struct {
            const char* name;
            std::function<RefPtr<TimelineEvent>()> add;
        } cases[] = {
            {"a note", [&] { return noteOf(100); }},
            {"a spurt",
             [&] {
                 TalkSpurtInfo info;
                 info.sampleRate = 8000;
                 info.channels = 1;
                 info.saveAtStart = true;
                 RefPtr<TimelineEvent> spurt = timeline->beginTalkSpurt(info);
                 drain(*executor_);
                 EXPECT_EQ(storedIds().count(spurt->id), 1u);
                 spurt->writeAudio(wavetest::ramp(8000).data(), 8000);
                 spurt->end();
                 return spurt;
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string filler = fill(disk);
            notifier_.clear();
            const RefPtr<TimelineEvent> failed = c.add();
            drain(*executor_);
            const auto ended = endedById();
            ASSERT_EQ(ended.count(failed->id), 1u);
            EXPECT_TRUE(ended.at(failed->id).value("failed", false));
            const std::string why = ended.at(failed->id).value("errorMessage", "");
            EXPECT_TRUE(std::regex_match(why, kFolderDiskFull)) << why;
            EXPECT_FALSE(fs::exists(fileOf(*failed)));
            EXPECT_EQ(storedIds().count(failed->id), 0u);

            ASSERT_TRUE(fs::remove(filler));
            notifier_.clear();
            const RefPtr<TimelineEvent> stored = c.add();
            drain(*executor_);
            EXPECT_FALSE(endedById().at(stored->id).contains("failed"));
            EXPECT_TRUE(fs::exists(fileOf(*stored)));
            EXPECT_EQ(storedIds().count(stored->id), 1u);
        }
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << "a full disk is a small file system mounted for the test: " << skipped;
    }
}

// A row that the full disk would not let go (its delete needs room for
// SQLite's journal) goes once the disk has room again: with the next batch
// that stores a row, before the next query reads the rows, or, when the
// engine stops before that, at the next start, with the record left in its
// group's folder. The row of a spurt from outside, stored in progress at its
// start, whose end the disk refused (its file, then the row's delete): the
// spurt is reported failed. A spurt of audio has no file before its end; a
// spurt without audio has the JSON file of its start. The row of a note
// groomed by age, whose file went first: the note is reported groomed.
TEST_F(TimelineManagerTest, ARowAFullDiskWouldNotDeleteGoesOnceItHasRoom) {
    policy_.groomingIntervalSecs = 0;
    const std::string skipped = onSmallDisk(true, true, [&](const std::string& disk) {
        enum class Room { kNote, kQuery, kStop };
        const struct {
            const char* name;
            bool groomed;  // a note groomed, else a spurt that fails
            bool audio;
            Room room;  // what comes once the disk has room
        } cases[] = {
            {"a spurt of audio, room again", false, true, Room::kNote},
            {"a spurt of audio, a stop first", false, true, Room::kStop},
            {"a spurt without audio, a stop first", false, false, Room::kStop},
            {"a groomed note, room again", true, false, Room::kNote},
            {"a groomed note, a query once there is room", true, false, Room::kQuery},
            {"a groomed note, a stop first", true, false, Room::kStop},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string id;
            std::string filler;
            if (c.groomed) {
                id = note("g", policy_.maxEventAgeSecs + 60);
                const std::string file = root_ + "/g/" + id + ".json";
                ASSERT_EQ(storedIds().count(id), 1u);
                filler = fill(disk);
                notifier_.clear();
                groomNow();
                EXPECT_EQ(groomedIds(), std::set<std::string>{id});
                EXPECT_FALSE(fs::exists(file));
                // The delete found no room (what the file left was too
                // little).
                EXPECT_EQ(storedIds().count(id), 1u);
            } else {
                TalkSpurtInfo info;
                info.recordAudio = c.audio;
                info.sampleRate = 8000;
                info.channels = 1;
                info.saveAtStart = true;
                info.fromOutside = true;
                RefPtr<TimelineEvent> spurt = manager_->getOrCreateTimeline("g", "g")->beginTalkSpurt(info);
                id = spurt->id;
                drain(*executor_);
                ASSERT_EQ(storedIds().count(id), 1u);
                filler = fill(disk);
                notifier_.clear();
                spurt->writeAudio(wavetest::ramp(8000).data(), 8000);
                spurt->end();
                drain(*executor_);
                const auto ended = endedById();
                ASSERT_EQ(ended.count(id), 1u);
                EXPECT_TRUE(ended.at(id).value("failed", false));
                EXPECT_FALSE(fs::exists(fileOf(*spurt)));
                // The delete found no room: the row is still there.
                EXPECT_EQ(storedIds().count(id), 1u);
                // Its audio's quota goes back to the manager that gave it.
                spurt.reset();
            }

            if (c.room == Room::kStop) {
                manager_.reset();
                EXPECT_EQ(storedIds().count(id), 1u);
            }
            ASSERT_TRUE(fs::remove(filler));
            switch (c.room) {
                case Room::kStop:
                    startManager();
                    break;
                case Room::kNote:
                    noteOf(100);
                    drain(*executor_);
                    break;
                case Room::kQuery: {
                    std::string report;
                    ASSERT_TRUE(manager_->getOrCreateTimeline("g", "g")->submitQuery(
                        R"({"onlyCommitted":false})", [&report](const std::string& answer) { report = answer; }));
                    drain(*executor_);
                    EXPECT_EQ(report.find(id), std::string::npos) << report;
                    EXPECT_GT(nlohmann::json::parse(report).value("count", 0), 0);
                    break;
                }
            }
            EXPECT_EQ(storedIds().count(id), 0u);
            for (const std::string& name : filesIn("g")) {
                EXPECT_EQ(name.find(id), std::string::npos) << name;
            }
        }
    });
    if (!skipped.empty()) {
        GTEST_SKIP() << "a full disk is a small file system mounted for the test: " << skipped;
    }
}

// The database near its bound on a full disk of its own: a note that needs
// room grooms the oldest event for it, whose row's delete the disk refuses
// (it needs room for SQLite's journal). No more are groomed: each would lose
// its file and keep its row. The note fails with the disk's reason; once the
// disk has room the groomed row goes and the next note is stored, nothing
// more groomed for it.
TEST_F(TimelineManagerTest, ARowDeleteTheDiskRefusesGroomsNoMoreForTheBound) {
    policy_.maxDiskMb = 1;
    const std::string skipped = onSmallDisk(
        true, false,
        [&](const std::string& disk) {
            // Nine notes of 100 kB fill most of the bound of 1,000,000 bytes:
            // a tenth needs one of them to go.
            std::vector<std::string> notes;
            for (int i = 0; i < 9; ++i) {
                notes.push_back(noteOf(100000)->id);
                drain(*executor_);
            }
            ASSERT_EQ(storedIds().size(), notes.size());
            ASSERT_TRUE(groomedIds().empty());
            const std::string filler = fill(disk);
            const std::string failed = noteOf(100000)->id;
            drain(*executor_);
            EXPECT_EQ(groomedIds(), std::set<std::string>{notes[0]});
            for (std::size_t i = 1; i < notes.size(); ++i) {
                EXPECT_TRUE(fs::exists(root_ + "/g/" + notes[i] + ".json")) << i;
            }
            EXPECT_TRUE(endedById().at(failed).value("errorMessage", "").starts_with(kDiskFull));
            EXPECT_EQ(storedIds().count(notes[0]), 1u);

            ASSERT_TRUE(fs::remove(filler));
            const std::string stored = noteOf(100000)->id;
            drain(*executor_);
            std::set<std::string> kept(notes.begin() + 1, notes.end());
            kept.insert(stored);
            EXPECT_EQ(storedIds(), kept);
            EXPECT_EQ(groomedIds(), std::set<std::string>{notes[0]});
        },
        "4m");
    if (!skipped.empty()) {
        GTEST_SKIP() << "a full disk is a small file system mounted for the test: " << skipped;
    }
}

// A database in memory is rebuilt from the event files at every start: when
// they hold more than its bound, the newest are kept, and the older files
// are groomed (deleted and reported, each event once) rather than left
// without rows. Older files that claim a kept note's id go too, and the host
// hears nothing of them: the note keeps its row and its file.
TEST_F(TimelineManagerTest, ARebuildFromMoreFilesThanTheBoundKeepsTheNewest) {
    testsupport::RecordingLogger log;
    freshStore("memory", true);
    startManager();
    std::vector<std::string> notes;
    for (int i = 0; i < 20; ++i) {
        RefPtr<TimelineEvent> note = noteOf(100000);
        notes.push_back(note->id);
        drain(*executor_);
        age(fileOf(*note), 100 - i);
    }
    // The oldest files of all claim the newest note's id, in another group's
    // folder and beside the note; one more is a second file of the oldest
    // note.
    fs::create_directories(root_ + "/h");
    const std::pair<std::string, std::string> planted[] = {
        {root_ + "/h/" + notes.back() + ".json", inProgressText(notes.back(), "h")},
        {root_ + "/g/" + notes.back() + ".wav", waveOf(inProgressText(notes.back(), "g"))},
        {root_ + "/g/" + notes.front() + ".wav", waveOf(inProgressText(notes.front(), "g"))},
    };
    for (const auto& [path, text] : planted) {
        testsupport::writeFile(path, text);
        age(path, 200);
    }
    manager_.reset();
    sqlite3_close_v2(database_);
    database_ = openDatabase(":memory:");
    notifier_.clear();
    policy_.maxMemMb = 1;
    startManager(true);

    EXPECT_LE(storeBytes(true), 1000000u);
    const std::set<std::string> stored = storedIds();
    EXPECT_GE(stored.size(), 6u);
    EXPECT_EQ(stored, std::set<std::string>(notes.end() - static_cast<std::ptrdiff_t>(stored.size()), notes.end()));
    std::vector<std::string> groomed;
    for (const auto& report : notifier_.reportsOf("groomed")) {
        const nlohmann::json ids = nlohmann::json::parse(report.json)["events"];
        groomed.insert(groomed.end(), ids.begin(), ids.end());
    }
    std::sort(groomed.begin(), groomed.end());
    std::vector<std::string> gone(notes.begin(), notes.end() - static_cast<std::ptrdiff_t>(stored.size()));
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(groomed, gone);
    for (const auto& [path, text] : planted) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    std::vector<std::string> files;
    for (const std::string& id : stored) {
        files.push_back(id + ".json");
    }
    EXPECT_EQ(filesIn("g"), files);
    EXPECT_TRUE(log.mentions("older ones are groomed"));
}

// SQLite keeps a database in memory in one block, which cannot reach 2 GiB:
// a "maxMemMb" that would let it is held below with a warning (the audio
// buffers' quota keeps it), the largest value below is taken as it is, and
// a file's bound is "maxDiskMb" whatever "maxMemMb" says.
TEST_F(TimelineManagerTest, ABoundPastTheCeilingOfADatabaseInMemoryIsHeldBelowIt) {
    struct Case {
        const char* name;
        bool inMemory;
        std::int32_t maxMemMb;
        std::int32_t maxDiskMb;
        std::uint64_t limit;
        bool held;
    };
    const Case cases[] = {
        {"in memory, the largest that fits", true, 2147, 1, 2147000000, false},
        {"in memory, just past the ceiling", true, 2148, 1, 2147000000, true},
        {"in memory, far past it", true, 2000000000, 1, 2147000000, true},
        {"a file", false, 4096, 4096, 4096000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RecordingLogger log;
        freshStore(c.name, c.inMemory);
        policy_.maxMemMb = c.maxMemMb;
        policy_.maxDiskMb = c.maxDiskMb;
        startManager();
        EXPECT_EQ(manager_->storeLimit(), c.limit);
        std::uint64_t pages = 0;
        ASSERT_TRUE(DbUtils::queryUnsigned(database_, "PRAGMA max_page_count;", pages));
        EXPECT_EQ(pages, c.limit / 4096);
        EXPECT_EQ(log.mentions("would let the timeline database in memory pass SQLite's ceiling of 2147483391 bytes - "
                               "it holds at most 2147000000 bytes"),
                  c.held);
        const std::size_t quota = static_cast<std::size_t>(c.maxMemMb) * 1000000;
        EXPECT_EQ(manager_->allocateQuotaBytes(quota), quota);
        manager_->releaseQuotaBytes(quota);
    }
}

// A file the rows do not name goes by age alone and takes nothing with it:
// old files that claim a stored note's id (beside the note, in another
// group's folder) are deleted without the note's row, and the host hears of
// no such note groomed; an old note beside them goes with its row, and is
// reported.
TEST_F(TimelineManagerTest, AnOldFileThatClaimsAStoredNotesIdGoesWithoutTheNote) {
    policy_.maxEventAgeSecs = 3600;
    startManager();
    const std::string kept = note("g", 10);
    const std::string old = note("g", 7200);
    fs::create_directories(root_ + "/h");
    const std::pair<std::string, std::string> planted[] = {
        {root_ + "/g/" + kept + ".wav", waveOf(inProgressText(kept, "g"))},
        {root_ + "/h/" + kept + ".json", inProgressText(kept, "h")},
    };
    for (const auto& [path, text] : planted) {
        testsupport::writeFile(path, text);
        age(path, 7200);
    }
    groomNow();
    EXPECT_EQ(rowIds(), kept);
    EXPECT_EQ(filesIn("g"), std::vector<std::string>{kept + ".json"});
    EXPECT_FALSE(fs::exists(planted[1].first));
    EXPECT_EQ(groomedIds(), std::set<std::string>{old});
}

TEST_F(TimelineManagerTest, GroomingByAgeAndDiskDeletesRowsInBatchesOf32) {
    policy_.maxEventAgeSecs = 3600;
    policy_.maxDiskMb = 1;
    startManager();
    std::vector<std::string> old;
    for (int i = 0; i < 70; ++i) {
        old.push_back(note("old", 7200 + i));
    }
    const std::string recent = note("old", 10);
    // Disk: four recent events of 300000 bytes in another group; the oldest
    // of them goes to bring 1.2 MB under 1 MB.
    fs::create_directories(root_ + "/big");
    std::vector<std::string> big;
    for (int i = 0; i < 4; ++i) {
        big.push_back("{big-" + std::to_string(i) + "}");
        testsupport::writeFile(root_ + "/big/" + big.back() + ".json", std::string(300000, ' '));
        age(root_ + "/big/" + big.back() + ".json", 100 - i);
        sqliteCli(databaseFile_,
                  "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                  "in_progress) VALUES ('" +
                      big.back() + "', 'big', 3, 0, 1, 0);");
    }

    // Every DELETE the grooming runs, with its number of ids.
    std::vector<int> batches;
    sqlite3_trace_v2(
        database_, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) -> int {
            const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            if (sql.rfind("DELETE FROM timeline_events WHERE event_id IN (", 0) == 0) {
                static_cast<std::vector<int>*>(context)->push_back(
                    static_cast<int>(std::count(sql.begin(), sql.end(), '?')));
            }
            return 0;
        },
        &batches);
    groomNow();
    sqlite3_trace_v2(database_, 0, nullptr, nullptr);

    EXPECT_EQ(batches, (std::vector<int>{32, 32, 7}));  // 70 by age, 1 by disk
    EXPECT_EQ(filesIn("old"), std::vector<std::string>{recent + ".json"});
    EXPECT_EQ(filesIn("big"),
              (std::vector<std::string>{big[1] + ".json", big[2] + ".json", big[3] + ".json"}));
    EXPECT_EQ(storedIds(), (std::set<std::string>{big[1], big[2], big[3], recent}));
    const auto groomed = notifier_.reportsOf("groomed");
    ASSERT_EQ(groomed.size(), 2u);
    EXPECT_EQ(groomed[0].json, nlohmann::json({{"events", {big[0]}}}).dump());
    const nlohmann::json oldIds = nlohmann::json::parse(groomed[1].json)["events"];
    EXPECT_EQ(std::set<std::string>(oldIds.begin(), oldIds.end()), std::set<std::string>(old.begin(), old.end()));
}

// Grooming by count and by disk use counts the events the engine stored,
// never the other files in the folders: a thousand newer files named like
// event files ("{", a cut WAVE header, 2 MB of text) beside the host's
// notes make no note go, with a database (its rows name the events) and
// without one (the files' names and first bytes tell them). When the notes
// themselves pass "maxEvents" or "maxDiskMb", the oldest go as before; the
// other files stay, but go by age like any file.
TEST_F(TimelineManagerTest, FilesThatAreNotEventsNeverPushOutStoredEvents) {
    struct Case {
        const char* name;
        bool database;
        bool byDisk;  // "maxDiskMb" 1 and notes of 300 KB, else "maxEvents" 3
    };
    const Case cases[] = {
        {"by count, with a database", true, false},
        {"by count, without a database", false, false},
        {"by disk use, with a database", true, true},
        {"by disk use, without a database", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In memory: the database's own bound (far above the notes) never
        // grooms them.
        freshStore(c.name, true);
        if (!c.database) {
            sqlite3_close_v2(database_);
            database_ = nullptr;
        }
        notifier_.clear();
        policy_.security = ConfigurationObjects::SecurityCertificate();  // unsigned: quicker
        policy_.groomingIntervalSecs = 0;
        policy_.maxEventAgeSecs = 3600;
        policy_.maxEvents = c.byDisk ? 100000 : 3;
        policy_.maxDiskMb = c.byDisk ? 1 : 1024;
        startManager();
        // Three notes, as many as the limit holds, the oldest first.
        std::vector<std::string> notes;
        const auto addNote = [&](int secondsAgo) {
            RefPtr<TimelineEvent> note = noteOf(c.byDisk ? 300000 : 100);
            drain(*executor_);
            age(fileOf(*note), secondsAgo);
            notes.push_back(note->id);
        };
        for (int i = 0; i < 3; ++i) {
            addNote(900 - 100 * i);
        }
        // The other files: in the notes' folder and one of their own, newer
        // than every note, and one older than "maxEventAgeSecs".
        std::vector<std::string> others;
        fs::create_directories(root_ + "/planted");
        for (int i = 0; i < 1000; ++i) {
            const std::string folder = root_ + (i % 2 == 0 ? "/g/" : "/planted/");
            const std::string uuid = Utils::newUuidString();
            switch (i % 4) {
                case 0:
                case 1:
                    others.push_back(folder + uuid + ".json");
                    testsupport::writeFile(others.back(), "{");
                    break;
                case 2:
                    others.push_back(folder + uuid + ".wav");
                    testsupport::writeFile(others.back(), std::string("RIFF\x10\0\0\0WAVEfmt ", 16));
                    break;
                default:
                    others.push_back(folder + "x" + std::to_string(i) + ".json");
                    testsupport::writeFile(others.back(), i == 3 ? "{" + std::string(2000000, ' ') + "}" : "{");
                    break;
            }
        }
        const std::string old = root_ + "/planted/old.json";
        testsupport::writeFile(old, "{");
        age(old, 7200);

        groomNow();
        std::vector<std::string> kept;
        for (const std::string& name : filesIn("g")) {
            if (std::find(notes.begin(), notes.end(), Utils::fileStem(name)) != notes.end()) {
                kept.push_back(Utils::fileStem(name));
            }
        }
        std::sort(kept.begin(), kept.end());
        std::vector<std::string> all = notes;
        std::sort(all.begin(), all.end());
        EXPECT_EQ(kept, all);
        if (c.database) {
            EXPECT_EQ(storedIds(), std::set<std::string>(notes.begin(), notes.end()));
        }
        for (const std::string& path : others) {
            ASSERT_TRUE(fs::exists(path)) << path;
        }
        EXPECT_FALSE(fs::exists(old));
        EXPECT_EQ(groomedIds(), std::set<std::string>{"old"});

        // One note more than the limit holds: the oldest note goes, and
        // nothing else.
        notifier_.clear();
        addNote(50);
        groomNow();
        EXPECT_EQ(groomedIds(), std::set<std::string>{notes[0]});
        EXPECT_FALSE(fs::exists(root_ + "/g/" + notes[0] + ".json"));
        for (std::size_t i = 1; i < notes.size(); ++i) {
            EXPECT_TRUE(fs::exists(root_ + "/g/" + notes[i] + ".json")) << i;
        }
        if (c.database) {
            EXPECT_EQ(storedIds(), std::set<std::string>(notes.begin() + 1, notes.end()));
        }
        for (const std::string& path : others) {
            ASSERT_TRUE(fs::exists(path)) << path;
        }
    }
}

TEST_F(TimelineManagerTest, RebuildRestoresOneRowPerReadableFile) {
    // Files as an earlier run left them: events of a timeline (signed WAVE
    // and JSON), a recording made elsewhere without a "json" chunk, damaged
    // files, a half-written temporary file and a stray name.
    {
        startManager();
        RefPtr<Timeline> timeline = manager_->getOrCreateTimeline("grp", "Group");
        RefPtr<TimelineEvent> spurt = beginSpurt(*timeline);
        spurt->writeAudio(wavetest::ramp(800).data(), 800);
        spurt->end();
        timeline->addApplicationEvent(R"({"k":"v"})", nullptr, 0);
        drain(*executor_);
        manager_->removeTimeline("grp");
        manager_->stop();
    }
    const std::string folder = root_ + "/grp";
    wavetest::writeSamples(folder_.file("samples.raw"), wavetest::ramp(1600));
    wavetest::runReference("build " + shellQuote(folder + "/{plain-recording}.wav") +
                           " --channels 1 --rate 8000 --samples " + shellQuote(folder_.file("samples.raw")));
    std::string wave = readFile(folder + "/{plain-recording}.wav");
    testsupport::writeFile(folder + "/{cut}.wav", wave.substr(0, wave.size() - 100));
    testsupport::writeFile(folder + "/{cut}.json", R"({"ondrixEvent":{"id":"{cut}","type":3,"sta)");
    testsupport::writeFile(folder + "/.ondrix-tmp-AbCdEf", "partial");
    testsupport::writeFile(folder + "/notes.txt", "not an event");
    const std::vector<std::string> events = testsupport::folderEntries(folder);
    sqliteCli(databaseFile_, "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                             "in_progress) VALUES ('{stale}', 'grp', 1, 2, 1, 1);");

    testsupport::RecordingLogger log;
    startManager(true);
    EXPECT_TRUE(log.has(ILogger::kInfo, kTag, "rebuilding timeline database due to maintenance flag set by engine"));
    EXPECT_TRUE(log.has(ILogger::kError, kTag, "database: cannot load event file '" + folder + "/{cut}.wav'"));
    EXPECT_TRUE(log.has(ILogger::kError, kTag, "database: invalid metadata in file '" + folder + "/{cut}.json'"));

    // The rows are the readable event files, each with the text the file
    // carries.
    const std::string rows = sqliteCli(databaseFile_, "SELECT event_id || '.' || CASE type WHEN 3 THEN 'json' ELSE "
                                                      "'wav' END FROM timeline_events ORDER BY 1;");
    std::vector<std::string> readable;
    for (const std::string& name : events) {
        if (name != "{cut}.wav" && name != "{cut}.json" && name[0] != '.' && name != "notes.txt") {
            readable.push_back(name);
        }
    }
    std::sort(readable.begin(), readable.end());
    ASSERT_EQ(readable.size(), 3u);
    EXPECT_EQ(rows, readable[0] + "\n" + readable[1] + "\n" + readable[2]);
    EXPECT_EQ(sqliteCli(databaseFile_, "SELECT group_id, type, direction, in_progress FROM timeline_events WHERE "
                                       "event_id = '{plain-recording}';"),
              "grp|1|4|0");
    const nlohmann::json made = nlohmann::json::parse(
        sqliteCli(databaseFile_, "SELECT metadata FROM timeline_events WHERE event_id = '{plain-recording}';"));
    EXPECT_EQ(made["ondrixEvent"]["audio"]["samples"], 1600);
    EXPECT_DOUBLE_EQ(made["ondrixEvent"]["audio"]["ms"].get<double>(), 200.0);
    EXPECT_EQ(sqliteCli(databaseFile_, "SELECT COUNT(*) FROM timeline_events WHERE type = 3 AND metadata = "
                                       "CAST(readfile(" + shellQuote(folder + "/") +
                                           " || event_id || '.json') AS TEXT);"),
              "1");
}

// A rebuild reads WAVE files as RIFF writers lay them out (a pad byte after
// each odd body, the last one perhaps left out), and those whose writer left
// a pad out in the middle: each recording gives its row, counting the
// samples python3's wave module reads (or that it was built from), beside
// the engine's own signed spurt, and a pad left out is told of through the
// rebuild's lines.
TEST_F(TimelineManagerTest, ARebuildReadsWaveFilesWithChunksOfOddSize) {
    std::string spurt;
    {
        startManager();
        RefPtr<Timeline> timeline = manager_->getOrCreateTimeline("grp", "Group");
        RefPtr<TimelineEvent> event = beginSpurt(*timeline);
        event->writeAudio(wavetest::ramp(800).data(), 800);
        event->end();
        drain(*executor_);
        spurt = event->id;
        manager_->removeTimeline("grp");
        manager_->stop();
    }
    const std::string folder = root_ + "/grp";
    const std::vector<std::int16_t> samples = wavetest::ramp(2 * 400);
    std::set<std::string> recordings;
    for (const auto* waves : {&wavetest::oddChunkWaves(), &wavetest::padLeftOutWaves()}) {
        for (const wavetest::OddChunkWave& wave : *waves) {
            // The signed ones carry texts that name no event.
            if (!wave.isSigned) {
                const std::string built = wavetest::buildOddChunkWave(folder_.path(), wave, samples, "");
                if (waves == &wavetest::oddChunkWaves()) {
                    ASSERT_EQ(wavetest::referenceFrames(built), wavetest::sampleBytes(samples));
                }
                const std::string id = std::string("{").append(Utils::fileStem(wave.name)).append("}");
                fs::copy_file(built, folder + "/" + id + ".wav");
                recordings.insert(id);
            }
        }
    }

    testsupport::RecordingLogger log;
    startManager(true);
    std::set<std::string> expected = recordings;
    expected.insert(spurt);
    EXPECT_EQ(storedIds(), expected);
    for (const std::string& id : recordings) {
        SCOPED_TRACE(id);
        const nlohmann::json made = nlohmann::json::parse(
            sqliteCli(databaseFile_, "SELECT metadata FROM timeline_events WHERE event_id = '" + id + "';"), nullptr,
            false);
        ASSERT_TRUE(made.is_object());
        EXPECT_EQ(made["ondrixEvent"]["direction"], 4);
        EXPECT_EQ(made["ondrixEvent"]["audio"]["samples"], samples.size());
        EXPECT_DOUBLE_EQ(made["ondrixEvent"]["audio"]["ms"].get<double>(), 25.0);
    }
    // One line for the three files: the rebuild writes each kind once.
    EXPECT_EQ(log.count(".wav' lacks the pad byte after its chunk "), 1u);
    EXPECT_FALSE(log.mentions(" event files were skipped"));
}

// A rebuild reads what a row takes of each event file as the text streams
// by, without building its document: a note whose attachment is megabytes
// of JSON, a note with a binary attachment and a talk spurt come back as the
// rows their saves wrote, metadata and every other column alike.
TEST_F(TimelineManagerTest, ARebuildGivesBackTheRowsTheSavesWrote) {
    startManager();
    RefPtr<Timeline> timeline = manager_->getOrCreateTimeline("grp", "Group");
    // Kept to a size whose document ASan builds quickly when the note is
    // added: a long text, and an array of many small values.
    std::string attachment = R"({"x":[)";
    for (int i = 0; i < 20000; ++i) {
        attachment += i == 0 ? "0" : ",0";
    }
    attachment += R"(],"text":")" + std::string(1000000, 't') + R"("})";
    timeline->addApplicationEvent(attachment.c_str(), nullptr, 0);
    const std::uint8_t blob[] = {0x00, 0x7f, 0x80, 0xff};
    timeline->addApplicationEvent(R"({"k":"v"})", blob, sizeof(blob));
    RefPtr<TimelineEvent> spurt = beginSpurt(*timeline);
    spurt->setAlias("bravo");
    spurt->writeAudio(wavetest::ramp(800).data(), 800);
    spurt->end();
    drain(*executor_);
    spurt.reset();  // its buffer gives its quota back to this manager

    const auto rows = [this] {
        std::vector<std::vector<std::string>> read;
        sqlite3_stmt* select = nullptr;
        EXPECT_EQ(
            sqlite3_prepare_v2(database_, "SELECT * FROM timeline_events ORDER BY event_id;", -1, &select, nullptr),
            SQLITE_OK);
        while (sqlite3_step(select) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int column = 0; column < sqlite3_column_count(select); ++column) {
                const unsigned char* text = sqlite3_column_text(select, column);
                row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
            }
            read.push_back(std::move(row));
        }
        sqlite3_finalize(select);
        return read;
    };
    const std::vector<std::vector<std::string>> saved = rows();
    ASSERT_EQ(saved.size(), 3u);
    manager_->removeTimeline("grp");
    manager_.reset();
    startManager(true);
    const std::vector<std::vector<std::string>> rebuilt = rows();
    ASSERT_EQ(rebuilt.size(), saved.size());
    for (std::size_t row = 0; row < saved.size(); ++row) {
        ASSERT_EQ(rebuilt[row].size(), saved[row].size());
        for (std::size_t column = 0; column < saved[row].size(); ++column) {
            // Compared without printing megabytes.
            EXPECT_TRUE(rebuilt[row][column] == saved[row][column])
                << "row " << row << " column " << column << ": " << rebuilt[row][column].substr(0, 200) << " against "
                << saved[row][column].substr(0, 200);
        }
    }
    EXPECT_GT(saved[0][12].size() + saved[1][12].size() + saved[2][12].size(), attachment.size());
}

// A talk spurt of a group that records no audio is one JSON file, written
// at the spurt's start and again at its end. When both saves wait in one
// batch (the disk held up meanwhile), the file left is the end's however
// the batch's flushes land (here the last first), so a rebuild from the
// files finds every spurt reported stored ended, as its row said.
TEST_F(TimelineManagerTest, AnEventsFileIsItsLastSaveWhateverOrderABatchsFlushesLandIn) {
    startManager();
    RefPtr<Timeline> timeline = manager_->getOrCreateTimeline("rx", "rx");
    std::promise<void> disk;
    executor_->submit("stall", [held = disk.get_future().share()] { held.wait(); });
    TalkSpurtInfo info;
    info.direction = TimelineEvent::kDirectionReceived;
    info.recordAudio = false;
    info.saveAtStart = true;
    info.fromOutside = true;
    const RefPtr<TimelineEvent> spurts[] = {timeline->beginTalkSpurt(info), timeline->beginTalkSpurt(info)};
    for (const RefPtr<TimelineEvent>& spurt : spurts) {
        spurt->end();
    }
    struct LastFirst {
        LastFirst() { TimelineEvent::flushLastFirstForTests(true); }
        ~LastFirst() { TimelineEvent::flushLastFirstForTests(false); }
    } lastFirst;
    disk.set_value();
    drain(*executor_);
    const auto ended = endedById();
    for (const RefPtr<TimelineEvent>& spurt : spurts) {
        ASSERT_EQ(ended.count(spurt->id), 1u);
        EXPECT_FALSE(ended.at(spurt->id).contains("failed"));
        EXPECT_EQ(jq(fileOf(*spurt), ".ondrixEvent.inProgress // false"), "false") << spurt->id;
    }

    manager_->removeTimeline("rx");
    timeline.reset();
    manager_.reset();
    startManager(true);
    EXPECT_EQ(sqliteCli(databaseFile_, "SELECT in_progress FROM timeline_events;"), "0\n0");
    timeline = manager_->getOrCreateTimeline("rx", "rx");
    EXPECT_EQ(nlohmann::json::parse(timeline->query(R"({"onlyCommitted":true})")).value("count", -1), 2);
}

// Every note a timeline reports stored comes back at the next start, as it
// was given: its row, the row's metadata, a query's report and the event
// read from the row all hold the same note. Notes of every awkward kind:
// nested as deep as a note may be (arrays and objects), long, every escape,
// NUL, surrogate pairs, text beyond ASCII, numbers at the edges of what a
// double holds, empty and scalar notes, keys given twice, keys the file
// itself uses, and a note with bytes beside it; in a database in memory
// (rebuilt at every start) and in a file (rebuilt after a crash), signed
// and unsigned. A note text that does not parse (one level too deep, a lone
// surrogate) is left out of its event, which comes back without it. A talk
// spurt's WAVE file beside them comes back too.
TEST_F(TimelineManagerTest, EveryNoteReportedStoredComesBackAtTheNextStart) {
    using testsupport::nestedArrays;
    using testsupport::nestedObjects;
    const int deepest = 128;
    struct Note {
        std::string name;
        std::string text;
        std::vector<std::uint8_t> bytes{};
        bool kept = true;  // false: the text does not parse and is left out
    };
    const std::vector<Note> notes = {
        {"arrays, two levels within", nestedArrays(deepest - 2)},
        {"arrays, one level within", nestedArrays(deepest - 1)},
        {"arrays, as deep as a note may be", nestedArrays(deepest)},
        {"objects, two levels within", nestedObjects(deepest - 2)},
        {"objects, one level within", nestedObjects(deepest - 1)},
        {"objects, as deep as a note may be", nestedObjects(deepest)},
        {"arrays, one level too deep", nestedArrays(deepest + 1), {}, false},
        {"objects, one level too deep", nestedObjects(deepest + 1), {}, false},
        {"a long text", R"({"t":")" + std::string(1000000, 'l') + R"("})"},
        {"every escape", R"({"s":"\"\\\/\b\f\n\r\t\u0001\u001f\u007f\u00e9\u20ac"})"},
        {"NUL in a text and a key", R"({"a\u0000b":"c\u0000d","\u0000":0})"},
        {"a surrogate pair", R"({"s":"\ud83d\ude00\uD834\uDD1E"})"},
        {"a lone surrogate", R"({"s":"\ud800"})", {}, false},
        {"UTF-8 beyond ASCII", "{\"\xC3\xA9t\xC3\xA9\":\"\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\"}"},
        {"integers at the edges",
         R"([18446744073709551615,-9223372036854775808,9223372036854775807,123456789012345678901234567890])"},
        {"negative zeros", R"([-0,-0.0,0e0,-0e-5])"},
        {"doubles at the edges", R"([1e308,-1.7976931348623157e308,5e-324,2.2250738585072014e-308,1e-400])"},
        {"doubles that round badly",
         R"([0.1,0.30000000000000004,123456789.123456789,1.0000000000000002,1e21,9007199254740993])"},
        {"an empty object", "{}"},
        {"an empty array", "[]"},
        {"a number alone", "42"},
        {"a text alone", R"("just text")"},
        {"null alone", "null"},
        {"a key given twice", R"({"a":1,"b":[1],"a":{"c":2}})"},
        {"the file's own keys", R"({"ondrixEvent":{"id":"{x}","type":1,"started":1},"signature":{"sig":"00"},)"
                                R"("jsonAttachment":[],"id":"y"})"},
        {"bytes beside it", R"({"k":"v"})", {0x00, 0x7f, 0x80, 0xff}},
    };
    const auto rowMetadata = [this](const std::string& id) {
        std::string metadata;
        sqlite3_stmt* select = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(database_, "SELECT metadata FROM timeline_events WHERE event_id = ?1;", -1,
                                     &select, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(select, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(select) == SQLITE_ROW && sqlite3_column_text(select, 0) != nullptr) {
            metadata = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
        }
        sqlite3_finalize(select);
        return metadata;
    };
    // The note as an event text carries it: absent when left out.
    const auto noteIn = [](const nlohmann::json& event) {
        return event.contains("jsonAttachment") ? event["jsonAttachment"] : nlohmann::json("(no note)");
    };

    for (const bool inMemory : {true, false}) {
        for (const bool sign : {true, false}) {
            SCOPED_TRACE(std::string(inMemory ? "in memory" : "in a file") + (sign ? ", signed" : ", unsigned"));
            freshStore(std::string(inMemory ? "memory" : "file") + (sign ? "-signed" : "-unsigned"), inMemory);
            policy_.security = ConfigurationObjects::SecurityCertificate();
            if (sign) {
                policy_.security.certificate = testsupport::testIdentity().certificatePem;
                policy_.security.key = testsupport::testIdentity().keyPem;
            }
            notifier_.clear();
            startManager();
            RefPtr<Timeline> timeline = manager_->getOrCreateTimeline("g", "g");
            std::vector<std::string> ids;
            for (const Note& note : notes) {
                ids.push_back(
                    timeline->addApplicationEvent(note.text.c_str(), note.bytes.data(), note.bytes.size())->id);
            }
            RefPtr<TimelineEvent> spurt = beginSpurt(*timeline);
            spurt->writeAudio(wavetest::ramp(800).data(), 800);
            spurt->end();
            const std::string spurtId = spurt->id;
            drain(*executor_);
            spurt.reset();
            timeline.reset();
            const std::map<std::string, nlohmann::json> ended = endedById();
            ASSERT_EQ(ended.size(), notes.size() + 1);

            // The next start: a new database in memory, or the file's rows
            // gone with a crash; either way rebuilt from the files.
            manager_.reset();
            if (inMemory) {
                sqlite3_close_v2(database_);
                database_ = openDatabase(":memory:");
            } else {
                sqliteCli(databaseFile_, "DELETE FROM timeline_events;");
            }
            startManager(true);
            const std::string report =
                manager_->getOrCreateTimeline("g", "g")->query(R"({"maxCount":0,"onlyCommitted":false})");
            const nlohmann::json reported = nlohmann::json::parse(report, nullptr, false);
            ASSERT_TRUE(reported.is_object()) << report.substr(0, 300);
            ASSERT_EQ(reported.value("success", false), true) << report.substr(0, 300);
            std::map<std::string, nlohmann::json> queried;
            for (const nlohmann::json& event : reported["events"]) {
                queried[event["id"].get<std::string>()] = event;
            }

            for (std::size_t i = 0; i < notes.size(); ++i) {
                const Note& note = notes[i];
                SCOPED_TRACE(note.name);
                const nlohmann::json given = note.kept ? nlohmann::json::parse(note.text) : nlohmann::json("(no note)");
                const auto end = ended.find(ids[i]);
                ASSERT_NE(end, ended.end());
                ASSERT_FALSE(end->second.contains("failed")) << end->second.dump().substr(0, 300);
                EXPECT_TRUE(noteIn(end->second) == given);

                const std::string metadata = rowMetadata(ids[i]);
                if (metadata.empty()) {
                    ADD_FAILURE() << "no row";
                    continue;
                }
                const nlohmann::json row = nlohmann::json::parse(metadata, nullptr, false);
                ASSERT_TRUE(row.is_object());
                EXPECT_TRUE(noteIn(row["ondrixEvent"]) == given) << metadata.substr(0, 300);
                EXPECT_EQ(row.contains("signature"), sign);
                TimelineEvent read;
                EXPECT_TRUE(read.fromJson(metadata));
                EXPECT_TRUE(noteIn(read.toJsonValue()) == given);
                EXPECT_EQ(read.binaryAttachment(), note.bytes);

                const auto found = queried.find(ids[i]);
                if (found == queried.end()) {
                    ADD_FAILURE() << "not in the query's report";
                    continue;
                }
                EXPECT_TRUE(noteIn(found->second) == given);
            }
            ASSERT_EQ(queried.count(spurtId), 1u);
            EXPECT_EQ(queried[spurtId]["audio"]["samples"], 800);
            EXPECT_EQ(queried.size(), notes.size() + 1);
        }
    }
}

// A rebuild reads only what the engine writes: an event file holding more
// metadata than any event the engine keeps is skipped, with its line,
// before its text is read, and left where it is: a sparse ".json" file of
// 2 GiB that takes no disk, a ".wav" file whose "json" chunk declares
// 1 GiB, and a real ".json" file one byte over the bound. The largest
// events the engine does keep rebuild beside them: the largest note the
// database takes, and a spurt whose file (its audio) is larger than any
// event's metadata.
TEST_F(TimelineManagerTest, ARebuildReadsOnlyWhatTheEngineWrites) {
    // A note within a page (the unit of the database's room) of the
    // largest the database takes, found between the bound, which no note
    // reaches, and four pages below it.
    const auto largestNote = [this] {
        // Read without parsing the report: the note's text is all 'x'.
        const auto stores = [this](std::size_t bytes) {
            notifier_.clear();
            const std::string id = noteOf(bytes)->id;
            drain(*executor_);
            const auto ended = notifier_.reportsOf("ended");
            EXPECT_EQ(ended.size(), 1u);
            return std::make_pair(id, !ended.empty() && ended[0].json.find("\"failed\":true") == std::string::npos);
        };
        std::size_t refused = manager_->eventMetadataBound();
        std::size_t taken = refused - 16384;
        while (refused - taken > 4096) {
            const std::size_t bytes = (taken + refused) / 2;
            (stores(bytes).second ? taken : refused) = bytes;
        }
        const auto [id, stored] = stores(taken);
        EXPECT_TRUE(stored);
        return id;
    };
    const auto largeSpurt = [this] {
        RefPtr<TimelineEvent> spurt = beginSpurt(*manager_->getOrCreateTimeline("g", "g"));
        const std::vector<std::int16_t> audio = wavetest::ramp(8000);
        for (std::uint64_t written = 0; written < manager_->eventMetadataBound() / 2; written += audio.size()) {
            spurt->writeAudio(audio.data(), audio.size());
        }
        spurt->end();
        drain(*executor_);
        EXPECT_GT(fs::file_size(fileOf(*spurt)), manager_->eventMetadataBound());
        return spurt->id;
    };
    const struct {
        const char* name;
        std::function<std::string()> keep;
    } cases[] = {
        {"the largest note", largestNote},
        {"a spurt larger than any metadata", largeSpurt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A database file within 1 MB, and the audio's quota beyond it;
        // unsigned files, which are quicker to write.
        freshStore(c.name, false);
        policy_.maxDiskMb = 1;
        policy_.maxMemMb = 16;
        policy_.security = ConfigurationObjects::SecurityCertificate();
        startManager();
        const std::uint64_t bound = manager_->eventMetadataBound();
        ASSERT_GT(bound, 900000u);
        ASSERT_LT(bound, 1000000u);
        const std::string kept = c.keep();

        const std::string folder = root_ + "/planted";
        fs::create_directories(folder);
        const std::string opening = R"({"ondrixEvent":{"id":"{planted}","type":3,"started":1,"jsonAttachment":")";
        const std::string sparse = folder + "/{sparse}.json";
        ASSERT_TRUE(testsupport::writeSparseFile(sparse, opening, 2ull << 30));
        const std::string chunk = folder + "/{chunk}.wav";
        const std::uint64_t chunkFile = 12 + 8 + (1ull << 30);
        ASSERT_TRUE(testsupport::writeSparseFile(chunk,
                                                 "RIFF" + wavetest::le32(static_cast<std::uint32_t>(chunkFile - 8)) +
                                                     "WAVEjson" + wavetest::le32(1u << 30) + opening,
                                                 chunkFile));
        const std::string over = folder + "/{over}.json";
        const std::string event = R"({"ondrixEvent":{"id":"{over}","type":3,"started":1}})";
        testsupport::writeFile(over, event + std::string(bound + 1 - event.size(), ' '));

        manager_.reset();
        testsupport::RecordingLogger log;
        startManager(true);
        EXPECT_EQ(storedIds(), std::set<std::string>{kept});
        for (const std::string& path : {sparse, chunk, over}) {
            EXPECT_TRUE(fs::exists(path)) << path;
        }
        // One line for both JSON files: the second is of the same kind.
        const std::string boundText = std::to_string(bound);
        EXPECT_NE(log.has(ILogger::kError, kTag,
                          "database: event file '" + sparse + "' holds 2147483648 bytes, more than the " + boundText +
                              " of an event's metadata - skipped"),
                  log.has(ILogger::kError, kTag,
                          "database: event file '" + over + "' holds " + std::to_string(bound + 1) +
                              " bytes, more than the " + boundText + " of an event's metadata - skipped"));
        EXPECT_TRUE(log.has(ILogger::kError, "RiffUtils",
                            "'" + chunk + "' has a 'json' chunk of 1073741824 bytes, more than the " +
                                std::to_string(bound + 2) + " read"));
        EXPECT_TRUE(log.has(ILogger::kWarning, kTag, skippedLine(2, 1, 0, 0, 0, 0)));
        fs::remove_all(folder);
    }
}

// A rebuild holds what it reads of a file within the bound, not the size the
// file or its "json" chunk declares: a sparse ".json" file of 900 MB whose
// text ends at its hole, and a ".wav" file whose "json" chunk declares as
// much, each give their row for the cost of their text. Room of the
// declared size, untouched, would cost 112 MB under ASan (its shadow, an
// eighth); the rebuild of two small rows holds a few MB in any build, far
// below 64 MB.
TEST_F(TimelineManagerTest, ARebuildHoldsTheTextOfAFileNotTheSizeItDeclares) {
    freshStore("large", false);
    policy_.maxDiskMb = 1024;
    startManager();
    const std::uint32_t declared = 900000000;
    ASSERT_GT(manager_->eventMetadataBound(), declared + 2u);
    manager_.reset();
    const std::string folder = root_ + "/grp";
    fs::create_directories(folder);
    const auto text = [](const std::string& id) {
        return R"({"ondrixEvent":{"id":")" + id + R"(","type":3,"started":1,"ended":1,"groupId":"grp"}})";
    };
    ASSERT_TRUE(testsupport::writeSparseFile(folder + "/{sparse}.json", text("{sparse}"), declared));
    const std::string tail = wavetest::rawChunk("fmt ", wavetest::fmtBody(1, 8000)) + wavetest::rawChunk("data", "");
    const std::uint64_t wave = 12 + 8 + std::uint64_t{declared} + tail.size();
    ASSERT_TRUE(testsupport::writeSparseFile(folder + "/{chunk}.wav",
                                             "RIFF" + wavetest::le32(static_cast<std::uint32_t>(wave - 8)) +
                                                 "WAVEjson" + wavetest::le32(declared) + text("{chunk}"),
                                             wave, tail));
    const std::uint64_t resident = testsupport::startPeakResident();
    startManager(true);
    EXPECT_LT(testsupport::peakResidentBytes(), resident + (64u << 20));
    EXPECT_EQ(storedIds(), (std::set<std::string>{"{sparse}", "{chunk}"}));
}

// A rebuild takes a file only where and as the engine writes it, and a start
// deletes nothing because a file or a row says an event is in progress.
// Planted files newer than the host's notes name those notes: one in
// another folder, one under another name in the notes' own folder, one
// under a note's name but in a folder its text does not name. None gives a
// row or costs a note its file or its row. A received spurt that a crash
// left in progress (a JSON event, its start file signed) is kept as such at
// every start, rebuilt or not: its row in progress, which a query of
// committed events skips, and its file. A recording spurt's start wrote a
// row alone, its file to come at its end: the rebuild, from the files,
// gives it none. Files outside the groups' folders (in the root, in a
// folder within a group's) are counted by the rebuild's warning; hidden
// ones are not. Records of rows owed a delete take no row but their own
// event's of their own group, in progress or without its file.
TEST_F(TimelineManagerTest, AStartDeletesNothingThatAFileSaysIsInProgress) {
    startManager();
    std::vector<std::string> notes;
    for (int i = 0; i < 3; ++i) {
        notes.push_back(note("g", 60));
    }
    RefPtr<Timeline> received = manager_->getOrCreateTimeline("rx", "rx");
    TalkSpurtInfo info;
    info.direction = TimelineEvent::kDirectionReceived;
    info.recordAudio = false;
    info.saveAtStart = true;
    info.fromOutside = true;
    info.alias = "talker";
    RefPtr<TimelineEvent> spurt = received->beginTalkSpurt(info);
    info.recordAudio = true;
    info.sampleRate = 8000;
    info.channels = 1;
    RefPtr<TimelineEvent> recording = received->beginTalkSpurt(info);
    drain(*executor_);
    ASSERT_EQ(sqliteCli(databaseFile_, "SELECT in_progress FROM timeline_events WHERE event_id = '" + recording->id +
                                           "';"),
              "1");
    ASSERT_FALSE(fs::exists(fileOf(*recording)));
    const std::string recordingId = recording->id;
    const std::string spurtFile = fileOf(*spurt);
    const std::string spurtText = readFile(spurtFile);
    ASSERT_EQ(jq(spurtFile, ".ondrixEvent.inProgress"), "true");
    std::map<std::string, std::string> noteTexts;
    for (const std::string& id : notes) {
        noteTexts[id] = readFile(root_ + "/g/" + id + ".json");
    }
    // The crash: the spurt never ends, and the manager goes without its
    // stop's clean-up of anything but what it dropped (nothing).
    received.reset();
    recording.reset();
    manager_.reset();

    const auto planted = [](const std::string& id, const std::string& group) {
        return R"({"ondrixEvent":{"id":")" + id + R"(","type":3,"started":1,"inProgress":true,"groupId":")" + group +
               R"("}})";
    };
    fs::create_directories(root_ + "/a7n");
    testsupport::writeFile(root_ + "/a7n/planted1.json", planted(notes[0], "a7n"));
    testsupport::writeFile(root_ + "/g/planted2.json", planted(notes[1], "g"));
    testsupport::writeFile(root_ + "/a7n/" + notes[2] + ".json", planted(notes[2], "g"));
    testsupport::writeFile(root_ + "/a7n/" + spurt->id + ".json", planted(spurt->id, "rx"));
    testsupport::writeFile(root_ + "/" + notes[0] + ".json", planted(notes[0], "g"));
    fs::create_directories(root_ + "/g/inner/deeper");
    testsupport::writeFile(root_ + "/g/inner/deeper/" + notes[1] + ".json", planted(notes[1], "g"));
    fs::create_directories(root_ + "/g/.hidden");
    testsupport::writeFile(root_ + "/g/.hidden/" + notes[2] + ".json", planted(notes[2], "g"));
    testsupport::writeFile(root_ + "/.hidden.json", planted(notes[2], "g"));

    // Records of rows owed a delete that name no such row: a stored note's,
    // whose file is there (stale), and, in another group's folder, a note's
    // (its file not there) and the spurt's in progress. Each goes alone.
    const std::vector<std::string> records = {"/g/.ondrix-dropped-" + notes[0], "/a7n/.ondrix-dropped-" + notes[1],
                                              "/a7n/.ondrix-dropped-" + spurt->id};
    for (const bool rebuild : {true, false, true}) {
        SCOPED_TRACE(rebuild ? "rebuilt" : "not rebuilt");
        for (const std::string& name : records) {
            testsupport::writeFile(root_ + name, "");
        }
        testsupport::RecordingLogger log;
        startManager(rebuild);
        for (const std::string& name : records) {
            EXPECT_FALSE(fs::exists(root_ + name)) << name;
        }
        for (const auto& [id, text] : noteTexts) {
            EXPECT_EQ(readFile(root_ + "/g/" + id + ".json"), text) << id;
            EXPECT_EQ(sqliteCli(databaseFile_, "SELECT group_id || '|' || in_progress || '|' || "
                                               "(metadata = CAST(readfile(" +
                                                   shellQuote(root_ + "/g/" + id + ".json") +
                                                   ") AS TEXT)) FROM timeline_events WHERE event_id = '" + id + "';"),
                      "g|0|1")
                << id;
        }
        EXPECT_EQ(readFile(spurtFile), spurtText);
        EXPECT_EQ(sqliteCli(databaseFile_, "SELECT group_id || '|' || in_progress || '|' || alias FROM "
                                           "timeline_events WHERE event_id = '" + spurt->id + "';"),
                  "rx|1|talker");
        EXPECT_EQ(sqliteCli(databaseFile_, "SELECT COUNT(*) FROM timeline_events;"), "4");
        EXPECT_EQ(sqliteCli(databaseFile_, "SELECT COUNT(*) FROM timeline_events WHERE event_id = '" + recordingId +
                                               "';"),
                  "0");
        for (const std::string& name : std::vector<std::string>{"/a7n/planted1.json", "/g/planted2.json",
                                                                "/g/inner/deeper/" + notes[1] + ".json",
                                                                "/" + notes[0] + ".json"}) {
            EXPECT_TRUE(fs::exists(root_ + name)) << name;
        }
        if (rebuild) {
            EXPECT_TRUE(log.has(ILogger::kWarning, kTag, skippedLine(0, 0, 0, 6, 2, 0)));
        }
        RefPtr<Timeline> timeline = manager_->getOrCreateTimeline("rx", "rx");
        EXPECT_EQ(nlohmann::json::parse(timeline->query(R"({"onlyCommitted":true})")).value("count", -1), 0);
        EXPECT_EQ(nlohmann::json::parse(timeline->query(R"({"onlyCommitted":false})")).value("count", -1), 1);
        timeline.reset();
        manager_.reset();
    }
}

// Two files at their event's own place that claim one event: a finished
// one gives the row, whichever is newer, so a planted or left-over file of
// the event in progress never takes a stored note out of committed queries.
// Both files stay.
TEST_F(TimelineManagerTest, OfTwoFilesOfOneEventTheFinishedOneGivesTheRow) {
    const struct {
        const char* name;
        // The other file, below the root, and its text, for the note `id`
        // of group "g".
        std::function<std::pair<std::string, std::string>(const std::string& id)> plant;
        int secondsAgo;  // the other file's age; the note's is 60 s
    } cases[] = {
        {"a newer .wav in progress beside it",
         [](const std::string& id) { return std::make_pair("g/" + id + ".wav", waveOf(inProgressText(id, "g"))); },
         0},
        {"an older .wav in progress beside it",
         [](const std::string& id) { return std::make_pair("g/" + id + ".wav", waveOf(inProgressText(id, "g"))); },
         600},
        {"a newer file in progress in the folder of another group",
         [](const std::string& id) { return std::make_pair("h/" + id + ".json", inProgressText(id, "h")); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshStore(c.name, false);
        startManager();
        const std::string id = note("g", 60);
        const std::string noteFile = root_ + "/g/" + id + ".json";
        const std::string noteText = readFile(noteFile);
        const auto [name, text] = c.plant(id);
        fs::create_directories(fs::path(root_ + "/" + name).parent_path());
        testsupport::writeFile(root_ + "/" + name, text);
        age(root_ + "/" + name, c.secondsAgo);
        manager_.reset();

        testsupport::RecordingLogger log;
        startManager(true);
        EXPECT_EQ(sqliteCli(databaseFile_, "SELECT event_id || '|' || in_progress || '|' || (metadata = CAST(readfile(" +
                                               shellQuote(noteFile) + ") AS TEXT)) FROM timeline_events;"),
                  id + "|0|1");
        EXPECT_EQ(readFile(noteFile), noteText);
        EXPECT_EQ(readFile(root_ + "/" + name), text);
        EXPECT_TRUE(log.has(ILogger::kWarning, kTag, skippedLine(0, 0, 0, 0, 0, 1)));
        RefPtr<Timeline> timeline = manager_->getOrCreateTimeline("g", "g");
        EXPECT_EQ(nlohmann::json::parse(timeline->query(R"({"onlyCommitted":true})")).value("count", -1), 1);
        timeline.reset();
        manager_.reset();
    }
}

// However many files are broken, a rebuild writes each kind of line about
// them once (again only after 30 s), and one warning counts them all.
TEST_F(TimelineManagerTest, ManyBrokenEventFilesWriteAFewLinesAndTheirCount) {
    startManager();
    const std::string kept = note("g", 0);
    constexpr int kBroken = 1500;
    constexpr int kCopies = 50;
    fs::create_directories(root_ + "/broken");
    for (int i = 0; i < kBroken; ++i) {
        const std::string name = root_ + "/broken/{" + std::to_string(i) + "}.";
        testsupport::writeFile(name + "json", R"({"ondrixEvent":{"id":"{cut})");
        testsupport::writeFile(name + "wav", std::string("RIFF\x10\0\0\0WAVEfmt ", 16));
    }
    // Copies of one event in other folders: not where the engine keeps it,
    // so its row is the one of its own file.
    for (int i = 0; i < kCopies; ++i) {
        fs::create_directories(root_ + "/copy-" + std::to_string(i));
        fs::copy_file(root_ + "/g/" + kept + ".json", root_ + "/copy-" + std::to_string(i) + "/" + kept + ".json");
        age(root_ + "/copy-" + std::to_string(i) + "/" + kept + ".json", 10);
    }

    manager_.reset();
    testsupport::RecordingLogger log;
    startManager(true);
    EXPECT_EQ(rowIds(), kept);
    std::size_t lines = 0;
    for (const auto& line : log.lines()) {
        lines += line.level <= ILogger::kError ? 1 : 0;
    }
    // One of each kind: the JSON text that does not parse, the WAVE file
    // that cannot be loaded and the reader's reason, the misplaced copy. A
    // rebuild slower than 30 s writes a kind again.
    EXPECT_GE(lines, 4u);
    EXPECT_LT(lines, 40u);
    EXPECT_TRUE(log.has(ILogger::kWarning, kTag, skippedLine(0, kBroken, kBroken, kCopies, 0, 0)));
}

// A kill -9 during a save leaves the event's bytes under the temporary
// name; nothing would ever list or groom that file, so it goes at the next
// start (and at every rebuild) with a line naming it. Other files, hidden or
// not, stay.
TEST_F(TimelineManagerTest, TemporaryFilesOfInterruptedWritesGoAtStartAndOnRebuild) {
    for (const bool maintenance : {false, true}) {
        SCOPED_TRACE(maintenance ? "with a rebuild" : "without a rebuild");
        fs::remove_all(root_);
        fs::create_directories(root_ + "/grp");
        fs::create_directories(root_ + "/only-temporary");
        const std::string note = R"({"ondrixEvent":{"id":"{n}","type":3,"started":1,"ended":1,"groupId":"grp"}})";
        testsupport::writeFile(root_ + "/grp/{n}.json", note);
        testsupport::writeFile(root_ + "/grp/.keep", "");
        const std::string leftovers[] = {root_ + "/grp/.ondrix-tmp-AbCdEf",
                                         root_ + "/only-temporary/.ondrix-tmp-123456"};
        for (const std::string& leftover : leftovers) {
            testsupport::writeFile(leftover, note);
        }
        testsupport::RecordingLogger log;
        startManager(maintenance);
        for (const std::string& leftover : leftovers) {
            EXPECT_FALSE(fs::exists(leftover)) << leftover;
            EXPECT_TRUE(log.has(ILogger::kWarning, kTag, "removed '" + leftover + "' left by an interrupted write"))
                << leftover;
        }
        EXPECT_EQ(testsupport::folderEntries(root_), std::vector<std::string>{"grp"});
        EXPECT_EQ(testsupport::folderEntries(root_ + "/grp"), (std::vector<std::string>{".keep", "{n}.json"}));

        testsupport::writeFile(leftovers[0], note);
        manager_->rebuildDatabase();
        EXPECT_FALSE(fs::exists(leftovers[0]));
        EXPECT_EQ(rowIds(), "{n}");
        manager_.reset();
    }
}

TEST_F(TimelineManagerTest, EphemeralTimelinesLeaveNothingBehind) {
    policy_.ephemeral = true;
    fs::create_directories(root_ + "/earlier");
    testsupport::writeFile(root_ + "/earlier/{x}.json", "{}");
    sqliteCli(databaseFile_, "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                             "in_progress) VALUES ('{x}', 'earlier', 1, 2, 1, 0);");
    startManager();
    EXPECT_FALSE(fs::exists(root_));
    EXPECT_EQ(rowCount(databaseFile_), 0u);

    const std::string id = note("g", 0);  // the folder comes back for the next event
    EXPECT_TRUE(fs::exists(root_ + "/g/" + id + ".json"));
    manager_->stop();
    EXPECT_FALSE(fs::exists(root_));
    EXPECT_EQ(rowCount(databaseFile_), 0u);
}

TEST_F(TimelineManagerTest, GroupIdsThatAreNotOneFolderNameGetNoTimeline) {
    testsupport::RecordingLogger log;
    startManager();
    const std::vector<std::string> before = testsupport::folderEntries(folder_.path());
    const std::string unsafe[] = {"../x", "..", ".", "", "a/b", "a\\b", std::string("a\0b", 3), "/etc"};
    for (const std::string& id : unsafe) {
        EXPECT_FALSE(manager_->getOrCreateTimeline(id, "name")) << id;
    }
    EXPECT_TRUE(log.mentions("cannot name a timeline folder"));
    EXPECT_EQ(manager_->timelineCount(), 0u);
    EXPECT_EQ(testsupport::folderEntries(folder_.path()), before);
    EXPECT_FALSE(fs::exists(folder_.file("data/x")));

    // Names that merely look odd are folders of their own under the root.
    RefPtr<Timeline> odd = manager_->getOrCreateTimeline("..x", "name");
    ASSERT_TRUE(odd);
    RefPtr<TimelineEvent> event = odd->addApplicationEvent("{}", nullptr, 0);
    drain(*executor_);
    EXPECT_TRUE(fs::exists(root_ + "/..x/" + event->id + ".json"));
}

TEST_F(TimelineManagerTest, StartRemovesEmptyFoldersAndStopWaitsForQueuedWrites) {
    fs::create_directories(root_ + "/empty");
    fs::create_directories(root_ + "/nested/inner");
    fs::create_directories(root_ + "/full");
    testsupport::writeFile(root_ + "/full/{f}.json", "{}");
    fs::create_directories(root_ + "/.hidden");
    startManager();
    EXPECT_EQ(testsupport::folderEntries(root_), (std::vector<std::string>{".hidden", "full", "nested"}));

    // Work queued before the stop is done when stop returns.
    std::atomic<bool> ran{false};
    executor_->submit("slow", [&ran] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ran = true;
    });
    testsupport::RecordingLogger log;
    manager_->stop();
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(log.mentions("waiting for signing tasks to complete"));
}

TEST_F(TimelineManagerTest, RemovingATimelineSavesItsEventsInProgress) {
    startManager();
    RefPtr<Timeline> timeline = manager_->getOrCreateTimeline("g", "g");
    TalkSpurtInfo info;
    info.recordAudio = false;
    RefPtr<TimelineEvent> event = timeline->beginTalkSpurt(info);
    manager_->removeTimeline("g");
    drain(*executor_);
    EXPECT_EQ(jq(fileOf(*event), ".ondrixEvent.inProgress"), "true");
    EXPECT_EQ(sqliteCli(databaseFile_, "SELECT in_progress FROM timeline_events;"), "1");
    EXPECT_EQ(manager_->timelineCount(), 0u);
    event->end();
}

// Groups record on their own threads while grooming runs again and again:
// nothing deadlocks, every ended event has its file or was groomed, and the
// quota comes back.
TEST_F(TimelineManagerTest, EventsOnManyThreadsWhileGroomingRuns) {
    policy_.maxEvents = 20;
    policy_.groomingIntervalSecs = 0;
    policy_.security = ConfigurationObjects::SecurityCertificate();  // unsigned: faster
    startManager();
    std::atomic<bool> stop{false};
    std::thread groomer([&] {
        while (!stop.load()) {
            manager_->groomEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> groups;
    for (int g = 0; g < 4; ++g) {
        groups.emplace_back([this, g] {
            RefPtr<Timeline> timeline = manager_->getOrCreateTimeline("g" + std::to_string(g), "group");
            const std::vector<std::int16_t> block = wavetest::ramp(640);
            for (int i = 0; i < 15; ++i) {
                TalkSpurtInfo info;
                info.sampleRate = 16000;
                info.channels = 2;
                RefPtr<TimelineEvent> event = timeline->beginTalkSpurt(info);
                for (int b = 0; b < 10; ++b) {
                    event->writeAudio(block.data(), block.size());
                }
                event->end();
                if (i % 5 == 0) {
                    timeline->addApplicationEvent(R"({"i":1})", nullptr, 0);
                }
            }
        });
    }
    for (std::thread& group : groups) {
        group.join();
    }
    stop = true;
    groomer.join();
    drain(*executor_);
    policy_.groomingIntervalSecs = 0;
    groomNow();
    std::size_t files = 0;
    for (int g = 0; g < 4; ++g) {
        files += filesIn(std::string("g").append(std::to_string(g))).size();
    }
    EXPECT_LE(files, 20u);
    EXPECT_EQ(rowCount(databaseFile_), files);
    EXPECT_EQ(manager_->memoryInUse(), 0u);
}

// A grooming run over thousands of files, held in the middle of its
// deletions: a talker being heard (its buffer growing on quota), bare quota
// requests, timeline creation and removal, a host note and a query all
// complete while it waits; once it goes on, exactly the recent files and
// their rows are left.
TEST_F(TimelineManagerTest, NothingWaitsForAGroomingRunInTheMiddleOfItsDeletions) {
    constexpr int kFiles = 3000;
    constexpr int kOld = 2000;  // the first ones, dated two hours back
    constexpr int kHoldAt = 1000;
    policy_.maxEventAgeSecs = 3600;
    policy_.groomingIntervalSecs = 3600;
    policy_.security = ConfigurationObjects::SecurityCertificate();  // unsigned: the spurt is written inline
    startManager();
    RefPtr<Timeline> g0 = manager_->getOrCreateTimeline("g0", "g0");
    ASSERT_TRUE(manager_->getOrCreateTimeline("spare", "spare"));

    const std::string groups[] = {"g0", "g1", "g2"};
    for (const std::string& group : groups) {
        fs::create_directories(root_ + "/" + group);
    }
    std::vector<std::string> kept;
    std::map<std::string, std::set<std::string>> oldByGroup;
    ASSERT_EQ(sqlite3_exec(database_, "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(database_,
                                 "INSERT INTO timeline_events (event_id, group_id, type, direction, ts_started, "
                                 "in_progress) VALUES (?1, ?2, 3, 0, 1, 0);",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    for (int i = 0; i < kFiles; ++i) {
        const std::string& group = groups[i % 3];
        const std::string id = "{file-" + std::to_string(10000 + i) + "}";
        const std::string path = root_ + "/" + group + "/" + id + ".json";
        testsupport::writeFile(path, "{}");
        if (i < kOld) {
            age(path, 7200);
            oldByGroup[group].insert(id);
        } else {
            kept.push_back(id);
        }
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, group.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(database_, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);

    // Holds the run after its kHoldAt-th deletion until released. The wait is
    // bounded so that a call that does wait for the run ends the hold late,
    // and fails the test, instead of hanging it.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        int deleted = 0;
        bool reached = false;
        bool released = false;
        bool endedByTimeout = false;
    } hold;
    manager_->setGroomedFileHook([&hold](const std::string&) {
        std::unique_lock<std::mutex> lock(hold.mutex);
        if (++hold.deleted != kHoldAt) {
            return;
        }
        hold.reached = true;
        hold.changed.notify_all();
        hold.endedByTimeout = !hold.changed.wait_for(lock, testsupport::kHangLimit, [&hold] { return hold.released; });
    });
    manager_->groomEvents();
    {
        std::unique_lock<std::mutex> lock(hold.mutex);
        ASSERT_TRUE(hold.changed.wait_for(lock, testsupport::kHangLimit, [&hold] { return hold.reached; }));
    }
    std::size_t onDisk = 0;
    for (const std::string& group : groups) {
        onDisk += filesIn(group).size();
    }
    EXPECT_EQ(onDisk, static_cast<std::size_t>(kFiles - kHoldAt));  // held in the middle of its deletions

    // The talker: 12 s of 16 kHz audio (three growth steps on quota), ended,
    // then bare quota calls.
    std::string heard;
    std::size_t grantedWhileHeld = 0;
    std::thread talker([&] {
        TalkSpurtInfo info;
        info.direction = TimelineEvent::kDirectionReceived;
        info.sampleRate = 16000;
        info.channels = 1;
        RefPtr<TimelineEvent> spurt = g0->beginTalkSpurt(info);
        const std::vector<std::int16_t> block = wavetest::ramp(640);
        for (int b = 0; b < 300; ++b) {
            spurt->writeAudio(block.data(), block.size());
        }
        heard = spurt->id;
        spurt->end();
        for (int i = 0; i < 1000; ++i) {
            grantedWhileHeld += manager_->allocateQuotaBytes(4096);
            manager_->releaseQuotaBytes(4096);
        }
    });
    // The engine's thread: timeline creation and removal, the grooming
    // tick, a host note, a query.
    RefPtr<Timeline> fresh = manager_->getOrCreateTimeline("fresh", "fresh");
    ASSERT_TRUE(fresh);
    manager_->removeTimeline("spare");
    manager_->groomEvents();  // within the interval: nothing submitted
    EXPECT_EQ(manager_->timelineCount(), 2u);
    const std::string note = fresh->addApplicationEvent(R"({"n":1})", nullptr, 0)->id;
    EXPECT_EQ(nlohmann::json::parse(g0->query(nullptr))["success"], true);
    talker.join();
    EXPECT_EQ(grantedWhileHeld, 1000u * 4096u);
    // The ended spurt's audio waits for its save, behind the run, within
    // the budget.
    EXPECT_EQ(manager_->memoryInUse(), 300u * 640u * sizeof(std::int16_t));
    {
        std::lock_guard<std::mutex> lock(hold.mutex);
        EXPECT_FALSE(hold.endedByTimeout);
        EXPECT_EQ(hold.deleted, kHoldAt);  // still held: everything above returned during the run
        hold.released = true;
        hold.changed.notify_all();
    }
    drain(*executor_);
    EXPECT_EQ(manager_->memoryInUse(), 0u);

    {
        std::lock_guard<std::mutex> lock(hold.mutex);
        EXPECT_EQ(hold.deleted, kOld);
    }
    std::set<std::string> expectedFiles;
    std::vector<std::string> expectedRows = kept;
    for (const std::string& id : kept) {
        expectedFiles.insert(id + ".json");
    }
    expectedFiles.insert(heard + ".wav");
    expectedFiles.insert(note + ".json");
    expectedRows.push_back(heard);
    expectedRows.push_back(note);
    std::set<std::string> files;
    for (const char* group : {"g0", "g1", "g2", "fresh"}) {
        for (const std::string& name : filesIn(group)) {
            files.insert(name);
        }
    }
    EXPECT_EQ(files, expectedFiles);
    EXPECT_EQ(filesIn("g0").size(), 334u);  // its recent notes and the spurt
    std::sort(expectedRows.begin(), expectedRows.end());
    std::string rows;
    for (const std::string& id : expectedRows) {
        rows += (rows.empty() ? "" : "\n") + id;
    }
    EXPECT_EQ(rowIds(), rows);
    const auto groomed = notifier_.reportsOf("groomed");
    ASSERT_EQ(groomed.size(), 3u);
    for (std::size_t g = 0; g < groomed.size(); ++g) {
        EXPECT_EQ(groomed[g].groupId, groups[g]);
        const nlohmann::json ids = nlohmann::json::parse(groomed[g].json)["events"];
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), oldByGroup[groups[g]]);
    }
    EXPECT_EQ(manager_->memoryInUse(), 0u);
}

}  // namespace
}  // namespace timelinetest
