// Timeline events as groups make them: files judged by jq, python3's wave
// module, soxi and the openssl CLI, rows by the sqlite3 CLI.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/FileContents.h"
#include "support/FileModes.h"
#include "support/ScopedTempDir.h"
#include "support/TestPolicy.h"
#include "crypto/PrivateKeyReader.h"
#include "support/TestSigningKey.h"
#include "timeline/RiffUtils.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"
#include "timeline/TimelineTestSupport.h"
#include "timeline/WaveTestSupport.h"

namespace timelinetest {
namespace {

// The braces are part of the id. The tests append it as it stands to the storage folder's path and
// put it between single quotes in SQL, so a replacement must contain neither a slash nor a single
// quote.
constexpr const char* kGroupId = "{1b4e28ba-2fa1-11d2-883f-0016d3cca427}";
constexpr const char* kNodeId = "{00000000-0000-4000-8000-00000000abcd}";

// Holds one timeline at a time, on an executor, a database and a notifier that last the whole
// test. Each test calls makeTimeline() first, and calls drain() before it looks at files or rows,
// because saves run on the executor and not in the call that asks for them.
class TimelineEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        // A database on disk, unlike one in memory, can be opened by a second process, which is
        // how the sqlite3 CLI sees the rows written through database_.
        databaseFile_ = folder_.file("engine.sqlite");
        database_ = openDatabase(databaseFile_);
        executor_ = startSlowIo();
    }
    void TearDown() override {
        // The order matters: the timeline is released first, then the executor stops, and the
        // connection closes last because queued saves write through it.
        timeline_.reset();
        executor_->stop();
        sqlite3_close_v2(database_);
    }

    // A timeline as the manager configures one; signed unless told not to.
    void makeTimeline(bool signing = true, bool disabled = false) {
        // A second call in the same test replaces the fixture's timeline but keeps the folder,
        // database and notifier. Rows and reports of the earlier one therefore stay until the test
        // clears them.
        timeline_ = RefPtr<Timeline>(new Timeline(kGroupId, "Alpha Team"));
        TimelineSettings settings;
        // The executor, the database and the notifier are handed over as plain pointers to what
        // the fixture owns, so all three must outlive the timeline.
        settings.executor = executor_.get();
        settings.database = database_;
        settings.notifier = &notifier_;
        settings.thisNodeId = kNodeId;
        settings.storageDirectory = folder_.file("timelines/") + kGroupId;
        if (signing) {
            settings.signingKey = testsupport::testSigningKey();
        }
        settings.signingDisabled = disabled;
        timeline_->configure(std::move(settings));
    }

    std::string pathOf(const TimelineEvent& event) const { return event.uri.substr(std::string("file://").size()); }

    // Cuts the bytes of the "ondrixEvent" value out of a JSON event file and
    // the decoded signature, with python3's own JSON decoder.
    void cutSignedJson(const std::string& file, const std::string& covered, const std::string& signature) {
        // raw_decode returns where the value ends, so the slice t[k:end] keeps the text as
        // written. Parsing and dumping it again could change spacing or key order, and the
        // signature would no longer match. The offsets count characters, not bytes, hence the
        // encode() on the way out. raw_decode skips no leading blanks, so the value must follow
        // the colon directly.
        const std::string script =
            "import json,sys\n"
            "t=open(sys.argv[1],'rb').read().decode()\n"
            "k=t.index('\"ondrixEvent\":')+len('\"ondrixEvent\":')\n"
            "_,end=json.JSONDecoder().raw_decode(t,k)\n"
            "open(sys.argv[2],'wb').write(t[k:end].encode())\n"
            "open(sys.argv[3],'wb').write(bytes.fromhex(json.loads(t)['signature']['sig']))\n";
        // With python3 -c, sys.argv[0] is "-c", so the three paths arrive as argv[1] to argv[3].
        // Standard error is merged in so that a traceback shows up in the assertion's message.
        const auto result = runShell("python3 -c " + shellQuote(script) + " " + shellQuote(file) + " " +
                                     shellQuote(covered) + " " + shellQuote(signature) + " 2>&1");
        // A failed ASSERT leaves just this helper, and the calling test carries on. The verify()
        // that follows then fails as well.
        ASSERT_EQ(result.exitCode, 0) << result.output;
    }

    // Gives back what openssl prints, not its exit code: callers compare it with "Verified OK\n".
    // The public key file is written on each call, so no test has to prepare it.
    std::string verify(const std::string& data, const std::string& signature) {
        return runShell("openssl dgst -sha256 -verify " + shellQuote(writeTestPublicKey(folder_)) + " -signature " +
                        shellQuote(signature) + " " + shellQuote(data) + " 2>&1")
            .output;
    }

    // Declared first and so destroyed last, after the members that work with files inside it.
    testsupport::ScopedTempDir folder_;
    std::string databaseFile_;
    sqlite3* database_ = nullptr;
    std::unique_ptr<TaskExecutor> executor_;
    RecordingNotifier notifier_;
    RefPtr<Timeline> timeline_;
};

TEST_F(TimelineEventTest, AHostNoteBecomesASignedJsonFileAndItsRow) {
    makeTimeline();
    // The zero byte in the middle shows that the blob is taken by its length and not cut at a
    // terminator; 0xAB and 0xFF show that bytes above 127 survive. The four bytes come back below
    // as eight upper-case hex digits.
    const std::uint8_t bytes[] = {0x01, 0xAB, 0x00, 0xFF};
    RefPtr<TimelineEvent> event =
        timeline_->addApplicationEvent(R"({"note":"caf\u00e9 at 12:00","n":3})", bytes, sizeof(bytes));
    drain(*executor_);
    const std::string file = pathOf(*event);
    EXPECT_EQ(file, folder_.file("timelines/") + kGroupId + "/" + event->id + ".json");

    // jq reads the document the way any JSON reader would.
    EXPECT_EQ(jq(file, "keys"), R"(["ondrixEvent","signature"])");
    EXPECT_EQ(jq(file, ".ondrixEvent | [.type, .direction, .groupId, .groupName, .thisNodeId, .id] | @tsv"),
              std::string("3\t0\t") + kGroupId + "\tAlpha Team\t" + kNodeId + "\t" + event->id);
    EXPECT_EQ(jq(file, ".ondrixEvent.jsonAttachment"), R"({"n":3,"note":"café at 12:00"})");
    EXPECT_EQ(jq(file, ".ondrixEvent.blobAttachment"), "01AB00FF");
    // An ended event leaves the field out instead of writing false, and fromJson() reads its
    // absence as false.
    EXPECT_EQ(jq(file, ".ondrixEvent | has(\"inProgress\")"), "false");
    // Equality is allowed because a note starts and ends in one call, which can fall within a
    // single clock tick.
    EXPECT_EQ(jq(file, ".ondrixEvent.ended >= .ondrixEvent.started"), "true");
    // The jq helper's result lacks the newline that ends the PEM text, so it is added back before
    // the comparison.
    EXPECT_EQ(jq(file, ".signature.cert") + "\n", testsupport::testIdentity().certificatePem);
    // One line of compact text, no trailing newline.
    const std::string text = readFile(file);
    EXPECT_EQ(text.find('\n'), std::string::npos);

    // The signature covers the event object's bytes exactly as written.
    cutSignedJson(file, folder_.file("covered.bin"), folder_.file("sig.bin"));
    EXPECT_EQ(verify(folder_.file("covered.bin"), folder_.file("sig.bin")), "Verified OK\n");
    std::string tampered = readFile(folder_.file("covered.bin"));
    // The counter-check: the same length with one digit changed must fail, which shows that
    // verify() can tell the difference. If the note's text loses "12:00", find() returns npos and
    // replace() throws.
    tampered.replace(tampered.find("12:00"), 5, "13:00");
    testsupport::writeFile(folder_.file("tampered.bin"), tampered);
    EXPECT_NE(verify(folder_.file("tampered.bin"), folder_.file("sig.bin")), "Verified OK\n");

    // The row: the sqlite3 CLI compares the metadata with the file itself.
    EXPECT_EQ(sqliteCli(databaseFile_, "SELECT group_id, type, direction, this_node_id, in_progress, file_uri, "
                                       "node_id, alias, archived, metadata = CAST(readfile(" +
                                           shellQuote(file) + ") AS TEXT) FROM timeline_events;"),
              std::string(kGroupId) + "|3|0|" + kNodeId + "|0|" + event->uri + "|||0|1");

    // Reported once, ended, with the event object the file carries.
    const auto reports = notifier_.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "ended");
    EXPECT_EQ(reports[0].groupId, kGroupId);
    // The report carries the bare event object, byte for byte what the signature covers, without
    // the "ondrixEvent" wrapper or the signature.
    EXPECT_EQ(reports[0].json, readFile(folder_.file("covered.bin")));
    // The timeline lets go of an event once it has ended and is saved, even though this test still
    // holds a reference to it.
    EXPECT_EQ(timeline_->eventCount(), 0u);
}

// Recordings hold what people said: their folders and files are for the
// engine's user alone, whatever the umask.
TEST_F(TimelineEventTest, EventFilesAndTheirFoldersArePrivateWhateverTheUmask) {
    // Under 022 a plainly created file would come out as 0644 and a folder as 0755, readable by
    // others. The private modes must therefore come from the engine's own calls. The umask is set
    // before the timeline exists, so that it covers each folder made for it.
    const testsupport::ScopedUmask umask(022);
    makeTimeline();
    TalkSpurtInfo info;
    info.sampleRate = 8000;
    info.channels = 1;
    RefPtr<TimelineEvent> spurt = timeline_->beginTalkSpurt(info);
    spurt->writeAudio(wavetest::ramp(800).data(), 800);
    spurt->end();
    RefPtr<TimelineEvent> note = timeline_->addApplicationEvent(R"({"n":1})", nullptr, 0);
    drain(*executor_);
    ASSERT_TRUE(std::filesystem::exists(pathOf(*spurt)));
    ASSERT_TRUE(std::filesystem::exists(pathOf(*note)));
    EXPECT_EQ(testsupport::entriesNotPrivate(folder_.file("timelines")), std::vector<std::string>());
    EXPECT_EQ(testsupport::permissionBits(folder_.file("timelines")), 0700);
}

// No thread that feeds or ends events (the engine's, a group's) waits for a
// disk: with the executor held, a host note, a transmission's end (with audio
// or without, signed or not) and a received spurt's start all return at once
// and have written nothing; once the executor runs, every file and row is
// there, each event reported stored.
TEST_F(TimelineEventTest, NoFileIsWrittenByTheThreadThatAddsOrEndsAnEvent) {
    for (const bool signing : {true, false}) {
        SCOPED_TRACE(signing ? "signed" : "unsigned");
        makeTimeline(signing);
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool released = false;
        // The task keeps the executor busy until released is set, so every save queued meanwhile
        // has to wait. Its wait gives the mutex up, which lets the test take it. The limit keeps a
        // broken run from hanging for good.
        ASSERT_TRUE(executor_->submit("hold", [&] {
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait_for(lock, testsupport::kHangLimit, [&] { return released; });
        }));
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Waiting for holding proves that the executor is inside the task before the first
            // event is added.
            ASSERT_TRUE(changed.wait_for(lock, testsupport::kHangLimit, [&] { return holding; }));
        }
        std::vector<RefPtr<TimelineEvent>> events;
        events.push_back(timeline_->addApplicationEvent(R"({"n":1})", nullptr, 0));
        for (const bool audio : {true, false}) {
            TalkSpurtInfo info;
            info.direction = TimelineEvent::kDirectionSent;
            // Both kinds of file are covered: with audio the event becomes a wave file, without it
            // a JSON file. writeAudio() is called in either case.
            info.recordAudio = audio;
            info.sampleRate = 8000;
            info.channels = 1;
            RefPtr<TimelineEvent> sent = timeline_->beginTalkSpurt(info);
            sent->writeAudio(wavetest::ramp(800).data(), 800);
            sent->end();
            events.push_back(sent);
        }
        TalkSpurtInfo received;
        received.direction = TimelineEvent::kDirectionReceived;
        received.recordAudio = false;
        // This spurt is saved at its start and stays open through the checks. It must have a file
        // once the executor runs, but it is neither an ended row nor an end report.
        received.saveAtStart = true;
        received.fromOutside = true;
        events.push_back(timeline_->beginTalkSpurt(received));
        for (const RefPtr<TimelineEvent>& event : events) {
            EXPECT_FALSE(std::filesystem::exists(pathOf(*event))) << event->uri;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set under the mutex: otherwise the task could test the flag, miss the notification
            // and sleep on until its limit.
            released = true;
            changed.notify_all();
        }
        drain(*executor_);
        for (const RefPtr<TimelineEvent>& event : events) {
            EXPECT_TRUE(std::filesystem::exists(pathOf(*event))) << event->uri;
        }
        // Four events have files, but three rows count: the note and the two transmissions. The
        // received spurt's row is still in progress.
        EXPECT_EQ(sqliteCli(databaseFile_, "SELECT COUNT(*) FROM timeline_events WHERE group_id = '" +
                                               std::string(kGroupId) + "' AND in_progress = 0;"),
                  "3");
        const auto ended = notifier_.reportsOf("ended");
        ASSERT_EQ(ended.size(), 3u);
        for (const auto& report : ended) {
            EXPECT_EQ(report.json.find("\"failed\""), std::string::npos) << report.json;
        }
        // Both rounds share the group id, the database and the notifier. The open spurt is ended
        // and its save drained before the rows are deleted; a later save would leave a row that
        // the next round counts.
        events.back()->end();
        drain(*executor_);
        ASSERT_EQ(sqlite3_exec(database_, "DELETE FROM timeline_events;", nullptr, nullptr, nullptr), SQLITE_OK);
        notifier_.clear();
        timeline_.reset();
    }
}

TEST_F(TimelineEventTest, ATalkSpurtBecomesASignedWaveFileThatOutsideToolsRead) {
    makeTimeline();
    TalkSpurtInfo info;
    info.direction = TimelineEvent::kDirectionSent;
    info.sampleRate = 16000;
    info.channels = 2;
    info.alias = "alpha-1";
    info.nodeId = kNodeId;
    info.rxTxFlags = 5;
    info.txId = 77;
    RefPtr<TimelineEvent> event = timeline_->beginTalkSpurt(info);
    // Read without draining the executor: the start has to be reported by the time
    // beginTalkSpurt() returns.
    ASSERT_EQ(notifier_.reportsOf("started").size(), 1u);
    const nlohmann::json started = nlohmann::json::parse(notifier_.reportsOf("started")[0].json);
    EXPECT_EQ(started["inProgress"], true);
    EXPECT_EQ(started["alias"], "alpha-1");
    EXPECT_EQ(started["txId"], 77);

    // 16000 Hz times 2 channels is 32000 samples a second; a fiftieth of that is a 20 ms block of
    // 640, and 25 blocks make 16000 samples. The total is a multiple of 640, so the loop's last
    // block ends exactly at the end of the vector.
    const std::vector<std::int16_t> samples = wavetest::ramp(16000 * 2 / 50 * 25);  // half a second, 20 ms blocks
    for (std::size_t at = 0; at < samples.size(); at += 640) {
        event->writeAudio(samples.data() + at, 640);
    }
    event->end();
    drain(*executor_);
    const std::string file = pathOf(*event);
    ASSERT_EQ(file.substr(file.size() - 4), ".wav");

    // python3's wave module and soxi read the audio; the frames are ours.
    wavetest::writeSamples(folder_.file("samples.raw"), samples);
    const std::string sha = runShell("sha256sum " + shellQuote(folder_.file("samples.raw"))).output.substr(0, 64);
    // The third number counts frames: 16000 samples over 2 channels are 8000. soxi -s counts the
    // same way, while the event's own "samples" field below counts both channels and says 16000.
    EXPECT_EQ(wavetest::runReference("wave " + shellQuote(file)), "16000 2 8000 " + sha + "\n");
    EXPECT_EQ(runShell("for o in -r -c -s; do soxi $o " + shellQuote(file) + "; done 2>&1").output, "16000\n2\n8000\n");

    // The openssl CLI verifies the signature over the covered bytes.
    wavetest::runReference("covered " + shellQuote(file) + " " + shellQuote(folder_.file("covered.bin")) + " " +
                           shellQuote(folder_.file("sig.bin")));
    EXPECT_EQ(verify(folder_.file("covered.bin"), folder_.file("sig.bin")), "Verified OK\n");

    // The "json" chunk is the wrapped event, and the row carries it.
    std::string json;
    ASSERT_TRUE(RiffUtils::readWaveFile(file, nullptr, nullptr, nullptr, nullptr, &json, nullptr, false, nullptr,
                                        nullptr));
    const nlohmann::json chunk = nlohmann::json::parse(json);
    EXPECT_EQ(chunk["ondrixEvent"]["audio"]["samples"], samples.size());
    EXPECT_DOUBLE_EQ(chunk["ondrixEvent"]["audio"]["ms"].get<double>(), 500.0);
    EXPECT_FALSE(chunk["ondrixEvent"].contains("inProgress"));
    EXPECT_EQ(sqliteCli(databaseFile_, "SELECT type, direction, alias, node_id, rxtx_flags, tx_id, in_progress FROM "
                                       "timeline_events;"),
              std::string("1|2|alpha-1|") + kNodeId + "|5|77|0");
    const std::string rowMetadata = sqliteCli(databaseFile_, "SELECT metadata FROM timeline_events;");
    EXPECT_EQ(rowMetadata, json);
    EXPECT_EQ(notifier_.reportsOf("ended").size(), 1u);
}

TEST_F(TimelineEventTest, WithoutSigningMaterialFilesCarryOnlyTheEvent) {
    struct Case {
        const char* name;
        bool signing;
        bool disabled;
    };
    // Two separate ways to end up unsigned: no key was given, or one was given and signingDisabled
    // overrides it.
    const Case cases[] = {{"no certificate or key", false, false}, {"signing disabled", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeTimeline(c.signing, c.disabled);
        RefPtr<TimelineEvent> note = timeline_->addApplicationEvent(R"({"a":1})", nullptr, 0);
        TalkSpurtInfo info;
        info.sampleRate = 8000;
        info.channels = 1;
        RefPtr<TimelineEvent> spurt = timeline_->beginTalkSpurt(info);
        spurt->writeAudio(wavetest::ramp(160).data(), 160);
        spurt->end();
        drain(*executor_);
        EXPECT_EQ(jq(pathOf(*note), "keys"), R"(["ondrixEvent"])");
        // Preset so that absence can be seen: a file without these chunks leaves both strings
        // untouched, whereas an empty chunk would not read as "none".
        std::string certificate = "none";
        std::string signature = "none";
        ASSERT_TRUE(RiffUtils::readWaveFile(pathOf(*spurt), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            false, &certificate, &signature));
        EXPECT_EQ(certificate, "none");
        EXPECT_EQ(signature, "none");
    }
}

// A timeline signs with the key it was given, read once: saving notes and
// talk spurts reads no key again (each saved event read it, and decoded it,
// before), and every file carries the signature.
TEST_F(TimelineEventTest, SavesSignWithoutReadingTheKeyAgain) {
    makeTimeline();
    // Taken after makeTimeline(), so decoding done while the key is loaded does not count. The 40
    // saves below must leave the number where it is.
    const std::uint64_t decodes = Crypto::privateKeyDecodeCount();
    std::vector<RefPtr<TimelineEvent>> notes;
    std::vector<RefPtr<TimelineEvent>> spurts;
    for (int i = 0; i < 20; ++i) {
        notes.push_back(timeline_->addApplicationEvent(R"({"a":1})", nullptr, 0));
        TalkSpurtInfo info;
        info.sampleRate = 8000;
        info.channels = 1;
        spurts.push_back(timeline_->beginTalkSpurt(info));
        spurts.back()->writeAudio(wavetest::ramp(160).data(), 160);
        spurts.back()->end();
    }
    drain(*executor_);
    EXPECT_EQ(Crypto::privateKeyDecodeCount(), decodes);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        nlohmann::json note = nlohmann::json::parse(testsupport::readFile(pathOf(*notes[i])), nullptr, false);
        EXPECT_EQ(note["signature"]["cert"], testsupport::testIdentity().certificatePem);
        std::string certificate;
        std::string signature;
        ASSERT_TRUE(RiffUtils::readWaveFile(pathOf(*spurts[i]), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            false, &certificate, &signature));
        EXPECT_EQ(certificate, testsupport::testIdentity().certificatePem);
        EXPECT_FALSE(signature.empty());
    }
}

TEST_F(TimelineEventTest, SavedEventsReadBackWithEveryPresentField) {
    makeTimeline();
    TalkSpurtInfo info;
    info.direction = TimelineEvent::kDirectionReceived;
    info.recordAudio = false;
    info.alias = "bravo";
    info.nodeId = kNodeId;
    // Values chosen to expose narrowing: 0x8001 is 32769, too large for a signed 16-bit field, and
    // the txId of 4000000000 exceeds the signed 32-bit maximum of 2147483647.
    info.rxTxFlags = 0x8001;
    info.rxTxPriority = 3;
    info.rxTxSubchannelTag = 9;
    info.txId = 4000000000u;
    RefPtr<TimelineEvent> event = timeline_->beginTalkSpurt(info);
    event->end();
    drain(*executor_);

    TimelineEvent read;
    ASSERT_TRUE(read.fromJson(readFile(pathOf(*event))));
    EXPECT_EQ(read.id, event->id);
    EXPECT_EQ(read.type, 1u);
    EXPECT_EQ(read.started, event->started);
    EXPECT_EQ(read.ended, event->ended);
    EXPECT_FALSE(read.inProgress);  // absent reads as false
    EXPECT_EQ(read.uri, event->uri);
    EXPECT_EQ(read.direction.value, 1);
    EXPECT_EQ(read.alias.value, "bravo");
    EXPECT_EQ(read.nodeId.value, kNodeId);
    EXPECT_EQ(read.groupName.value, "Alpha Team");
    EXPECT_EQ(read.thisNodeId.value, kNodeId);
    EXPECT_EQ(read.rxTxFlags.value, 0x8001);
    EXPECT_EQ(read.rxTxPriority.value, 3);
    EXPECT_EQ(read.rxTxSubchannelTag.value, 9);
    EXPECT_EQ(read.txId.value, 4000000000u);
    EXPECT_TRUE(read.txId.present);
    EXPECT_EQ(read.toJsonValue(), event->toJsonValue());

    struct Case {
        const char* text;
        bool accepted;
    };
    // The first case is the least that is accepted: the wrapper with a string id, a numeric type
    // and a start that is not negative. Each later one breaks a single condition, such as a
    // missing or mistyped field, no wrapper, an array in place of the object, or an unclosed
    // brace.
    const Case cases[] = {
        {R"({"ondrixEvent":{"id":"x","type":1,"started":5}})", true},
        {R"({"ondrixEvent":{"type":1,"started":5}})", false},
        {R"({"ondrixEvent":{"id":"x","started":5}})", false},
        {R"({"ondrixEvent":{"id":"x","type":1}})", false},
        {R"({"ondrixEvent":{"id":7,"type":1,"started":5}})", false},
        {R"({"ondrixEvent":{"id":"x","type":"1","started":5}})", false},
        {R"({"ondrixEvent":{"id":"x","type":1,"started":-5}})", false},
        {R"({"id":"x","type":1,"started":5})", false},
        {R"({"ondrixEvent":[1,2]})", false},
        {R"({"ondrixEvent":{"id":"x","type":1,"started":5})", false},
        {"", false},
    };
    for (const Case& c : cases) {
        TimelineEvent scratch;
        EXPECT_EQ(scratch.fromJson(c.text), c.accepted) << c.text;
    }
}

TEST_F(TimelineEventTest, EndingAndSavingHappenOnceUntilTheEventChanges) {
    makeTimeline(false);
    // An audio event ended without audio still gets its file, with no samples.
    TalkSpurtInfo info;
    info.sampleRate = 8000;
    info.channels = 1;
    RefPtr<TimelineEvent> silent = timeline_->beginTalkSpurt(info);
    silent->end();
    const std::uint64_t firstEnd = silent->ended;
    // The second end() must change nothing. The single report proves it even if both calls fall in
    // the same clock tick and would give equal times.
    silent->end();
    drain(*executor_);
    EXPECT_EQ(silent->ended, firstEnd);
    EXPECT_EQ(notifier_.reportsOf("ended").size(), 1u);
    // Starts at 99 so that the zero expected below can only have been written by readWaveFile().
    std::uint64_t sampleCount = 99;
    ASSERT_TRUE(RiffUtils::readWaveFile(pathOf(*silent), nullptr, nullptr, nullptr, &sampleCount, nullptr, nullptr,
                                        false, nullptr, nullptr));
    EXPECT_EQ(sampleCount, 0u);

    // Saving a timeline with events in progress: the audio event has no
    // file yet but a row marked in progress; the JSON event gets its file.
    RefPtr<TimelineEvent> recording = timeline_->beginTalkSpurt(info);
    recording->writeAudio(wavetest::ramp(160).data(), 160);
    info.recordAudio = false;
    RefPtr<TimelineEvent> plain = timeline_->beginTalkSpurt(info);
    // The result comes back while the writes are still queued, so the files and rows are looked at
    // after drain().
    EXPECT_TRUE(timeline_->saveAllEvents());
    drain(*executor_);
    EXPECT_FALSE(std::filesystem::exists(pathOf(*recording)));
    EXPECT_EQ(jq(pathOf(*plain), ".ondrixEvent.inProgress"), "true");
    EXPECT_EQ(sqliteCli(databaseFile_, "SELECT in_progress FROM timeline_events WHERE event_id = '" + recording->id +
                                           "';"),
              "1");

    // Nothing changed since: nothing is written again.
    std::remove(pathOf(*plain).c_str());
    EXPECT_TRUE(timeline_->saveAllEvents());
    drain(*executor_);
    EXPECT_FALSE(std::filesystem::exists(pathOf(*plain)));
    // Audio for one event makes the next saveAllEvents() write the other one too: what has changed
    // is tracked for the timeline as a whole, not for each event.
    recording->writeAudio(wavetest::ramp(160).data(), 160);  // a change of any event
    EXPECT_TRUE(timeline_->saveAllEvents());
    drain(*executor_);
    EXPECT_TRUE(std::filesystem::exists(pathOf(*plain)));
    recording->end();
    plain->end();
}

}  // namespace
}  // namespace timelinetest
