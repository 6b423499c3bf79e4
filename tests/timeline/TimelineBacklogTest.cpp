// What talk spurts from outside may cost while their saves wait: a stalled
// "slowIo" holds every queued save, so the backlog, its descriptors, its
// memory quota and its lines show as they would under a flood; files are
// counted in the group folders, rows in a database in memory (the engine's
// default).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "foundation/RecordingLogger.h"
#include "platform/AtomicFile.h"
#include "support/ScopedTempDir.h"
#include "support/TestPolicy.h"
#include "support/TestSigningKey.h"
#include "timeline/EventSaveQueue.h"
#include "timeline/PendingEventSaves.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"
#include "timeline/TimelineTestSupport.h"
#include "timeline/WaveTestSupport.h"

// Called at every fsync of this program (the files and folders a batch of
// saves flushes) while a test arms it.
std::atomic<void (*)()> gAtFsync{nullptr};

// Every event file's commit flushes it with fsync while the batch's other
// files are still open: the moment a batch holds the most descriptors.
extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
    if (void (*const at)() = gAtFsync.load()) {
        at();
    }
    return real != nullptr ? real(fd) : 0;
}

namespace timelinetest {
namespace {

namespace fs = std::filesystem;

// What gives way is told in this line.
constexpr const char* kGaveWayLine = "not stored: ";

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Holds the executor's thread until released: a disk that does not keep up.
class StalledDisk {
public:
    explicit StalledDisk(TaskExecutor& executor) : released_(gate_.get_future().share()) {
        executor.submit("stall", [released = released_] { released.wait(); });
    }
    ~StalledDisk() { release(); }
    void release() {
        if (!done_) {
            done_ = true;
            gate_.set_value();
        }
    }

private:
    std::promise<void> gate_;
    std::shared_future<void> released_;
    bool done_ = false;
};

class TimelineBacklogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        database_ = openDatabase(":memory:");
        executor_ = startSlowIo();
    }
    void TearDown() override {
        timelines_.clear();
        executor_->stop();
        sqlite3_close_v2(database_);
    }

    // The timeline of `group` as the manager configures one: signed, its
    // saves marked in `pending`, its buffers within `quota` (none: no quota).
    Timeline& timeline(const std::string& group, PendingEventSaves& pending, IQuotaManager* quota = nullptr) {
        RefPtr<Timeline> made(new Timeline(group, group));
        TimelineSettings settings;
        settings.executor = executor_.get();
        settings.database = database_;
        settings.notifier = &notifier_;
        settings.pendingSaves = &pending;
        settings.quotaManager = quota;
        settings.storageDirectory = folder(group);
        settings.signingKey = testsupport::testSigningKey();
        made->configure(std::move(settings));
        timelines_.push_back(made);
        return *made;
    }

    std::string folder(const std::string& group) const { return folder_.file("timelines/") + group; }

    // One spurt as the group makes it: a talker heard from the network
    // (saved at its start) or the host's own transmission, 20 ms of
    // 16 kHz stereo, a second reserved.
    static RefPtr<TimelineEvent> spurt(Timeline& timeline, bool fromOutside = true) {
        TalkSpurtInfo info;
        info.direction = fromOutside ? TimelineEvent::kDirectionReceived : TimelineEvent::kDirectionSent;
        info.sampleRate = 16000;
        info.channels = 2;
        info.maxAudioTimeMs = 1000;
        info.saveAtStart = fromOutside;
        info.fromOutside = fromOutside;
        RefPtr<TimelineEvent> event = timeline.beginTalkSpurt(info);
        event->writeAudio(wavetest::ramp(640).data(), 640);
        event->end();
        return event;
    }

    std::size_t waveFiles(const std::string& group) const {
        std::size_t count = 0;
        if (fs::exists(folder(group))) {
            for (const fs::directory_entry& entry : fs::directory_iterator(folder(group))) {
                count += entry.path().extension() == ".wav" ? 1 : 0;
            }
        }
        return count;
    }

    // Rows of ended events whose file is there.
    std::size_t storedRows() const {
        std::size_t count = 0;
        DbUtils::Statement statement;
        EXPECT_EQ(statement.prepare(database_, "SELECT file_uri FROM timeline_events WHERE in_progress = 0;"),
                  SQLITE_OK);
        while (statement.step() == SQLITE_ROW) {
            const auto* uri = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
            count += uri != nullptr && fs::exists(std::string(uri).substr(std::string("file://").size())) ? 1 : 0;
        }
        return count;
    }

    // The end reports, in order, as (event id, errorMessage; empty when
    // stored).
    std::vector<std::pair<std::string, std::string>> ends() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const RecordingNotifier::Report& report : notifier_.reportsOf("ended")) {
            const nlohmann::json event = nlohmann::json::parse(report.json);
            out.emplace_back(event.value("id", ""), event.value("failed", false) ? event.value("errorMessage", "?")
                                                                                   : std::string());
        }
        return out;
    }

    std::size_t rows() const {
        DbUtils::Statement statement;
        EXPECT_EQ(statement.prepare(database_, "SELECT COUNT(*) FROM timeline_events;"), SQLITE_OK);
        EXPECT_EQ(statement.step(), SQLITE_ROW);
        return static_cast<std::size_t>(sqlite3_column_int64(statement.get(), 0));
    }

    testsupport::ScopedTempDir folder_;
    sqlite3* database_ = nullptr;
    std::unique_ptr<TaskExecutor> executor_;
    RecordingNotifier notifier_;
    std::vector<RefPtr<Timeline>> timelines_;
};

// A flood of one-packet spurts from new sources while the disk stalls: no
// save waits with a descriptor, the backlog stays at its bound, and what
// gives way is counted in one line, leaves no file and no row, and is
// reported ended as failed at once; what waits is reported ended well once
// stored. Beside it, another group's talker and the host's own transmission
// are saved.
TEST_F(TimelineBacklogTest, AFloodOfSpurtsWaitsInABoundedBacklogWithoutDescriptors) {
    testsupport::RecordingLogger log;
    PendingEventSaves pending(32);
    Timeline& flooded = timeline("flooded", pending);
    Timeline& neighbour = timeline("neighbour", pending);
    StalledDisk disk(*executor_);
    const std::size_t descriptors = openDescriptors();

    std::size_t gaveWay = 0;
    for (int i = 0; i < 200; ++i) {
        gaveWay += spurt(flooded)->gaveWay() ? 1 : 0;
    }
    EXPECT_LE(openDescriptors(), descriptors + 2);
    EXPECT_EQ(pending.size(), 32u);
    // Each spurt let in waits as its row at the start, its file and its row.
    EXPECT_LE(executor_->queueDepth(), 3u * 32 + 1);
    EXPECT_EQ(gaveWay, 200u - 32);
    // Each counted once, though its start and its end both gave way.
    EXPECT_EQ(pending.gaveWay(), gaveWay);
    EXPECT_EQ(log.count(kGaveWayLine), 1u);
    EXPECT_TRUE(log.mentions("of group 'flooded' not stored: 32 saves wait already, as many as may - 1 not stored"));
    const auto failedEnds = [this] {
        std::size_t failed = 0;
        for (const RecordingNotifier::Report& report : notifier_.reportsOf("ended")) {
            const nlohmann::json event = nlohmann::json::parse(report.json);
            if (event.value("failed", false)) {
                EXPECT_EQ(event.value("errorMessage", ""), "the backlog of event saves was full");
                ++failed;
            }
        }
        return failed;
    };
    EXPECT_EQ(notifier_.reportsOf("ended").size(), gaveWay);
    EXPECT_EQ(failedEnds(), gaveWay);

    const RefPtr<TimelineEvent> talker = spurt(neighbour);
    const RefPtr<TimelineEvent> sent = spurt(flooded, false);
    EXPECT_FALSE(talker->gaveWay());
    EXPECT_FALSE(sent->gaveWay());

    disk.release();
    drain(*executor_);
    EXPECT_EQ(waveFiles("flooded"), 32u + 1);
    EXPECT_EQ(waveFiles("neighbour"), 1u);
    EXPECT_EQ(rows(), 32u + 2);
    EXPECT_EQ(storedRows(), 32u + 2);
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_EQ(notifier_.reportsOf("ended").size(), 200u + 2);
    EXPECT_EQ(failedEnds(), gaveWay);
}

// A spurt's start that finds the backlog full is not yet an event that gave
// way: once the backlog has room again, its end is stored and nothing is
// counted. One whose end gives way too is counted once.
TEST_F(TimelineBacklogTest, AnEventThatGaveWayIsCountedOnceAndOnlyAtItsEnd) {
    testsupport::RecordingLogger log;
    PendingEventSaves pending(PendingEventSaves::kMinShare);
    Timeline& flooded = timeline("flooded", pending);
    StalledDisk disk(*executor_);
    for (std::size_t i = 0; i < PendingEventSaves::kMinShare; ++i) {
        EXPECT_FALSE(spurt(flooded)->gaveWay());
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(spurt(flooded)->gaveWay());
    }
    EXPECT_EQ(pending.gaveWay(), 5u);

    TalkSpurtInfo info;
    info.direction = TimelineEvent::kDirectionReceived;
    info.sampleRate = 16000;
    info.channels = 2;
    info.saveAtStart = true;
    info.fromOutside = true;
    const RefPtr<TimelineEvent> late = flooded.beginTalkSpurt(info);
    EXPECT_TRUE(late->gaveWay());
    EXPECT_EQ(pending.gaveWay(), 5u);
    disk.release();
    drain(*executor_);
    late->writeAudio(wavetest::ramp(640).data(), 640);
    late->end();
    drain(*executor_);
    EXPECT_FALSE(late->gaveWay());
    EXPECT_EQ(pending.gaveWay(), 5u);
    EXPECT_EQ(waveFiles("flooded"), PendingEventSaves::kMinShare + 1);
    EXPECT_EQ(storedRows(), PendingEventSaves::kMinShare + 1);
    EXPECT_TRUE(log.mentions("not stored: 16 saves wait already, as many as may - 1 not stored so far"));
    // The lines of the other four were held back: once the backlog has
    // emptied, one line gives the total, and only once.
    EXPECT_EQ(log.count("5 events of outside talkers not stored so far (the backlog of event saves has emptied)"), 1u);
    pending.tellGaveWayTotal("the timelines are stopping");
    EXPECT_FALSE(log.mentions("the timelines are stopping"));
}

// A flood still going when the timelines stop: the stop's line gives the
// total the held-back lines did not, and the backlog emptying afterwards
// says nothing more.
TEST(TimelineBacklogTotalTest, AStopTellsTheTotalOfAFloodWhoseLinesWereHeldBack) {
    testsupport::RecordingLogger log;
    PendingEventSaves pending(1);
    const int holder = 0;
    std::vector<PendingEventSaves::Token> waiting;
    for (std::size_t i = 0; i < PendingEventSaves::kMinShare; ++i) {
        waiting.push_back(PendingEventSaves::admit(&pending, &holder, "waiting-" + std::to_string(i), "g"));
        ASSERT_TRUE(waiting.back().admitted());
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(PendingEventSaves::admit(&pending, &holder, "late-" + std::to_string(i), "g").admitted());
    }
    EXPECT_TRUE(log.mentions("- 1 not stored so far"));
    EXPECT_FALSE(log.mentions("- 3 not stored so far"));
    pending.tellGaveWayTotal("the timelines are stopping");
    EXPECT_EQ(log.count("3 events of outside talkers not stored so far (the timelines are stopping)"), 1u);
    waiting.clear();
    EXPECT_FALSE(log.mentions("emptied"));
}

// The host's own events do not wait behind a full backlog of outside saves:
// a note and a transmission that end while the disk stalls are stored and
// reported before any of the spurts that waited, which are all stored
// after them, each file before its row.
TEST_F(TimelineBacklogTest, TheHostsOwnEventsGoAheadOfAFullBacklogOfOutsideSaves) {
    PendingEventSaves pending(32);
    Timeline& flooded = timeline("flooded", pending);
    Timeline& own = timeline("own", pending);
    StalledDisk disk(*executor_);
    std::vector<std::string> waiting;
    for (int i = 0; i < 100; ++i) {
        const RefPtr<TimelineEvent> event = spurt(flooded);
        if (!event->gaveWay()) {
            waiting.push_back(event->id);
        }
    }
    ASSERT_EQ(waiting.size(), 32u);
    ASSERT_EQ(pending.size(), 32u);
    const std::string note = own.addApplicationEvent(R"({"note":1})", nullptr, 0)->id;
    const std::string sent = spurt(flooded, false)->id;
    const std::string noteOnFlooded = flooded.addApplicationEvent(R"({"note":2})", nullptr, 0)->id;

    disk.release();
    drain(*executor_);
    std::vector<std::string> stored;
    for (const auto& [id, failure] : ends()) {
        if (failure.empty()) {
            stored.push_back(id);
        }
    }
    ASSERT_EQ(stored.size(), 32u + 3);
    const std::vector<std::string> hostFirst(stored.begin(), stored.begin() + 3);
    EXPECT_EQ(hostFirst, (std::vector<std::string>{note, sent, noteOnFlooded}));
    EXPECT_EQ(std::vector<std::string>(stored.begin() + 3, stored.end()), waiting);
    EXPECT_EQ(waveFiles("flooded"), 32u + 1);
    EXPECT_EQ(storedRows(), 32u + 3);
    EXPECT_EQ(pending.size(), 0u);
}

// The audio of waiting saves is held within the recording budget. Once the
// budget is spent while saves' audio waits, a spurt from outside that ends
// gives way: reported failed at once, its audio freed, no file and, once the
// saves before it have run, not even the row of its start; the spurts that
// fitted are stored, and so is the host's own transmission. A spurt whose
// own audio takes the whole budget while no other audio waits is stored as
// before.
TEST_F(TimelineBacklogTest, WaitingAudioStaysWithinTheBudgetAndANewcomerGivesWayWhenItIsSpent) {
    constexpr std::size_t kSpurtBytes = 640 * 2;
    CountingQuota quota(3 * kSpurtBytes + kSpurtBytes / 2);
    PendingEventSaves pending;
    Timeline& busy = timeline("busy", pending, &quota);
    StalledDisk disk(*executor_);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(spurt(busy)->gaveWay());
    }
    EXPECT_EQ(pending.waitingAudioBytes(), 3 * kSpurtBytes);
    EXPECT_EQ(quota.inUse(), 3 * kSpurtBytes);

    // Each gets the half spurt left, which spends the budget.
    std::vector<std::string> newcomers;
    for (int i = 0; i < 2; ++i) {
        const RefPtr<TimelineEvent> event = spurt(busy);
        EXPECT_TRUE(event->gaveWay());
        newcomers.push_back(event->id);
        EXPECT_EQ(quota.inUse(), 3 * kSpurtBytes);
    }
    EXPECT_EQ(pending.gaveWay(), 2u);
    EXPECT_EQ(ends(), (std::vector<std::pair<std::string, std::string>>{
                          {newcomers[0], "the recording budget was spent"},
                          {newcomers[1], "the recording budget was spent"}}));
    const RefPtr<TimelineEvent> sent = spurt(busy, false);
    EXPECT_FALSE(sent->gaveWay());

    disk.release();
    drain(*executor_);
    std::map<std::string, std::string> failures;
    for (const auto& [id, failure] : ends()) {
        failures[id] = failure;
    }
    EXPECT_EQ(failures.size(), 3u + 2 + 1);
    for (const std::string& id : newcomers) {
        EXPECT_EQ(failures[id], "the recording budget was spent");
    }
    EXPECT_EQ(failures[sent->id], "");
    EXPECT_EQ(waveFiles("busy"), 3u + 1);
    EXPECT_EQ(rows(), 3u + 1);
    EXPECT_EQ(storedRows(), 3u + 1);
    EXPECT_EQ(pending.waitingAudioBytes(), 0u);

    CountingQuota small(kSpurtBytes / 2);
    PendingEventSaves alone;
    Timeline& single = timeline("single", alone, &small);
    const RefPtr<TimelineEvent> whole = spurt(single);
    drain(*executor_);
    EXPECT_FALSE(whole->gaveWay());
    EXPECT_EQ(waveFiles("single"), 1u);
    EXPECT_EQ(ends().back(), (std::pair<std::string, std::string>{whole->id, ""}));
}

// Ten seconds of a busy group (50 spurts a second) arrive while the disk
// does not keep up: the backlog the engine allows holds them all, and every
// one is stored once the disk catches up.
TEST_F(TimelineBacklogTest, TenSecondsOfABusyGroupsSpurtsAreAllStored) {
    testsupport::RecordingLogger log;
    PendingEventSaves pending;
    Timeline& busy = timeline("busy", pending);
    StalledDisk disk(*executor_);
    for (int i = 0; i < 500; ++i) {
        EXPECT_FALSE(spurt(busy)->gaveWay());
    }
    disk.release();
    drain(*executor_);
    EXPECT_EQ(waveFiles("busy"), 500u);
    EXPECT_EQ(storedRows(), 500u);
    EXPECT_EQ(notifier_.reportsOf("ended").size(), 500u);
    EXPECT_EQ(log.count(kGaveWayLine), 0u);
}

// An ended spurt waiting for its save keeps only its audio: the rest of its
// reservation goes back to the quota at once, so a talker who starts
// meanwhile still gets the whole of its reservation.
TEST_F(TimelineBacklogTest, ASpurtWaitingForItsSaveHoldsOnlyItsAudio) {
    constexpr std::size_t kReservation = 1000 * 16 * 2 * 2;  // 1 s, 16 kHz stereo, bytes
    CountingQuota quota(3 * kReservation);
    PendingEventSaves pending;
    Timeline& group = timeline("group", pending, &quota);
    StalledDisk disk(*executor_);
    for (int i = 0; i < 10; ++i) {
        spurt(group);
    }
    EXPECT_EQ(quota.inUse(), 10u * 640 * 2);

    TalkSpurtInfo info;
    info.direction = TimelineEvent::kDirectionReceived;
    info.sampleRate = 16000;
    info.channels = 2;
    info.maxAudioTimeMs = 1000;
    const RefPtr<TimelineEvent> talking = group.beginTalkSpurt(info);
    EXPECT_EQ(talking->audioBuffer()->allocatedCount(), kReservation / 2);

    disk.release();
    drain(*executor_);
    EXPECT_EQ(waveFiles("group"), 10u);
    talking->end();
    drain(*executor_);
}

// Lines each spurt of a flood can provoke go out once per kind, not once per
// spurt: a group folder that cannot be used, a recording without quota.
TEST_F(TimelineBacklogTest, LinesAFloodProvokesGoOutOncePerKind) {
    struct Case {
        const char* name;
        const char* line;
        bool folderIsALink;
        std::size_t quota;
    };
    const Case cases[] = {
        {"folder refused", "is a symbolic link: refused", true, SIZE_MAX},
        {"folder refused, no file", "no file written", true, SIZE_MAX},
        {"quota spent", "fixed-size buffer has no size - not saving recording", false, 0},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RecordingLogger log;
        const std::string group = std::string("g").append(std::to_string(round++));
        CountingQuota quota(c.quota);
        PendingEventSaves pending;
        Timeline& flooded = timeline(group, pending, &quota);
        if (c.folderIsALink) {
            fs::create_directories(folder_.file("elsewhere"));
            fs::create_directories(folder_.file("timelines"));
            fs::create_directory_symlink(folder_.file("elsewhere"), folder(group));
        }
        for (int i = 0; i < 50; ++i) {
            spurt(flooded);
        }
        drain(*executor_);
        EXPECT_EQ(log.count(c.line), 1u);
    }
}

// Spurts that keep coming while their saves are written: each batch takes
// many saves, and the tasks queued for the saves it took end without
// writing, so the executor's queue stays about as long as the saves that
// may wait (each admitted spurt's start, file and row), however long the
// flood lasts; the spurts let in are all stored.
TEST_F(TimelineBacklogTest, TheTasksQueuedForAFloodStayAsFewAsTheSavesWaiting) {
    testsupport::RecordingLogger log;
    PendingEventSaves pending(32);
    Timeline& flooded = timeline("flooded", pending);
    std::uint64_t deepest = 0;
    std::size_t admitted = 0;
    for (int i = 0; i < 3000; ++i) {
        admitted += spurt(flooded)->gaveWay() ? 0 : 1;
        deepest = std::max(deepest, executor_->queueDepth());
    }
    drain(*executor_);
    EXPECT_LE(deepest, 2u * 3 * 32);
    EXPECT_EQ(waveFiles("flooded"), admitted);
    EXPECT_EQ(storedRows(), admitted);
}

// Descriptors a batch holds, counted at each of its flushes: at each, one
// per file still open (its temporary file is there) and one per group
// folder of the batch, however many files the batch has in that folder.
struct BatchDescriptors {
    static inline std::size_t base = 0;
    static inline std::vector<std::string> folders;
    static inline std::atomic<std::size_t> mostOpenFiles{0};
    static inline std::atomic<std::size_t> mostBeyond{0};

    static inline std::mutex counting;

    // Called at each fsync, from every thread that flushes a file of the
    // batch: one at a time, so that no count sees another's listings open.
    static void count() {
        std::lock_guard<std::mutex> lock(counting);
        // The files before the descriptors: a file that another thread
        // closes and renames in between is counted as open, never missed.
        std::size_t files = 0;
        for (const std::string& folder : folders) {
            std::error_code error;
            for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
                files += entry->path().filename().string().rfind(platform::kTemporaryFilePrefix, 0) == 0 ? 1 : 0;
            }
        }
        const std::size_t open = openDescriptors();
        mostOpenFiles = std::max(mostOpenFiles.load(), files);
        const std::size_t allowed = base + files + folders.size();
        mostBeyond = std::max(mostBeyond.load(), open > allowed ? open - allowed : 0);
    }
};

TEST_F(TimelineBacklogTest, ABatchHoldsOneDescriptorPerFileAndOnePerFolder) {
    PendingEventSaves pending;
    Timeline& first = timeline("first", pending);
    Timeline& second = timeline("second", pending);
    StalledDisk disk(*executor_);
    // The host's own transmissions: one batch takes them all.
    for (int i = 0; i < 20; ++i) {
        spurt(first, false);
        spurt(second, false);
    }
    BatchDescriptors::base = openDescriptors();
    BatchDescriptors::folders = {folder("first"), folder("second")};
    gAtFsync = &BatchDescriptors::count;
    disk.release();
    drain(*executor_);
    gAtFsync = nullptr;
    EXPECT_EQ(waveFiles("first") + waveFiles("second"), 40u);
    EXPECT_GE(BatchDescriptors::mostOpenFiles.load(), 2u);
    EXPECT_EQ(BatchDescriptors::mostBeyond.load(), 0u);
}

}  // namespace
// The spurts a stop drops count in its total, and the backlog its drop
// empties says nothing of its own: the stop's line, after its drop, gives
// the total of the flood's held-back lines and of what it dropped.
TEST(TimelineBacklogTotalTest, WhatAStopDropsCountsInItsTotalAndItsDropWritesNoOtherLine) {
    testsupport::RecordingLogger log;
    PendingEventSaves pending(1);
    const int holder = 0;
    std::vector<PendingEventSaves::Token> waiting;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < PendingEventSaves::kMinShare; ++i) {
        ids.push_back("waiting-" + std::to_string(i));
        waiting.push_back(PendingEventSaves::admit(&pending, &holder, ids.back(), "g"));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(PendingEventSaves::admit(&pending, &holder, "late-" + std::to_string(i), "g").admitted());
    }
    pending.setStopping(true);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        // As a dropped save does: recorded, then its mark goes.
        pending.recordDropped({ids[i], "g", ids[i] + ".json", true});
        pending.recordDropped({ids[i], "g", ids[i] + ".json", true});
        waiting[i] = PendingEventSaves::Token();
    }
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_EQ(pending.droppedAmong(ids), ids.size());
    EXPECT_FALSE(log.mentions("emptied"));
    pending.tellGaveWayTotal("the timelines are stopping");
    EXPECT_EQ(log.count(std::to_string(3 + ids.size()) +
                        " events of outside talkers not stored so far (the timelines are stopping)"),
              1u);
    EXPECT_EQ(pending.takeDropped().size(), ids.size());
    EXPECT_TRUE(pending.takeDropped().empty());
}

// A batch holds as many files as the disk wrote in about its lane's time,
// as the lane's last batch took: a burst of the host's notes on a slow disk
// is reported in batches the disk writes in about a second, the first of
// them small, rather than 64 files flushed before the first report; the
// outside spurts' lane keeps to a quarter of that. Saves without a file
// cost a batch nothing but their place.
TEST(EventSaveQueueTest, ABatchHoldsWhatTheDiskWritesInItsLanesTime) {
    struct Case {
        const char* name;
        bool fromOutside;
        std::size_t files;  // of the lane's last batch; 0: none yet
        double ms;
        std::size_t expected;
    };
    const Case cases[] = {
        {"the host's first batch", false, 0, 0, EventSaveQueue::kFirstBatchFiles},
        {"the host's, 200 ms a file", false, 8, 1600, 5},
        {"the host's, 2 s a file", false, 2, 4000, 1},
        {"the host's, a fast disk", false, 8, 4, 48},
        {"the outside's first batch", true, 0, 0, EventSaveQueue::kFirstBatchFiles},
        {"the outside's, 200 ms a file", true, 8, 1600, 1},
        {"the outside's, 25 ms a file", true, 4, 100, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventSaveQueue queue;
        if (c.files > 0) {
            queue.recordBatch(c.fromOutside, c.files, c.ms);
        }
        for (int i = 0; i < 100; ++i) {
            // Every fourth writes no file.
            queue.push(c.fromOutside, nullptr, 1000, i % 4 != 3);
        }
        // The other lane is sized apart.
        queue.push(!c.fromOutside, nullptr, 1000, true);
        const std::vector<EventSaveQueue::Save> batch = queue.take(c.fromOutside);
        EXPECT_EQ(batch.size() - batch.size() / 4, c.expected) << batch.size();
        EXPECT_EQ(queue.take(!c.fromOutside).size(), 1u);
    }
}

}  // namespace timelinetest
