// Engine construction, initialisation, policy completion, start and stop.
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "certstore/CertStore.h"
#include "discovery/DiscoveryManager.h"
#include "engine/EngineDatabase.h"
#include "engine/EngineFixture.h"
#include "foundation/BufferPool.h"
#include "foundation/PoolStats.h"
#include "foundation/TaskExecutor.h"
#include "foundation/ThreadsafeObjectPool.h"
#include "foundation/Uuid.h"
#include "group/ArgumentLog.h"
#include "group/PacketAllocator.h"
#include "group/RtpPayloadManager.h"
#include "support/FileContents.h"
#include "support/FileModes.h"
#include "support/TestPaths.h"

namespace {

using enginedbtest::queryCli;
using enginetest::EngineFixture;
using enginetest::testPolicy;
using enginetest::threadCount;
using enginetest::waitFor;
using nlohmann::json;

// The cases share the fixture's state: createEngine() reports whether the policy was accepted and
// leaves engine_ set even when it returns false, so a refused engine can still be questioned.
// Cases that need several engines call destroyEngine() between them.
class EngineLifecycleTest : public EngineFixture {};

TEST_F(EngineLifecycleTest, RunsItsThreadsWhileStartedAndLeavesNoneAfterCleanup) {
    // Counted before the engine exists because other timerManager threads may already run in this
    // process. The checks below therefore compare with this number, so with 1 before the start
    // they want 2 while started and 1 after the stop. The other thread names are compared with
    // fixed counts.
    const std::size_t timerThreadsBefore = threadCount("timerManager");
    startEngine();
    EXPECT_TRUE(waitFor([] { return threadCount("engineMainQ") == 1 && threadCount("slowIo") == 1; }));
    EXPECT_TRUE(waitFor([&] { return threadCount("timerManager") == timerThreadsBefore + 1; }));
    EXPECT_TRUE(waitFor([] { return threadCount("processMonitor") == 1; }));
    EXPECT_TRUE(engine_->mainExecutor()->isAccepting());

    engine_->stop();
    EXPECT_FALSE(engine_->isStarted());
    // A stop makes both executors refuse tasks but keeps the objects, so they can still be asked
    // here and start() can put them back to work. It is performCleanup() that makes mainExecutor()
    // return null.
    EXPECT_FALSE(engine_->mainExecutor()->isAccepting());
    EXPECT_FALSE(engine_->slowIoExecutor()->isAccepting());
    EXPECT_TRUE(waitFor([&] { return threadCount("timerManager") == timerThreadsBefore; }));
    EXPECT_TRUE(waitFor([] { return threadCount("processMonitor") == 0; }));
    EXPECT_EQ(stopNotifications_.load(), 1);

    // Start again, then shut down from the started state.
    ASSERT_TRUE(engine_->start());
    EXPECT_TRUE(engine_->mainExecutor()->isAccepting());
    EXPECT_TRUE(waitFor([&] { return threadCount("timerManager") == timerThreadsBefore + 1; }));
    destroyEngine();
    // The engineMainQ and slowIo threads are expected to be gone only now. After the plain stop()
    // above, the test checks just the timer and process monitor threads. The stop count of 2 below
    // shows that destroying a started engine goes through the stop sequence as well.
    EXPECT_TRUE(waitFor([] { return threadCount("engineMainQ") == 0; }));
    EXPECT_TRUE(waitFor([] { return threadCount("slowIo") == 0; }));
    EXPECT_EQ(stopNotifications_.load(), 2);
}

// Stopping has to be idempotent: the second stop() and the cleanup each find the engine already
// stopped, so the notifier and the closing log line both stay at one. After the cleanup the
// accessors return null, so callers must not use the executor or the payload manager past that
// point.
TEST_F(EngineLifecycleTest, StopRunsOnceAndCleanupDoesNotStopAgain) {
    startEngine();
    engine_->stop();
    engine_->stop();
    engine_->performCleanup();
    EXPECT_EQ(stopNotifications_.load(), 1);
    EXPECT_EQ(countLines("engine stopped @ _internal_stop"), 1u);
    EXPECT_EQ(engine_->mainExecutor(), nullptr);
    EXPECT_EQ(engine_->rtpPayloadManager(), nullptr);
    engine_.reset();
}

TEST_F(EngineLifecycleTest, StopNotifierRunsOnTheEngineThreadAfterTheStopSequence) {
    startEngine({{"audio", {{"enabled", true}}}, {"database", {{"type", 2}}}});
    std::string threadName;
    bool watchdogGone = false;
    std::string markerAtNotification;
    const std::string databaseFile = engine_->databasePath();
    // The notifier writes these plain locals from another thread, and the test reads them as soon
    // as stop() returns. That works only because stop() does not return before the notifier has
    // finished. They must also outlive the call, since they are captured by reference.
    engine_->setStopNotifier([&] {
        // Linux limits a thread name to 15 characters and the closing null, and pthread_getname_np
        // fails on a buffer shorter than those 16 bytes.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        threadName = name;
        watchdogGone = waitFor([] { return threadCount("engineMainQ-WD") == 0; });
        // The query has no WHERE clause, so the expected "1" demands that the table holds a single
        // row as well as that the clean shutdown mark was already written when the notifier ran.
        markerAtNotification = queryCli(databaseFile, "SELECT key_value FROM engine_kv_pairs;");
    });
    engine_->stop();
    EXPECT_EQ(threadName, "engineMainQ");
    EXPECT_TRUE(watchdogGone);
    EXPECT_EQ(markerAtNotification, "1");

    // The stop sequence in order: audio devices, then the end line.
    std::vector<std::string> order;
    for (const auto& line : log_.lines()) {
        for (const char* step : {"_internal_stop", "audioSystemShutdown starting", "audioSystemShutdown done",
                                 "engine stopped @ _internal_stop"}) {
            // The whole message is compared, not a part of it. "engine stopped @ _internal_stop"
            // contains "_internal_stop", so a substring match would record the last line under two
            // steps and spoil the expected order.
            if (line.message == step) {
                order.push_back(step);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"_internal_stop", "audioSystemShutdown starting",
                                               "audioSystemShutdown done", "engine stopped @ _internal_stop"}));
}

TEST_F(EngineLifecycleTest, StartIsRefusedUntilAPolicyIsAccepted) {
    struct Case {
        const char* name;
        std::string policy;
        const char* line;
    };
    const Case cases[] = {
        {"unparsable", "{\"dataDirectory\": ", "setPolicy failed to deserialize!"},
        {"empty", "", "setPolicy failed to deserialize!"},
        {"no identity certificate",
         testPolicy(folder_.path(), {{"security", {{"certificate", {{"certificate", ""}, {"key", ""}}}}}}),
         "no default identity certificate and/or key provided"},
    };
    // Each refused policy must leave a fatal line, an uninitialised engine and a start() that
    // returns false. The third policy is well-formed JSON and fails only for its empty certificate
    // and key, so parsing alone is not enough for acceptance.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(createEngine(c.policy));
        EXPECT_TRUE(log_.has(ILogger::kFatal, "Engine", c.line));
        EXPECT_FALSE(engine_->isInitialized());
        EXPECT_FALSE(engine_->start());
        EXPECT_FALSE(engine_->isStarted());
        EXPECT_TRUE(log_.mentions("start refused"));
        destroyEngine();
        // An engine that never started has nothing to stop, so even its destruction must not call
        // the notifier.
        EXPECT_EQ(stopNotifications_.load(), 0);
    }

    // A later accepted policy makes the same engine startable.
    EXPECT_FALSE(createEngine(""));
    EXPECT_TRUE(engine_->setPolicy(testPolicy(folder_.path()).c_str()));
    EXPECT_TRUE(engine_->start());
}

TEST_F(EngineLifecycleTest, PoolsAreSizedByThePolicy) {
    startEngine({{"internals",
                  {{"tuning",
                    {{"maxPooledRtpMb", 2},
                     {"maxPooledRtpObjects", 50},
                     {"maxActiveRtpObjects", 3},
                     {"maxActiveBlobObjects", 7},
                     {"maxPooledBufferMb", 1},
                     {"maxActiveBufferObjects", 5}}}}}});

    const auto& tuning = engine_->policy().internals.tuning;
    // The policy above asks for 50 pooled objects, yet the completed policy holds 0 and the pools
    // report maxPooled 0. Pooling is bounded by bytes instead: maxPooledRtpMb 2 becomes 2 *
    // 1048576 = 2097152 bytes. The blob size is not set above and takes the default of 4 MB.
    EXPECT_EQ(tuning.maxPooledRtpObjects, 0u);
    EXPECT_EQ(tuning.maxPooledBlobMb, 4u);

    // The two buffer settings apply to two pools at once: both the input audio and the inbound
    // packet pool must show 1 MB and 5 active objects. The struct refers to the engine's own
    // pools, so the engine has to stay alive while the table is in use.
    struct Expected {
        const char* name;
        const IPoolBase& pool;
        std::uint64_t maxPooledBytes;
        std::uint64_t maxActive;
    };
    const Expected expected[] = {
        {"rtp", engine_->packetAllocator().rtpPool(), 2 * 1048576ull, 3},
        {"blob", engine_->packetAllocator().blobPool(), 4 * 1048576ull, 7},
        {"input audio", engine_->inputAudioBufferPool(), 1048576ull, 5},
        {"inbound packets", engine_->inboundPacketBufferPool(), 1048576ull, 5},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        PoolStats stats;
        e.pool.getStats(stats);
        EXPECT_EQ(stats.maxPooledBytes, e.maxPooledBytes);
        EXPECT_EQ(stats.maxPooled, 0u);
        EXPECT_EQ(stats.maxActive, e.maxActive);
    }

    // The active limit holds for packets handed out through the allocator.
    IPooledPacket* packets[4] = {};
    // The loop variable is a reference to the pointer, so each result lands in the array. With
    // maxActiveRtpObjects at 3, indexes 0 to 2 get packets and the fourth request returns null
    // instead of waiting or growing the pool.
    for (IPooledPacket*& packet : packets) {
        packet = engine_->allocate(IPooledPacket::kRtp);
    }
    EXPECT_NE(packets[2], nullptr);
    EXPECT_EQ(packets[3], nullptr);
    // The packets go back before the fixture takes the engine down, since they belong to its
    // pools. The null check is needed for the refused fourth entry.
    for (IPooledPacket* packet : packets) {
        if (packet != nullptr) {
            packet->release();
        }
    }
}

TEST_F(EngineLifecycleTest, PoolsTakeTheirDefaultsWithoutTuning) {
    startEngine();
    // The casts give the braced list a single element type, which a range-based for loop over such
    // a list requires.
    for (const IPoolBase* pool : {static_cast<const IPoolBase*>(&engine_->packetAllocator().rtpPool()),
                                  static_cast<const IPoolBase*>(&engine_->packetAllocator().blobPool()),
                                  static_cast<const IPoolBase*>(&engine_->inputAudioBufferPool()),
                                  static_cast<const IPoolBase*>(&engine_->inboundPacketBufferPool())}) {
        PoolStats stats;
        pool->getStats(stats);
        EXPECT_EQ(stats.maxPooledBytes, 4 * 1048576ull);
        EXPECT_EQ(stats.maxPooled, 0u);
        EXPECT_EQ(stats.maxActive, 4096u);
    }
}

TEST_F(EngineLifecycleTest, PolicyIsCompletedWithLimitsAndPaths) {
    // The values here are chosen to fall outside what the engine accepts, so that each is
    // replaced: an internal rate of 44100 becomes 16000, 0 channels become 2 and a jitter minimum
    // of 5 becomes 20. The patch leaves vpTransactionTimeoutMs out, and it ends up at 10000.
    ASSERT_TRUE(createEngine(
        testPolicy(folder_.path() + "/${node_id}",
                   {{"audio", {{"internalRate", 44100}, {"internalChannels", 0}}},
                    {"networking", {{"rtpProfile", {{"latePacketTimestampRangeMs", 20}, {"jitterMinMs", 5}}}}},
                    {"database", {{"type", 2}, {"fixedFileName", "engine.db"}}}})));
    const auto& policy = engine_->policy();
    EXPECT_EQ(policy.audio.internalRate, 16000);
    EXPECT_EQ(policy.audio.internalChannels, 2);
    EXPECT_EQ(policy.networking.rtpProfile.latePacketTimestampRangeMs, 20);
    EXPECT_EQ(policy.networking.rtpProfile.jitterMinMs, 20);
    EXPECT_TRUE(log_.has(ILogger::kError, "Engine",
                         "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20"));
    EXPECT_TRUE(log_.has(ILogger::kError, "Engine", "rtpJitterMinMs cannot be less than 20"));
    EXPECT_EQ(policy.internals.vpTransactionTimeoutMs, 10000);

    // The ${node_id} placeholder is expanded with the engine's own node id before the folder is
    // made, so the expected path can be built only after createEngine() has returned.
    // fixedFileName then replaces the default name ondrix-engine.sqlite inside that folder.
    const std::string dataRoot = folder_.path() + "/" + engine_->nodeId();
    EXPECT_EQ(policy.dataDirectory, dataRoot);
    EXPECT_EQ(access(dataRoot.c_str(), F_OK), 0);
    EXPECT_EQ(engine_->databasePath(), dataRoot + "/engine.db");
    // The built-in codec map reaches the payload manager.
    ASSERT_NE(engine_->rtpPayloadManager(), nullptr);
    EXPECT_FALSE(engine_->rtpPayloadManager()->definitions().empty());
    EXPECT_FALSE(policy.rtpMap.empty());
}

// Sets an environment variable (unset for null) for the scope, then puts
// the previous value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        const char* previous = std::getenv(name);
        // Remembered apart from the text because a variable set to an empty string differs from an
        // unset one, and the destructor has to restore whichever it was.
        had_ = previous != nullptr;
        // The text is copied because the pointer from getenv() may stop being valid once setenv()
        // or unsetenv() changes the same variable.
        previous_ = had_ ? previous : "";
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (had_) {
            setenv(name_, previous_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly after other code has changed it
    // again.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name has to outlive the object. The callers here pass
    // string literals.
    const char* name_;
    bool had_ = false;
    std::string previous_;
};

// A policy that names no data folder puts the engine's files in the user's
// own data folder ($XDG_DATA_HOME, else ~/.local/share), never in a folder
// that every user of the machine shares.
TEST_F(EngineLifecycleTest, WithoutADataDirectoryTheEngineKeepsItsFilesInTheUsersDataFolder) {
    const struct {
        const char* name;
        std::string dataHome;  // empty: unset
        std::string home;
        std::string expected;
    } cases[] = {
        {"XDG_DATA_HOME", folder_.file("xdg"), folder_.file("home"), folder_.file("xdg/ondrix/engine")},
        {"home", "", folder_.file("home"), folder_.file("home/.local/share/ondrix/engine")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty dataHome is turned into null, which unsets the variable. HOME is set in both
        // cases, so the first one also shows that XDG_DATA_HOME wins when both are present.
        ScopedEnvironment dataHome("XDG_DATA_HOME", c.dataHome.empty() ? nullptr : c.dataHome.c_str());
        ScopedEnvironment home("HOME", c.home.c_str());
        ASSERT_TRUE(createEngine(testPolicy("", {{"dataDirectory", nullptr}, {"timelines", {{"enabled", true}}}})));
        EXPECT_EQ(engine_->policy().dataDirectory, c.expected);
        // The test makes none of these folders itself, so the mode checked is the one the engine
        // gave the folder: access for its owner alone. The timeline root, which the policy enables
        // without naming, must default to a folder below it.
        EXPECT_EQ(testsupport::permissionBits(c.expected), 0700);
        EXPECT_EQ(engine_->policy().timelines.storageRoot, c.expected + "/timelines");
        EXPECT_TRUE(log_.mentions("using '" + c.expected + "' as the engine root data directory"));
        destroyEngine();
    }
}

// The engine keeps only in a folder of its own user that not everyone may
// write: anyone else could read, replace or plant its database and
// recordings. A folder shared with the user's group is fine.
TEST_F(EngineLifecycleTest, ADataFolderOfAnotherUserOrOpenToEveryUserIsRefused) {
    const bool root = geteuid() == 0;
    // What decides between the modes is the write bit for others, octal 02. It is set in 0777,
    // 01777 and 0702 but not in 0770, so the sticky bit does not help and a folder closed to its
    // group is still refused. Ownership is judged separately, so another user's 0700 folder fails
    // too.
    const struct {
        const char* name;
        unsigned mode;
        bool otherOwner;
        std::string line;  // empty: accepted
    } cases[] = {
        {"private", 0700, false, ""},
        {"shared with the group", 0770, false, ""},
        {"open to everyone", 0777, false, "may be written by every user (mode 0777): refused"},
        {"open to everyone, sticky like /tmp", 01777, false, "may be written by every user (mode 1777): refused"},
        {"writable by others only", 0702, false, "may be written by every user (mode 0702): refused"},
        {"another user's", 0700, true, "belongs to another user (uid 65534): refused"},
        {"another user's, open to the group", 0770, true, "belongs to another user (uid 65534): refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the cases that need a chown are passed over, so the mode checks still run for an
        // ordinary user.
        if (c.otherOwner && !root) {
            std::printf("[  SKIPPED ] '%s': changing a folder's owner needs root\n", c.name);
            continue;
        }
        // c is a reference into the array, so the pointer difference is the index and the folders
        // are named data-0 to data-6. Iterating by value would break this.
        const std::string folder = folder_.file(std::string("data-") + std::to_string(&c - cases));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        // mkdir() filters its mode through the umask: with 022, a requested 0777 would come out as
        // 0755 and the case would test nothing. chmod() sets the exact bits.
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        }
        const bool accepted = createEngine(testPolicy(folder));
        if (c.line.empty()) {
            EXPECT_TRUE(accepted);
            EXPECT_EQ(engine_->policy().dataDirectory, folder);
        } else {
            EXPECT_FALSE(accepted);
            EXPECT_TRUE(log_.has(ILogger::kFatal, "Engine", "data directory '" + folder + "' " + c.line));
            EXPECT_FALSE(engine_->isInitialized());
        }
        destroyEngine();
    }
}

// A data folder or timeline root that cannot be used fails initialisation
// with a line naming it and why, and no folder under the shared temporary
// folder takes its place: a file in its place, a timeline root open to
// every user, or one of another user's that no group of this user may
// write. (Folders reached through links, or shared through a group, are
// used: EngineTimelinesTest.)
TEST_F(EngineLifecycleTest, ADataFolderOrTimelineRootThatCannotBeUsedFailsInitialisation) {
    const std::string shared = folder_.file("shared-tmp");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // Points the temporary folder at an empty folder of the test's own, so that a fallback to it
    // would leave something behind for the check at the end to find.
    const ScopedEnvironment temporary("TMPDIR", shared.c_str());
    const std::string elsewhere = folder_.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    const std::string file = folder_.file("a-file");
    testsupport::writeFile(file, "x");
    // A data folder shared with the group, as a host may choose.
    const std::string data = folder_.file("data");
    ASSERT_EQ(mkdir(data.c_str(), 0770), 0);
    ASSERT_EQ(chmod(data.c_str(), 0770), 0);
    const std::string open = folder_.file("open-root");
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    // Another user's timeline roots, one shared with a group of this user's
    // but open to every user, one shared only with the other user's group.
    const bool root = geteuid() == 0;
    const std::string sharedOpen = folder_.file("shared-open");
    const std::string theirs = folder_.file("theirs");
    // The first folder takes this user's own group and is open to everyone; the second takes a
    // foreign group and is closed to others. Without root the owner stays this user, and only the
    // modes are applied.
    for (const auto& [folder, group, mode] :
         {std::tuple{sharedOpen, getegid(), 02777u}, std::tuple{theirs, static_cast<gid_t>(65534), 02770u}}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        if (root) {
            ASSERT_EQ(chown(folder.c_str(), 65534, group), 0);
        }
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
    }

    const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json timelinesOn = {{"timelines", {{"enabled", true}}}};
    // The expected text names the path as the policy gave it or as the engine derived it, followed
    // by the reason. An empty `plant` means nothing is planted, and plantLink is then not looked
    // at.
    const struct {
        const char* name;
        std::string dataDirectory;
        nlohmann::json patch;
        // Made before the engine starts: a planted file or link at `plant`.
        std::string plant;
        bool plantLink;
        std::string line;
    } cases[] = {
        {"a file as the data folder", file, none, "", false, "data directory '" + file + "' is not a folder: refused"},
        {"a data folder that cannot be made", file + "/engine", none, "", false,
         "data directory '" + file + "/engine' cannot be made (Not a directory): refused"},
        {"a planted timelines file", data, timelinesOn, data + "/timelines", false,
         "timeline root '" + data + "/timelines' is not a folder: refused"},
        {"a planted timelines link to a folder open to every user", data, timelinesOn, data + "/timelines", true,
         "timeline root '" + data + "/timelines' may be written by every user (mode 0777): refused"},
        {"a timeline root open to everyone",
         data,
         {{"timelines", {{"enabled", true}, {"storageRoot", open}}}},
         "",
         false,
         "timeline root '" + open + "' may be written by every user (mode 0777): refused"},
        {"another user's timeline root shared with this user's group but open to every user",
         data,
         {{"timelines", {{"enabled", true}, {"storageRoot", sharedOpen}}}},
         "",
         false,
         "timeline root '" + sharedOpen + "' may be written by every user (mode 2777): refused"},
        {"another user's timeline root shared with another group",
         data,
         {{"timelines", {{"enabled", true}, {"storageRoot", theirs}}}},
         "",
         false,
         "timeline root '" + theirs +
             "' belongs to another user (uid 65534) and no group of this user may write it "
             "(group 65534, mode 2770): refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are picked by their expected line, not by the folder they use. The one with
        // shared-open names no uid and so runs for an ordinary user too: mode 2777 lets every user
        // write, which is enough for the refusal whoever owns the folder.
        if (!root && c.line.find("uid 65534") != std::string::npos) {
            std::printf("[  SKIPPED ] '%s': changing a folder's owner needs root\n", c.name);
            continue;
        }
        if (!c.plant.empty()) {
            if (c.plantLink) {
                // The link points at the 0777 folder, while the expected line gives the link's
                // path with mode 0777. The engine must therefore judge the folder behind the link.
                ASSERT_EQ(symlink(open.c_str(), c.plant.c_str()), 0);
            } else {
                testsupport::writeFile(c.plant, "planted");
            }
        }
        EXPECT_FALSE(createEngine(testPolicy(c.dataDirectory, c.patch)));
        EXPECT_TRUE(log_.has(ILogger::kFatal, "Engine", c.line));
        EXPECT_FALSE(engine_->isInitialized());
        destroyEngine();
        if (!c.plant.empty()) {
            // Two cases plant something at the same path and later ones reuse the same data
            // folder, so a leftover would make symlink() fail or change the next result. unlink()
            // removes the link itself and leaves its target alone.
            ASSERT_EQ(unlink(c.plant.c_str()), 0);
        }
    }
    EXPECT_TRUE(testsupport::folderEntries(shared).empty());
    EXPECT_TRUE(testsupport::folderEntries(elsewhere).empty());
}

// A data folder whose owner passes (root's, or shared through a group) but
// that this user cannot write fails initialisation with a line naming the
// folder the engine is to write in: the timeline root it would make there,
// or the data folder that keeps the database file. One the engine writes
// nothing in (timelines off, the database in memory) is used, and so are
// root's folder used by root, one shared through the user's group and
// another account's timeline root shared through a group. Judged as user
// 65534 in a child process.
TEST_F(EngineLifecycleTest, ADataFolderThisUserCannotWriteIsRefusedNamingIt) {
    if (geteuid() != 0) {
        std::printf("[  SKIPPED ] acting as another user needs root\n");
        return;
    }
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 65534;
    // To reach a file, a user needs the search bit on every folder above it. 0711 lets the other
    // user pass through the test folder without being able to list it.
    ASSERT_EQ(chmod(folder_.path().c_str(), 0711), 0);
    // Walks up through the parents: from /tmp/x/y it looks at /tmp/x, then at /tmp, and ends when
    // the last slash is the leading one. If any of them is closed to others, every case would fail
    // for that reason instead of the one being tested, so the test gives up.
    for (std::string above = folder_.path(); above.rfind('/') > 0;) {
        above.resize(above.rfind('/'));
        struct stat st {};
        if (stat(above.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            std::printf("[  SKIPPED ] another user cannot pass through '%s'\n", above.c_str());
            return;
        }
    }
    // Uses EXPECT_ rather than ASSERT_ because a failing ASSERT_ returns without a value, which
    // does not compile in a lambda that returns the path. chmod() comes last so that the mode is
    // exact whatever the umask.
    const auto folder = [&](const std::string& name, uid_t owner, gid_t group, unsigned mode) {
        const std::string path = folder_.file(name);
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(chown(path.c_str(), owner, group), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    };
    // Mode 0755 lets user 65534 enter and read the folder but not write in it, so the ownership
    // and open-to-all rules pass and only the missing write permission can stop the engine.
    const std::string systems = folder("system", 0, 0, 0755);
    const std::string link = folder_.file("link-to-system");
    ASSERT_EQ(symlink(systems.c_str(), link.c_str()), 0);
    const std::string groups = folder("group", 0, kGroup, 02770);
    const std::string own = folder("own", kUser, kGroup, 0700);
    // The owner, 65533, is neither root nor the acting user, who can write here only through group
    // 65534 and mode 02770.
    const std::string archive = folder("archive", 65533, kGroup, 02770);
    const nlohmann::json timelinesOn = {{"timelines", {{"enabled", true}}}};
    const nlohmann::json databaseFile = {{"database", {{"type", 2}}}};
    // The two refusals come from different places: with timelines on, making the timeline root
    // fails; with a database file, the data folder itself cannot be written. In the linked case
    // the line names the folder the link leads to, not the link.
    const struct {
        const char* name;
        std::string data;
        bool asUser;
        nlohmann::json patch;
        std::string line;  // empty: used
    } cases[] = {
        {"root's folder with the timelines in it, by another user", systems, true, timelinesOn,
         "timeline root '" + systems + "/timelines' cannot be made (Permission denied): refused"},
        {"root's folder keeping the database file, through a link, by another user", link, true, databaseFile,
         "data directory '" + systems +
             "' cannot be written by this user (Permission denied), and the database file is kept there: refused"},
        {"root's folder where nothing is written, by another user", systems, true, nlohmann::json::object(), ""},
        {"root's folder, by root",
         systems,
         false,
         {{"timelines", {{"enabled", true}}}, {"database", {{"type", 2}}}},
         ""},
        {"root's folder shared through the user's group", groups, true, timelinesOn, ""},
        {"another account's timeline root shared through a group",
         own,
         true,
         {{"timelines", {{"enabled", true}, {"storageRoot", archive}}}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made here: the test identity's files are root's.
        const std::string policy = testPolicy(c.data, c.patch);
        int answer[2];
        ASSERT_EQ(pipe(answer), 0);
        // The change of user and the engine it starts stay in the child, so the test process keeps
        // root's rights for the next case and for removing the folders.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(answer[0]);
            std::string report = "could not become user 65534";
            // The order matters: once the effective user is no longer root, the process may not
            // change its groups. Clearing the supplementary groups keeps root's own groups from
            // granting access. If any step fails, the initial text is sent and the comparison in
            // the parent fails.
            if (!c.asUser || (setgroups(0, nullptr) == 0 && setegid(kGroup) == 0 && seteuid(kUser) == 0)) {
                report = createEngine(policy) ? "used" : "";
                // Fatal lines are appended after "used" as well, so an engine that accepts the
                // policy but logs a fatal line does not match the expected "used".
                for (const auto& line : log_.lines()) {
                    if (line.level == ILogger::kFatal) {
                        report += line.message + "\n";
                    }
                }
            }
            const ssize_t written = write(answer[1], report.data(), report.size());
            // _exit() skips destructors and exit handlers, so the child neither tears down the
            // fixture it shares with the parent nor goes on to run further tests. Expectations
            // recorded in the child would be lost, hence the pipe. The exit code tells whether the
            // whole report was written.
            _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
        }
        // The parent's copy of the write end has to be closed first, or read() would never see the
        // end of the data and the loop below would hang.
        close(answer[1]);
        std::string report;
        char buffer[512];
        // Reads to the end before waitpid(). Waiting first could block both sides if the report
        // filled the pipe.
        for (ssize_t n; (n = read(answer[0], buffer, sizeof(buffer))) > 0;) {
            report.append(buffer, static_cast<std::size_t>(n));
        }
        close(answer[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(report, c.line.empty() ? "used" : c.line + "\n");
    }
}

TEST_F(EngineLifecycleTest, PolicyArgumentIsLoggedWithSecretsRedacted) {
    // What the library set-up hands over from ONDRIX_LOG_ARGS_CLASSES.
    ArgumentLog::setEnabledClasses("[group][EnginePolicy]");
    const bool created = createEngine(testPolicy(folder_.path()));
    // The class list is process-wide, so it is cleared before the assertion: a failing ASSERT_
    // returns at once and would leave argument logging on for later tests.
    ArgumentLog::setEnabledClasses("");
    ASSERT_TRUE(created);
    bool logged = false;
    for (const auto& line : log_.lines()) {
        if (line.tag == "LogArg") {
            logged = true;
            EXPECT_NE(line.message.find("func[bool __cdecl Engine::setPolicy(const char *)], cls[EnginePolicy]"),
                      std::string::npos);
            // The record as compact JSON, its secrets starred.
            EXPECT_NE(line.message.find(R"("key":"***")"), std::string::npos);
        }
        // Checked on every line of the log, not just the LogArg ones, so that key text leaking
        // through another message also fails the test.
        EXPECT_EQ(line.message.find("PRIVATE KEY"), std::string::npos) << line.message;
    }
    EXPECT_TRUE(logged);
}

TEST_F(EngineLifecycleTest, IdentityKeepsAValidNodeId) {
    ASSERT_TRUE(createEngine(testPolicy(folder_.path())));
    const std::string generated = engine_->nodeId();
    std::uint8_t bytes[16];
    ASSERT_TRUE(Utils::uuidFromString(generated.c_str(), bytes));
    // A UUID has 36 characters with its hyphens, and the surrounding braces make 38.
    EXPECT_EQ(generated.size(), 38u);

    engine_->setIdentity(R"({"nodeId":"not-a-guid","displayName":"x"})");
    EXPECT_EQ(engine_->nodeId(), generated);
    EXPECT_TRUE(log_.has(ILogger::kError, "Engine",
                         "invalid user identity nodeId - not a GUID - resetting to '" + generated + "'"));

    // Text that does not parse still resets the rest of the identity: displayName is empty
    // although the call before carried "x". Only the node id survives, as it does when the id
    // given is not a GUID.
    engine_->setIdentity("{ not json");
    EXPECT_EQ(engine_->nodeId(), generated);
    EXPECT_TRUE(engine_->identity().displayName.empty());
    EXPECT_TRUE(log_.has(ILogger::kError, "Engine", "invalid user identity json configuration"));

    const std::string chosen = "{0a1b2c3d-0000-4000-8000-00000000abcd}";
    engine_->setIdentity((R"({"nodeId":")" + chosen + R"("})").c_str());
    EXPECT_EQ(engine_->nodeId(), chosen);
    EXPECT_EQ(engine_->initializeArgument(), "third text");
}

TEST_F(EngineLifecycleTest, MissionIdDefaultsToTheNullId) {
    ASSERT_TRUE(createEngine(testPolicy(folder_.path())));
    engine_->setMissionId(nullptr);
    EXPECT_EQ(engine_->missionId(), "{00000000-0000-0000-0000-000000000000}");
    // Unlike the node id, the mission id is not required to be a GUID. Plain text is kept as
    // given, and null becomes the all-zero id.
    engine_->setMissionId("mission-7");
    EXPECT_EQ(engine_->missionId(), "mission-7");
}

TEST_F(EngineLifecycleTest, IdentityCertificateComesFromTheCertificateStore) {
    CertStore store;
    const std::string storeFile = folder_.file("store.ocs");
    ASSERT_TRUE(store.create(storeFile.c_str(), "0a1b"));
    const auto& identity = enginetest::testIdentity();
    ASSERT_TRUE(store.setCertificatePem("engine-id", identity.certificatePem.c_str(), identity.keyPem.c_str(),
                                        "-enginedefault"));
    ASSERT_TRUE(store.setCertificatePem("root", identity.certificatePem.c_str(), "", "-ca"));

    const std::string policy =
        testPolicy(folder_.path(), {{"security", {{"certificate", {{"certificate", ""}, {"key", ""}}}}}});
    // The engine is put together by hand here because the store has to be attached before
    // setPolicy(), which looks for the identity. The same empty certificate and key are refused
    // when no store supplies one.
    engine_ = std::make_unique<Engine>();
    ASSERT_TRUE(engine_->performInitialization());
    engine_->setCertStore(&store);
    ASSERT_TRUE(engine_->setPolicy(policy.c_str()));
    const auto& security = engine_->policy().security;
    // The completed policy refers to the store entries by id and does not hold their PEM text. The
    // tag decides the role: "-enginedefault" fills both certificate and key, while "-ca" adds the
    // entry to the CA list.
    EXPECT_EQ(security.certificate.certificate, "@certstore://engine-id");
    EXPECT_EQ(security.certificate.key, "@certstore://engine-id");
    EXPECT_EQ(security.caCertificates, std::vector<std::string>{"@certstore://root"});
    EXPECT_TRUE(log_.has(ILogger::kInfo, "Engine", "using certstore identity with tag '-enginedefault' : 'engine-id'"));
    // Destroyed explicitly because the engine was given a pointer to `store`, a local that goes
    // away at the end of this body, before the fixture's own teardown.
    destroyEngine();
}

TEST_F(EngineLifecycleTest, WatchdogsRunOnlyWhenThePolicyEnablesThem) {
    startEngine();
    EXPECT_TRUE(log_.has(ILogger::kError, "Engine", "watchdog has been disabled by policy"));
    EXPECT_EQ(threadCount("engineMainQ-WD"), 0u);
    destroyEngine();

    startEngine({{"internals",
                  {{"watchdog",
                    {{"enabled", true}, {"intervalMs", 7000}, {"hangDetectionMs", 3000}, {"abortOnHang", false}}}}}});
    EXPECT_TRUE(waitFor([] { return threadCount("engineMainQ-WD") == 1 && threadCount("slowIo-WD") == 1; }));
    // The main executor applies the policy's values, "slowIo" its own
    // periods and the policy's choice of abort.
    const TaskExecutor::WatchdogSettings main = engine_->mainExecutor()->watchdogSettings();
    EXPECT_EQ(main.intervalMs, 7000);
    EXPECT_EQ(main.hangDetectionMs, 3000);
    EXPECT_FALSE(main.abortOnHang);
    const TaskExecutor::WatchdogSettings slowIo = engine_->slowIoExecutor()->watchdogSettings();
    EXPECT_EQ(slowIo.intervalMs, 180000);
    EXPECT_EQ(slowIo.hangDetectionMs, 60000);
    EXPECT_FALSE(slowIo.abortOnHang);
    engine_->stop();
    EXPECT_TRUE(waitFor([] { return threadCount("engineMainQ-WD") == 0; }));
    EXPECT_TRUE(waitFor([] { return threadCount("slowIo-WD") == 0; }));
}

TEST_F(EngineLifecycleTest, DiscoveryIsConfiguredWhenThePolicyEnablesAProtocol) {
    // A radio protocol without its certificate: configured, refused, idle.
    startEngine({{"discovery", {{"trellisware", {{"enabled", true}}}}},
                 {"audio", {{"enabled", true}, {"hardwareEnabled", true}}}});
    EXPECT_TRUE(log_.has(ILogger::kError, "DiscoveryManager", "no X.509 certificate provided for trellisware"));
    ASSERT_NE(engine_->discoveryManager(), nullptr);
    // A protocol without its certificate does not fail the start: the manager exists but stays
    // idle.
    EXPECT_FALSE(engine_->discoveryManager()->isStarted());
    destroyEngine();

    startEngine();
    EXPECT_TRUE(log_.has(ILogger::kInfo, "Engine", "timeline recording has been disabled"));
    EXPECT_TRUE(log_.has(ILogger::kInfo, "Engine", "discovery has been disabled"));
}

TEST_F(EngineLifecycleTest, DatabaseIsOpenWhileStartedAndMarkedCleanAtEachStop) {
    startEngine({{"database", {{"type", 2}}}});
    const std::string file = engine_->databasePath();
    EXPECT_EQ(file, engine_->policy().dataDirectory + "/ondrix-engine.sqlite");
    // Read from outside, retried while the engine's first VACUUM holds the
    // file locked.
    const auto marker = [&file] {
        enginedbtest::CliResult result;
        // Retries until sqlite exits with 0 and then returns that output. If it never does, the
        // last failed output is returned and the caller's comparison fails.
        waitFor([&] {
            result =
                enginedbtest::sqliteCli(file, "SELECT key_value FROM engine_kv_pairs WHERE key_name = 'shutdown_ok';");
            return result.exitCode == 0;
        });
        return result.output;
    };
    EXPECT_EQ(marker(), "0");
    engine_->stop();
    EXPECT_EQ(marker(), "1");
    ASSERT_TRUE(engine_->start());
    // Each start sets the mark back to 0 and each stop writes 1, so a start that finds 0 follows a
    // run that ended without a stop. The restart here found 1, which is why the warning about an
    // unexpected shutdown must be absent.
    EXPECT_EQ(marker(), "0");
    destroyEngine();
    EXPECT_EQ(marker(), "1");
    EXPECT_FALSE(log_.mentions("detected previously unexpected shutdown"));
}

TEST_F(EngineLifecycleTest, ExternalCodecModulesLoadAtStartAndUnloadAtStop) {
    const std::string missing = folder_.file("missing-module.so");
    // Loading goes in list order and ends at the first failure. The third entry names a file that
    // is known to load, so its absence can only come from the failed second one.
    const json modules = json::array({
        {{"name", "ctTestCodec"}, {"file", testpaths::kTestCodecModule}, {"configuration", {{"mode", "plain"}}}},
        {{"name", "ctMissing"}, {"file", missing}},
        {{"name", "ctNeverTried"}, {"file", testpaths::kTestCodecModule}},
    });
    startEngine({{"externalCodecs", modules}});

    const auto moduleCodecs = [this] {
        std::vector<std::string> names;
        for (const auto& [id, definition] : engine_->rtpPayloadManager()->definitions()) {
            // Only codecs that came from an external module carry a module pointer, so this filter
            // leaves out the built-in ones.
            if (definition.module != nullptr) {
                names.push_back(definition.name);
            }
        }
        return names;
    };
    EXPECT_EQ(moduleCodecs(), std::vector<std::string>{"ctTestCodec"});
    EXPECT_EQ(countLines(std::string("loaded module '") + testpaths::kTestCodecModule + "'"), 1u);
    EXPECT_TRUE(log_.has(ILogger::kFatal, "Engine", "cannot load module '" + missing + "'"));
    // A module that cannot be loaded is logged as fatal but does not keep the engine from
    // starting, and the codecs loaded before it stay in use.
    EXPECT_TRUE(engine_->isStarted());

    engine_->stop();
    EXPECT_TRUE(moduleCodecs().empty());

    ASSERT_TRUE(engine_->start());
    EXPECT_EQ(moduleCodecs(), std::vector<std::string>{"ctTestCodec"});
    // One load per start makes two. If the third entry had been tried, its identical file would
    // already have brought the count to 2 after the first start.
    EXPECT_EQ(countLines(std::string("loaded module '") + testpaths::kTestCodecModule + "'"), 2u);
}

}  // namespace
