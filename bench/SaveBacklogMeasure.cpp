// What talk spurts from outside cost while their saves wait for a disk that
// does not keep up, and how long the host's own notes take meanwhile. The
// timeline parts are put together as the engine does: the default policy
// (its "maxMemMb" is the recording budget), signed events, the database in
// memory, one "slowIo" executor, and one thread (the engine's) that ends the
// spurts and adds the notes. The disk is made slow by this program's own
// fsync, which every event file's write calls and which waits FSYNC_MS before
// the system's does its work:
//   save_backlog_measure [GROUPS [SPURT_MS [SPURTS_PER_S [FSYNC_MS [SECONDS [MAX_MEM_MB [NOTE_MS]]]]]]]
// (default 64 groups, spurts of 2000 ms of 16 kHz stereo audio ended at 64 a
// second in all, each group's in turn, 20 ms, 30 s, the policy's own budget,
// 200 ms). A note is added to the first group every NOTE_MS ms (0: none)
// when no spurt is due: the note's file is written on that thread, which a
// slow disk holds up. Every second one JSON
// line: spurts ended so far, events whose saves wait and the audio they
// hold (MB), the budget in use (MB), resident memory and its growth since
// the start (MB), spurts that gave way (the count of the engine's line) and
// those reported ended as failed or stored, notes ended and the longest time
// of the second from a note's add to its end report (a note still waiting
// counts with its wait so far). Then the same as a summary of the peaks
// ("peak": true); the saves still waiting are then run at the disk's own
// pace.
#include <dlfcn.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolder.h"
#include "BenchIdentity.h"
#include "BenchTimelineTable.h"
#include "config/EnginePolicy.h"
#include "foundation/TaskExecutor.h"
#include "timeline/DbUtils.h"
#include "timeline/IGroupTimelineEventNotifier.h"
#include "timeline/Timeline.h"
#include "timeline/TimelineEvent.h"
#include "timeline/TimelineManager.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> gFsyncDelayMs{0};

constexpr std::int32_t kRate = 16000;
constexpr std::int32_t kChannels = 2;
constexpr std::size_t kBlockSamples = kRate * kChannels / 50;  // 20 ms

double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

double residentMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    return 0;
}

// What the timelines report: spurts ended as failed or stored, and how long
// each note took from its add to its end report. A host's notes end in the
// order they were added.
class Heard : public IGroupTimelineEventNotifier {
public:
    void onGroupTimelineEventStarted(const char*, const char*, const char*) override {}
    void onGroupTimelineEventUpdated(const char*, const char*, const char*) override {}
    void onGroupTimelineGroomed(const char*, const char*, const char*) override {}
    void onGroupTimelineEventEnded(const char*, const char* json, const char*) override {
        const std::string text = json != nullptr ? json : "";
        const bool note = text.find("\"type\":3") != std::string::npos;
        const bool failedEnd = text.find("\"failed\":true") != std::string::npos;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!note) {
            ++(failedEnd ? failed_ : stored_);
        } else if (!notes_.empty()) {
            longestNote_ = std::max(longestNote_, Clock::now() - notes_.front());
            notes_.pop_front();
            ++notesEnded_;
        }
    }

    // Before the note is added: its end may come first.
    void noteAdding() {
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(Clock::now());
    }

    struct Second {
        std::uint64_t failed = 0;
        std::uint64_t stored = 0;
        std::uint64_t notesEnded = 0;
        double noteMaxMs = 0;
    };
    // The counts, and the longest note wait since the last call, the oldest
    // waiting note's so far included.
    Second take() {
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::duration longest = longestNote_;
        if (!notes_.empty()) {
            longest = std::max(longest, Clock::now() - notes_.front());
        }
        longestNote_ = {};
        return {failed_, stored_, notesEnded_, std::chrono::duration<double, std::milli>(longest).count()};
    }

private:
    std::mutex mutex_;
    std::uint64_t failed_ = 0;
    std::uint64_t stored_ = 0;
    std::uint64_t notesEnded_ = 0;
    std::deque<Clock::time_point> notes_;
    Clock::duration longestNote_{};
};

}  // namespace

// Every event file's write ends with fsync (platform/AtomicFile): here it
// first waits as a slow disk would.
extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "fsync"));
    if (const int delay = gFsyncDelayMs.load(std::memory_order_relaxed); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    return real != nullptr ? real(fd) : 0;
}

int main(int argc, char** argv) {
    const int groups = std::max(argc > 1 ? std::atoi(argv[1]) : 64, 1);
    const int spurtMs = std::max(argc > 2 ? std::atoi(argv[2]) : 2000, 20);
    const double perSecond = std::max(argc > 3 ? std::atof(argv[3]) : 64.0, 0.1);
    const int fsyncMs = argc > 4 ? std::atoi(argv[4]) : 20;
    const int seconds = std::max(argc > 5 ? std::atoi(argv[5]) : 30, 1);
    const int maxMemMb = argc > 6 ? std::atoi(argv[6]) : 0;
    const int noteMs = argc > 7 ? std::atoi(argv[7]) : 200;

    sqlite3* database = nullptr;
    if (DbUtils::openMemoryDatabase(&database) != SQLITE_OK ||
        sqlite3_exec(database, bench::kCreateTimelineTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "the database could not be made\n");
        return 1;
    }
    TaskExecutor slowIo;
    slowIo.setName("slowIo");
    slowIo.start();
    Heard heard;
    ConfigurationObjects::EnginePolicyTimelines policy;
    policy.storageRoot = bench::folder("save-backlog");
    policy.security.certificate = bench::identity(false).certificate;
    policy.security.key = bench::identity(false).privateKey;
    if (maxMemMb > 0) {
        policy.maxMemMb = maxMemMb;
        policy.maxAudioEventMemMb = maxMemMb;
    }
    TimelineManager manager;
    manager.setExecutor(&slowIo);
    manager.setNodeId("{00000000-0000-4000-8000-00000000abcd}");
    manager.setNotifier(&heard);
    if (!manager.configure(&policy, database, false) || !manager.start()) {
        std::fprintf(stderr, "the timeline manager did not start\n");
        return 1;
    }
    std::vector<RefPtr<Timeline>> timelines;
    for (int g = 0; g < groups; ++g) {
        const std::string id = "g" + std::to_string(g);
        timelines.push_back(manager.getOrCreateTimeline(id, id));
    }
    std::vector<std::int16_t> block(kBlockSamples);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::int16_t>((i * 7919) & 0x3FFF);
    }
    TalkSpurtInfo info;
    info.direction = TimelineEvent::kDirectionReceived;
    info.eventByteLimit = static_cast<std::uint64_t>(policy.maxAudioEventMemMb) * 1000000;
    info.sampleRate = kRate;
    info.channels = kChannels;
    info.saveAtStart = true;
    info.fromOutside = true;

    gFsyncDelayMs.store(fsyncMs);
    const double startMb = residentMb();
    const Clock::time_point begin = Clock::now();
    const auto spurtEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond));
    Clock::time_point nextSpurt = begin;
    const auto noteEvery = std::chrono::milliseconds(std::max(noteMs, 1));
    Clock::time_point nextNote = noteMs > 0 ? begin + noteEvery : Clock::time_point::max();
    Clock::time_point nextLine = begin + std::chrono::seconds(1);
    std::uint64_t ended = 0;
    std::uint64_t notes = 0;
    double peakAudio = 0, peakBudget = 0, peakGrowth = 0, peakNote = 0;
    std::size_t peakWaiting = 0;
    const PendingEventSaves& pending = manager.pendingSaves();
    while (Clock::now() < begin + std::chrono::seconds(seconds)) {
        const Clock::time_point now = Clock::now();
        if (now >= nextNote && now < nextSpurt) {
            nextNote += noteEvery;
            heard.noteAdding();
            timelines.front()->addApplicationEvent(R"({"note":"measure"})", nullptr, 0);
            ++notes;
        } else if (now >= nextSpurt) {
            nextSpurt += spurtEvery;
            Timeline& timeline = *timelines[ended % timelines.size()];
            const RefPtr<TimelineEvent> spurt = timeline.beginTalkSpurt(info);
            for (int ms = 0; ms < spurtMs; ms += 20) {
                spurt->writeAudio(block.data(), block.size());
            }
            spurt->end();
            ++ended;
        } else {
            std::this_thread::sleep_until(std::min({nextNote, nextSpurt, nextLine}));
        }
        if (Clock::now() >= nextLine) {
            nextLine += std::chrono::seconds(1);
            const Heard::Second second = heard.take();
            const std::size_t waiting = pending.size();
            const double audio = megabytes(pending.waitingAudioBytes());
            const double budget = megabytes(manager.memoryInUse());
            const double growth = residentMb() - startMb;
            peakWaiting = std::max(peakWaiting, waiting);
            peakAudio = std::max(peakAudio, audio);
            peakBudget = std::max(peakBudget, budget);
            peakGrowth = std::max(peakGrowth, growth);
            peakNote = std::max(peakNote, second.noteMaxMs);
            std::printf(
                "{\"t\":%.0f,\"ended\":%llu,\"waiting\":%zu,\"waitingAudioMB\":%.1f,\"budgetMB\":%.1f,"
                "\"rssMB\":%.1f,\"rssGrowthMB\":%.1f,\"gaveWay\":%llu,\"failed\":%llu,\"stored\":%llu,"
                "\"notes\":%llu,\"notesEnded\":%llu,\"noteMaxMs\":%.1f}\n",
                std::chrono::duration<double>(Clock::now() - begin).count(), static_cast<unsigned long long>(ended),
                waiting, audio, budget, residentMb(), growth, static_cast<unsigned long long>(pending.gaveWay()),
                static_cast<unsigned long long>(second.failed), static_cast<unsigned long long>(second.stored),
                static_cast<unsigned long long>(notes), static_cast<unsigned long long>(second.notesEnded),
                second.noteMaxMs);
            std::fflush(stdout);
        }
    }
    std::printf(
        "{\"peak\":true,\"groups\":%d,\"spurtMs\":%d,\"spurtsPerSecond\":%.1f,\"fsyncMs\":%d,\"budgetLimitMB\":%.1f,"
        "\"waiting\":%zu,\"waitingAudioMB\":%.1f,\"budgetMB\":%.1f,\"rssGrowthMB\":%.1f,\"gaveWay\":%llu,"
        "\"noteMaxMs\":%.1f}\n",
        groups, spurtMs, perSecond, fsyncMs, static_cast<double>(policy.maxMemMb), peakWaiting, peakAudio, peakBudget,
        peakGrowth, static_cast<unsigned long long>(pending.gaveWay()), peakNote);
    std::fflush(stdout);
    // What still waits runs at the disk's own pace.
    gFsyncDelayMs.store(0);
    manager.stop();
    timelines.clear();
    slowIo.stop();
    sqlite3_close_v2(database);
    return 0;
}
