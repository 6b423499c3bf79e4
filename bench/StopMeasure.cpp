// How long a host waits for the engine to stop, and what a host's notes
// cost, through libondrix.so as a host runs it (the default policy: the
// watchdog on). The cases that once held a stop up:
//   stop_measure report [CMD [S]] the status report every second, its command
//                                 CMD (default "sleep 3") slower than that
//                                 (or one that leaves its process group, or
//                                 keeps its output busy); the stop comes S s
//                                 (default 4) after the start
//   stop_measure slowdb [NOTES [HOLD]]
//                                 the database in a file that another process
//                                 keeps locked, as a disk that does not keep
//                                 up: it holds the lock HOLD ms (default 300)
//                                 and lets it go for 100 ms, over and over,
//                                 so that each row waits for it (HOLD 0: held
//                                 for good, each row fails after SQLite's
//                                 busy time-out); NOTES notes (default 50)
//                                 are added, and the stop comes once the
//                                 engine has taken them (their rows wait)
//   stop_measure rawfile [upper|json|sort]
//                                 the database in a file holding a note of
//                                 16 MB, and a raw statement that runs past
//                                 its limit: "upper" (the default) the
//                                 note's text upper-cased some 250 times in
//                                 each of three rows, "json" read as JSON
//                                 some 350 times in each, "sort" three
//                                 million rows sorted at once; the stop
//                                 comes once it is answered
// Each prints one JSON line: "stopMs", from ondrixStop to onEngineStopped,
// and "shutdownMs", the ondrixShutdown after it; with "shutdown" as the
// last argument, ondrixShutdown alone instead ("shutdownMs" only). Beside
// them what the host heard: notes reported stored and failed before the
// engine stopped, timeline answers, and the engine's stop lines.
//
// A host's notes, on a disk made slow: with FSYNC_MS, once the notes are
// added or the talk starts, every fsync and fdatasync of the process
// (libondrix.so's too) waits FSYNC_MS first; the program runs itself again
// with slow_fsync (bench/SlowFsync.c) in LD_PRELOAD for that:
//   stop_measure notes NOTES [FSYNC_MS [BYTES]] [shutdown]
//       the database in a file; NOTES notes (of about BYTES bytes each,
//       when more than the bare note) added at once, then ondrixStop (with
//       "shutdown", ondrixShutdown alone): how long it takes, and how many
//       notes were reported stored and failed
//   stop_measure hold MB [COUNT [FSYNC_MS [string|array]]]
//       COUNT notes (default 1) of MB megabytes each added at once (one
//       string, or an array of zeros: {"x":[0,0,...]}), the
//       engine's slow-task threshold at 5 ms: the longest any task held the
//       engine's thread ("engineMainQ") meanwhile, and from the first add to
//       the last note reported ended
//   stop_measure burst NOTES [FSYNC_MS [BYTES]]
//       the database in a file; NOTES notes (BYTES as above) added at once,
//       then the stop once every one is reported ended: from the first add
//       to the tenth report ("tenthEndedMs") and to the last ("endedMs"),
//       and the stop behind nothing
//   stop_measure locked NOTES [HOLD_MS [BYTES]]
//       the database in a file that another process (python3) holds locked
//       (BEGIN EXCLUSIVE) for HOLD_MS (default 20000) and then lets go;
//       NOTES notes (BYTES as above) added at once, then the stop once every
//       one is reported ended: the notes stored and failed, those reported
//       stored without their row or file, those reported failed that left
//       one ("failedRows", "failedFiles"), and the events the log's lines
//       say were not stored ("notStoredLogged")
//   stop_measure full NOTES [BYTES [LATER [FREED_KB]]]
//       the database in a file, on a small file system that the caller
//       mounts as the temporary folder (TMPDIR): FREED_KB KB of it (default
//       0) taken by a file of this program's first, then NOTES notes of
//       BYTES bytes (default 20000) added at once; once every one is
//       reported ended, the room left on the file system ("freeBytes"); then
//       LATER notes (default 20) one after another, each waited for
//       ("laterStored"), and, with FREED_KB, the same again once that file
//       is removed ("freedStored"); the stop, and, as for "locked", notes
//       reported stored without their row or file and reported failed with
//       one
//   stop_measure steady RATE SECONDS [FSYNC_MS]
//       the database in a file; RATE notes a second added for SECONDS, then
//       the stop once every one is reported ended: from the last add to the
//       last report ("lastAddToEndedMs"), and each note's time from its add
//       to its report (the longest, "worstLagMs", and the 99th percentile)
//   stop_measure kill NOTES AFTER_MS [FSYNC_MS]
//       a child process adds NOTES notes at once to a database in a file and
//       is killed (SIGKILL) AFTER_MS after its first add; then an engine
//       starts on its folder, which rebuilds the timeline table after the
//       unexpected shutdown: the notes the child was told were stored, the
//       rows before and after the rebuild, the event files, and those told
//       stored that are missing from either
//   stop_measure flood SECONDS [PER_S [FSYNC_MS [ROOM_KB]]]
//       the database in a file; an audio group on 127.0.0.1 keeping a
//       timeline takes PER_S (default 1500) one-packet talk spurts a second
//       from new SSRCs for SECONDS while a note is added every 200 ms: each
//       note's time from its add to its report (the 99th percentile
//       "p99LagMs", the longest), then the stop. With ROOM_KB, on a small
//       file system that the caller mounts as the temporary folder (TMPDIR,
//       as for "full"), a file of this program's first leaves ROOM_KB KB
//       of it free; after the stop, the rows in progress, those without
//       their event's file ("inProgressRowsWithoutFile") and those of
//       events reported failed ("failedRows"); then that file is removed
//       and an engine starts on the same folder and stops, and the same
//       counts are taken again ("...AfterRestart")
//   stop_measure spurts GROUPS SECONDS [FSYNC_MS] [shutdown]
//       the database in a file; GROUPS audio groups on 127.0.0.1 keep
//       timelines while this program talks to each from a new SSRC every
//       200 ms (spurts of 160 ms of G.711), then the stop (or ondrixShutdown
//       alone): spurts reported stored and failed, and what the database
//       holds afterwards: rows still in progress, and rows of spurts
//       reported failed
//   stop_measure jsonspurts GROUPS SECONDS [NOTES [FSYNC_MS [HOLD_MS]]]
//       the database in a file; GROUPS audio groups on 127.0.0.1 keep
//       timelines without audio ("recordAudio" false: each spurt a JSON file,
//       written at its start and again at its end) while this program talks
//       to each from a new SSRC for SECONDS, spurts of 0.3 to 1 s, with NOTES
//       notes (default 0) added at once as the talk begins and, with HOLD_MS,
//       the database held locked by another process (python3) for HOLD_MS
//       from then; then the stop: spurts reported stored and failed, and the
//       event files that say their event is in progress while its row says it
//       ended ("inProgressFilesOfEndedRows"), which a rebuild of the table
//       from the files would take for spurts in progress
// Each prints one JSON line as well, with the reasons of the events
// reported failed ("failures"), the notes reported out of the order they
// were added ("outOfOrder"), the process's peak resident memory
// ("peakRssMB"), the load average when it started and the libondrix.so it
// ran ("library"). With ONDRIX_STOP_MEASURE_LOG set,
// every log line (to debug level) goes to stderr as well.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <ondrix/ondrix.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BenchFolder.h"
#include "BenchHost.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    int created = 0;
    int joined = 0;
    bool stopped = false;
    bool noGroupAnswered = false;
    std::size_t stored = 0;
    std::size_t failed = 0;
    std::size_t storedBeforeStop = 0;
    std::size_t failedBeforeStop = 0;
    std::set<std::string> failedIds;
    std::set<std::string> storedIds;
    // The events the log's lines say were not stored.
    std::uint64_t notStoredLogged = 0;
    std::map<std::string, std::size_t> failures;
    // Notes carry their number ("seq-N"): when each was added and reported
    // ended (steady_clock), and the reports that came after a later note's.
    std::vector<Clock::time_point> addedAt;
    std::vector<Clock::time_point> endedAt;
    // Every report's time, in the order they came.
    std::vector<Clock::time_point> reportedAt;
    Clock::time_point lastEnded;
    long lastNumber = -1;
    std::size_t outOfOrder = 0;
    std::vector<std::string> answers;
    std::vector<std::string> stopLines;
    std::uint64_t longestEngineTaskMs = 0;
    std::string longestEngineTask;
};

Heard& heard() {
    static Heard instance;
    return instance;
}

void onCreated(const char*, const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    ++heard().created;
    heard().changed.notify_all();
}

void onJoined(const char*, const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    ++heard().joined;
    heard().changed.notify_all();
}

void onStopped(const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().stopped = true;
    heard().storedBeforeStop = heard().stored;
    heard().failedBeforeStop = heard().failed;
    heard().changed.notify_all();
}

// Set when a note the killed child was told was stored is missing after the
// restart: the program then ends with status 3.
bool gToldLost = false;

// A killed child's report of each note stored (the "kill" mode), to its
// parent through a pipe; -1 elsewhere.
int gStoredOut = -1;

// The number a note carries ("seq-N" in its text); -1 for another event.
long noteNumber(const char* text) {
    const char* seq = std::strstr(text, "seq-");
    return seq != nullptr ? std::strtol(seq + 4, nullptr, 10) : -1;
}

// Padded to about `bytes` bytes when that is more than the bare note.
std::string numberedNote(int number, std::size_t bytes = 0) {
    std::string note = "{\"note\":\"seq-" + std::to_string(number) + "\"";
    if (note.size() + 10 < bytes) {
        note += ",\"pad\":\"" + std::string(bytes - note.size() - 10, 'p') + "\"";
    }
    return note + "}";
}

void onEnded(const char*, const char* text, const char*) {
    const auto now = Clock::now();
    const json event = json::parse(text, nullptr, false);
    const bool failed = event.value("failed", false);
    const std::string id = event.value("id", "");
    if (gStoredOut >= 0 && !failed) {
        const std::string line = "stored " + id + "\n";
        [[maybe_unused]] const ssize_t written = write(gStoredOut, line.data(), line.size());
    }
    const long number = noteNumber(text);
    std::lock_guard<std::mutex> lock(heard().mutex);
    Heard& h = heard();
    ++(failed ? h.failed : h.stored);
    if (!failed) {
        h.storedIds.insert(id);
    } else {
        h.failedIds.insert(id);
        ++h.failures[event.value("errorMessage", "")];
    }
    h.lastEnded = now;
    h.reportedAt.push_back(now);
    if (number >= 0 && static_cast<std::size_t>(number) < h.endedAt.size()) {
        h.endedAt[static_cast<std::size_t>(number)] = now;
        h.outOfOrder += number < h.lastNumber ? 1 : 0;
        h.lastNumber = std::max(h.lastNumber, number);
    }
    h.changed.notify_all();
}

void onReportFailed(const char*, const char*) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().noGroupAnswered = true;
    heard().changed.notify_all();
}

void onReport(const char*, const char* text, const char*) {
    const json report = json::parse(text, nullptr, false);
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().answers.push_back(report.value("success", false) ? "success" : report.value("errorMessage", ""));
    heard().changed.notify_all();
}

// The engine's stop lines, and of its slow-task lines ("execution of
// '<task>' for <N>ms exceeded slow execution threshold ...", tag "TE") the
// longest.
void onLog(int32_t, const char* tag, const char* message) {
    static const bool verbose = std::getenv("ONDRIX_STOP_MEASURE_LOG") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "%s\n", message);
    }
    std::lock_guard<std::mutex> lock(heard().mutex);
    // "N events were not stored...", or "event X was not stored..." with
    // " (M more suppressed)" for the lines held back.
    const auto numberBefore = [message](const char* at) {
        while (at > message && at[-1] >= '0' && at[-1] <= '9') {
            --at;
        }
        return std::strtoull(at, nullptr, 10);
    };
    if (const char* events = std::strstr(message, " events were not stored")) {
        heard().notStoredLogged += numberBefore(events);
    } else if (const char* event = std::strstr(message, " was not stored")) {
        const char* suppressed = std::strstr(event, " more suppressed)");
        heard().notStoredLogged += 1 + (suppressed != nullptr ? numberBefore(suppressed) : 0);
    }
    for (const char* line :
         {"stop: ", "status report skipped", "ended before it finished", "had not ended", "' timed out"}) {
        if (std::strstr(message, line) != nullptr) {
            heard().stopLines.emplace_back(message);
            break;
        }
    }
    const char* execution = std::strstr(message, "execution of '");
    if (execution == nullptr || std::strcmp(tag, "TE") != 0 || std::strstr(message, "slow execution") == nullptr) {
        return;
    }
    const char* name = execution + std::strlen("execution of '");
    const char* nameEnd = std::strchr(name, '\'');
    const char* forText = nameEnd != nullptr ? std::strstr(nameEnd, "' for ") : nullptr;
    if (forText == nullptr) {
        return;
    }
    const std::uint64_t ms = std::strtoull(forText + std::strlen("' for "), nullptr, 10);
    if (ms > heard().longestEngineTaskMs) {
        heard().longestEngineTaskMs = ms;
        heard().longestEngineTask.assign(name, nameEnd);
    }
}

template <typename Condition>
void waitFor(Condition condition) {
    std::unique_lock<std::mutex> lock(heard().mutex);
    heard().changed.wait(lock, condition);
}

double msSince(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// argv[index] as a number when it is there and is not "shutdown", else
// `fallback`.
int numberArg(int argc, char** argv, int index, int fallback) {
    return argc > index && std::string(argv[index]) != "shutdown" ? std::atoi(argv[index]) : fallback;
}

// slow_fsync's switch of the disk's wait, once this program runs with it
// preloaded (see slowDisk).
using SetDiskDelay = void (*)(int);
SetDiskDelay gSetDiskDelay = nullptr;

// From now on every fsync and fdatasync waits `ms` first.
void setDiskDelay(int ms) {
    if (gSetDiskDelay != nullptr) {
        gSetDiskDelay(ms);
    }
}

// For FSYNC_MS > 0, readies a disk that can be made slow: runs this program
// again with slow_fsync in LD_PRELOAD, its wait 0 until setDiskDelay
// (returns only on failure), or, once it runs so, finds its switch. False,
// with a line, when that could not be arranged.
bool slowDisk(int fsyncMs, char** argv) {
    if (fsyncMs <= 0) {
        return true;
    }
    gSetDiskDelay = reinterpret_cast<SetDiskDelay>(dlsym(RTLD_DEFAULT, "slowFsyncSetDelayMs"));
    if (gSetDiskDelay != nullptr) {
        return true;
    }
    if (std::getenv("ONDRIX_SLOW_FSYNC_MS") != nullptr) {
        std::fprintf(stderr, "slow_fsync (%s) did not load\n", ONDRIX_SLOW_FSYNC);
        return false;
    }
    std::string preload = ONDRIX_SLOW_FSYNC;
    if (const char* others = std::getenv("LD_PRELOAD"); others != nullptr && *others != '\0') {
        preload += std::string(":") + others;
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ONDRIX_SLOW_FSYNC_MS", "0", 1);
    execv("/proc/self/exe", argv);
    std::perror("stop_measure: cannot run itself again");
    return false;
}

// A python3 process that holds `database` locked (an exclusive transaction)
// `holdMs` at a time with pauses of 100 ms (0: for good) until it is
// killed, or with `once` lets go after the first `holdMs`; its pid once it
// holds the lock the first time.
pid_t lockDatabase(const std::string& database, int holdMs, bool once = false) {
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(ready[1], STDOUT_FILENO);
        const std::string hold = std::to_string(holdMs);
        execlp("python3", "python3", "-c",
               "import sqlite3, sys, time\n"
               "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=60)\n"
               "hold = int(sys.argv[2]) / 1000 or 3600\n"
               "c.execute('BEGIN EXCLUSIVE')\n"
               "print('locked', flush=True)\n"
               "if sys.argv[3] == 'once':\n"
               "    time.sleep(hold)\n"
               "    c.execute('COMMIT')\n"
               "    time.sleep(3600)\n"
               "while True:\n"
               "    time.sleep(hold)\n"
               "    c.execute('COMMIT')\n"
               "    time.sleep(0.1)\n"
               "    c.execute('BEGIN EXCLUSIVE')\n",
               database.c_str(), hold.c_str(), once ? "once" : "again", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    char buffer[16] = {};
    const bool locked = read(ready[0], buffer, sizeof(buffer) - 1) > 0 && std::strncmp(buffer, "locked", 6) == 0;
    close(ready[0]);
    return locked ? pid : -1;
}

// Another process holds the database in `folder` locked for `holdMs` from
// now, then lets go: its pid into `locker`. False, with a line, when it
// could not lock it.
bool holdLocked(const std::string& folder, int holdMs, pid_t& locker) {
    locker = lockDatabase(folder + "/ondrix-engine.sqlite", holdMs, true);
    if (locker < 0) {
        std::fprintf(stderr, "the database could not be locked\n");
        return false;
    }
    return true;
}

// Talks to GROUPS groups on ports from `basePort` for `seconds`: in each, a
// new SSRC for every spurt of `shortest` to `longest` packets (each
// spurt's length the next in that range, stepping by 7) of 20 ms of G.711
// (payload type 0) 20 ms apart, then 40 ms of silence. With 8 and 8: every
// 200 ms a new talker in every group at once.
void talk(int groups, int basePort, double seconds, int shortest = 8, int longest = 8) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return;
    }
    constexpr int kSilentSteps = 2;
    std::uint8_t packet[12 + 160];
    std::memset(packet + 12, 0xff, 160);
    std::uint32_t ssrc = 0x10000;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    struct Talker {
        std::uint32_t ssrc = 0;
        int packets = 0;
        int inSpurt = 0;
        int spurts = 0;
    };
    std::vector<Talker> talkers(static_cast<std::size_t>(groups));
    for (int g = 0; g < groups; ++g) {
        talkers[static_cast<std::size_t>(g)].spurts = g;
    }
    for (int step = 0; Clock::now() < until; ++step) {
        for (int g = 0; g < groups; ++g) {
            Talker& talker = talkers[static_cast<std::size_t>(g)];
            if (talker.inSpurt == talker.packets + kSilentSteps) {
                talker.inSpurt = 0;
            }
            if (talker.inSpurt == 0) {
                talker.ssrc = ++ssrc;
                talker.packets = shortest + (talker.spurts++ * 7) % (longest - shortest + 1);
            }
            const int inSpurt = talker.inSpurt++;
            if (inSpurt >= talker.packets) {
                continue;
            }
            const std::uint16_t sequence = static_cast<std::uint16_t>(inSpurt + 1);
            const std::uint32_t timestamp = static_cast<std::uint32_t>(inSpurt) * 160;
            packet[0] = 0x80;
            packet[1] = inSpurt == 0 ? 0x80 : 0x00;
            packet[2] = static_cast<std::uint8_t>(sequence >> 8);
            packet[3] = static_cast<std::uint8_t>(sequence);
            for (int i = 0; i < 4; ++i) {
                packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
                packet[8 + i] = static_cast<std::uint8_t>(talker.ssrc >> (24 - 8 * i));
            }
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(basePort + g));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
}

// Sends group ports from `basePort` on (one per group of `groups`), for
// `seconds`, `perSecond` one-packet talk spurts in all, each from a new
// SSRC (20 ms of G.711, the marker set), in steps of 10 ms.
void flood(int groups, int basePort, int perSecond, double seconds) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return;
    }
    std::uint8_t packet[12 + 160];
    std::memset(packet, 0, 12);
    std::memset(packet + 12, 0xff, 160);
    packet[0] = 0x80;
    packet[1] = 0x80;
    packet[3] = 1;
    std::uint32_t ssrc = 0x20000;
    const auto start = Clock::now();
    long sent = 0;
    for (int step = 0; Clock::now() - start < std::chrono::duration<double>(seconds); ++step) {
        const long due = static_cast<long>(static_cast<double>(step + 1) * perSecond / 100.0);
        for (; sent < due; ++sent) {
            ++ssrc;
            for (int i = 0; i < 4; ++i) {
                packet[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
            }
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(basePort + static_cast<int>(sent % groups)));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (step + 1)));
    }
    close(fd);
}

// Rows of the database file still in progress, and rows of `failedIds`.
json rowsLeft(const std::string& database, const std::set<std::string>& failedIds) {
    sqlite3* connection = nullptr;
    json left = {{"inProgressRows", -1}, {"failedRows", -1}};
    if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        int inProgress = 0;
        int failed = 0;
        if (sqlite3_prepare_v2(connection, "SELECT event_id, in_progress FROM timeline_events", -1, &statement,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
                inProgress += sqlite3_column_int(statement, 1) != 0 ? 1 : 0;
                failed += id != nullptr && failedIds.count(id) != 0 ? 1 : 0;
            }
            left = {{"inProgressRows", inProgress}, {"failedRows", failed}};
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(connection);
    return left;
}

// Readies the numbers of `count` notes to come.
void expectNotes(int count) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    heard().addedAt.assign(static_cast<std::size_t>(count), Clock::time_point());
    heard().endedAt.assign(static_cast<std::size_t>(count), Clock::time_point());
}

// Waits until every note expectNotes readied has been reported ended.
void waitForNotes() {
    waitFor([] { return std::count(heard().endedAt.begin(), heard().endedAt.end(), Clock::time_point()) == 0; });
}

// Adds note `number` (of about `bytes` bytes) to the group "notes", its
// time kept.
void addNote(int number, std::size_t bytes = 0) {
    const std::string note = numberedNote(number, bytes);
    {
        std::lock_guard<std::mutex> lock(heard().mutex);
        heard().addedAt[static_cast<std::size_t>(number)] = Clock::now();
    }
    ondrixAddGroupTimelineEvent("notes", note.c_str(), nullptr, 0);
}

// The numbered notes' times into `figures`: from the first add to the last
// report ("endedMs") and the notes a second that makes, from the last add
// to the last report, and each note's time from its add to its report
// (the shortest, the median, the 99th percentile and the longest).
void noteTimes(json& figures) {
    std::lock_guard<std::mutex> lock(heard().mutex);
    const Heard& h = heard();
    std::vector<double> lags;
    for (std::size_t i = 0; i < h.endedAt.size(); ++i) {
        if (h.endedAt[i] != Clock::time_point()) {
            lags.push_back(std::chrono::duration<double, std::milli>(h.endedAt[i] - h.addedAt[i]).count());
        }
    }
    if (lags.empty()) {
        return;
    }
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    figures["endedMs"] = ms(h.lastEnded - h.addedAt.front());
    figures["notesPerSecond"] = 1000.0 * static_cast<double>(lags.size()) / ms(h.lastEnded - h.addedAt.front());
    figures["lastAddToEndedMs"] = ms(h.lastEnded - h.addedAt.back());
    if (h.reportedAt.size() >= 10) {
        figures["tenthEndedMs"] = ms(h.reportedAt[9] - h.addedAt.front());
    }
    std::sort(lags.begin(), lags.end());
    figures["firstLagMs"] = lags.front();
    figures["worstLagMs"] = lags.back();
    figures["p99LagMs"] = lags[lags.size() * 99 / 100];
    figures["medianLagMs"] = lags[lags.size() / 2];
}

// The event ids of the rows of the database file `database` (opened for
// writing, so that a journal a killed writer left is rolled back, as any
// opener does), and those of the rows in progress into `inProgress` when
// given; empty when it cannot be read.
std::set<std::string> rowIds(const std::string& database, std::set<std::string>* inProgress = nullptr) {
    std::set<std::string> ids;
    sqlite3* connection = nullptr;
    if (sqlite3_open_v2(database.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(connection, "SELECT event_id, in_progress FROM timeline_events", -1, &statement,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                if (const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) {
                    ids.insert(id);
                    if (inProgress != nullptr && sqlite3_column_int(statement, 1) != 0) {
                        inProgress->insert(id);
                    }
                }
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(connection);
    return ids;
}

// The ids of the event files (<id>.json) under `folder`, and the count of
// other files there beside the database's.
std::set<std::string> eventFiles(const std::string& folder, std::size_t& others) {
    std::set<std::string> ids;
    others = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.rfind("ondrix-engine.sqlite", 0) == 0) {
            continue;
        }
        if (entry.path().extension() == ".json") {
            ids.insert(entry.path().stem().string());
        } else {
            ++others;
        }
    }
    return ids;
}

// The stems of the event files (<id>.json, <id>.wav) under `folder`.
std::set<std::string> eventFileStems(const std::string& folder) {
    std::set<std::string> stems;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".json" || extension == ".wav")) {
            stems.insert(entry.path().stem().string());
        }
    }
    return stems;
}

// What a nearly full disk left of events in the database file of `folder`:
// the rows in progress, those whose event has no file there, and the rows
// of events reported failed; each key ends with `suffix`.
void rowsOfFullDisk(const std::string& folder, const std::string& suffix, json& figures) {
    std::set<std::string> inProgress;
    const std::set<std::string> rows = rowIds(folder + "/ondrix-engine.sqlite", &inProgress);
    const std::set<std::string> stems = eventFileStems(folder);
    figures["inProgressRows" + suffix] = inProgress.size();
    figures["inProgressRowsWithoutFile" + suffix] = std::count_if(
        inProgress.begin(), inProgress.end(), [&stems](const std::string& id) { return stems.count(id) == 0; });
    std::lock_guard<std::mutex> lock(heard().mutex);
    figures["failedRows" + suffix] = std::count_if(heard().failedIds.begin(), heard().failedIds.end(),
                                                   [&rows](const std::string& id) { return rows.count(id) != 0; });
}

// The room left to this user on the file system that holds `path`.
std::uint64_t freeBytes(const std::string& path) {
    struct statvfs room {};
    return statvfs(path.c_str(), &room) == 0 ? static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize : 0;
}

// The ids of the event files (<id>.json) under `folder` whose event says it
// is in progress.
std::set<std::string> inProgressFiles(const std::string& folder) {
    std::set<std::string> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") {
            continue;
        }
        std::ifstream file(entry.path());
        const json text = json::parse(file, nullptr, false);
        if (text.is_object() && text.contains("ondrixEvent") &&
            text["ondrixEvent"].value("inProgress", false)) {
            ids.insert(entry.path().stem().string());
        }
    }
    return ids;
}

std::size_t missingFrom(const std::vector<std::string>& ids, const std::set<std::string>& in) {
    return static_cast<std::size_t>(
        std::count_if(ids.begin(), ids.end(), [&in](const std::string& id) { return in.count(id) == 0; }));
}

}  // namespace

// ondrixStop, then ondrixShutdown (ondrixShutdown alone for
// `shutdownOnly`), timed into `figures`.
void stopEngine(bool shutdownOnly, json& figures) {
    if (!shutdownOnly) {
        const auto stopping = Clock::now();
        ondrixStop();
        waitFor([] { return heard().stopped; });
        figures["stopMs"] = msSince(stopping);
    }
    const auto shuttingDown = Clock::now();
    ondrixShutdown();
    figures["shutdownMs"] = msSince(shuttingDown);
}

// Notes, a slow disk and talk spurts (the "notes", "hold" and "spurts"
// modes): their figures into `figures`; false when the engine did not start.
bool measureNotes(const std::string& mode, int fsyncMs, int argc, char** argv, json& figures) {
    const bool shutdownOnly = std::string(argv[argc - 1]) == "shutdown";
    const std::string folder = bench::folder("stop-measure");
    json policy = bench::hostPolicy(folder);
    pid_t locker = -1;
    // The room a flood leaves on the disk (KB); -1: the disk as it is.
    int roomKb = -1;
    const bool talking = mode == "spurts" || mode == "jsonspurts";
    if (talking || mode == "flood") {
        policy["audio"] = {{"enabled", true}, {"hardwareEnabled", false}};
    }
    if (mode != "hold") {
        policy["database"]["type"] = 2;
    } else {
        policy["internals"]["watchdog"]["slowExecutionThresholdMs"] = 5;
    }
    if (!bench::startHost(policy, "{00000000-0000-4000-8000-00000000abcf}")) {
        return false;
    }
    ondrixCreateGroup(R"({"type":3,"id":"notes"})");
    waitFor([] { return heard().created == 1; });
    if (talking || mode == "flood") {
        const bool flooding = mode == "flood";
        const int groups = flooding ? 1 : std::max(std::atoi(argv[2]), 1);
        const double seconds = flooding ? std::max(std::atof(argv[2]), 1.0) : argc > 3 ? std::atof(argv[3]) : 10;
        const int perSecond = flooding ? std::max(numberArg(argc, argv, 3, 1500), 1) : 0;
        roomKb = flooding ? numberArg(argc, argv, 5, -1) : -1;
        constexpr int kBasePort = 47100;
        for (int g = 0; g < groups; ++g) {
            const json group = {{"type", 1},
                                {"id", "g" + std::to_string(g)},
                                {"rx", {{"address", "127.0.0.1"}, {"port", kBasePort + g}}},
                                {"tx", {{"address", "127.0.0.1"}, {"port", 9}}},
                                {"txAudio", {{"enabled", false}}},
                                {"audio", {{"inputId", -1}, {"outputId", -1}}},
                                {"timeline", {{"enabled", true}, {"recordAudio", mode != "jsonspurts"}}}};
            ondrixCreateGroup(group.dump().c_str());
            waitFor([g] { return heard().created == g + 2; });
            ondrixJoinGroup(("g" + std::to_string(g)).c_str());
            waitFor([g] { return heard().joined == g + 1; });
        }
        figures["groups"] = groups;
        figures["seconds"] = seconds;
        if (mode == "jsonspurts") {
            const int notes = std::max(numberArg(argc, argv, 4, 0), 0);
            const int holdMs = std::max(numberArg(argc, argv, 6, 0), 0);
            figures["notes"] = notes;
            figures["holdMs"] = holdMs;
            if (holdMs > 0 && !holdLocked(folder, holdMs, locker)) {
                return false;
            }
            expectNotes(notes);
            setDiskDelay(fsyncMs);
            for (int i = 0; i < notes; ++i) {
                addNote(i);
            }
            talk(groups, kBasePort, seconds, 15, 50);
            waitForNotes();
        } else if (!flooding) {
            setDiskDelay(fsyncMs);
            talk(groups, kBasePort, seconds);
        } else {
            if (roomKb >= 0) {
                // All but ROOM_KB of the file system, in writes of 1 MB.
                const std::uint64_t room = static_cast<std::uint64_t>(roomKb) * 1024;
                std::uint64_t left = freeBytes(folder) > room ? freeBytes(folder) - room : 0;
                std::ofstream ballast(folder + "/ballast", std::ios::binary);
                const std::string block(1 << 20, 'b');
                for (; left > 0 && ballast; left -= std::min<std::uint64_t>(left, block.size())) {
                    ballast.write(block.data(),
                                  static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size())));
                }
                ballast.close();
                figures["roomKb"] = roomKb;
                figures["freeBytes"] = freeBytes(folder);
            }
            setDiskDelay(fsyncMs);
            // A note every 200 ms meanwhile.
            figures["spurtsPerSecond"] = perSecond;
            const int notes = static_cast<int>(seconds * 5);
            expectNotes(notes);
            const auto start = Clock::now();
            std::thread noting([notes, start] {
                for (int i = 0; i < notes; ++i) {
                    std::this_thread::sleep_until(start + std::chrono::milliseconds(200 * i));
                    addNote(i);
                }
            });
            flood(groups, kBasePort, perSecond, seconds);
            noting.join();
            waitForNotes();
        }
    } else if (mode == "full") {
        const int notes = std::max(std::atoi(argv[2]), 1);
        const auto bytes = static_cast<std::size_t>(std::max(numberArg(argc, argv, 3, 20000), 0));
        const int later = std::max(numberArg(argc, argv, 4, 20), 0);
        const int freedKb = std::max(numberArg(argc, argv, 5, 0), 0);
        figures["notes"] = notes;
        figures["noteBytes"] = numberedNote(notes - 1, bytes).size();
        const std::string ballast = folder + "/ballast";
        if (freedKb > 0) {
            std::ofstream(ballast, std::ios::binary) << std::string(static_cast<std::size_t>(freedKb) * 1024, 'b');
        }
        expectNotes(notes + 2 * later);
        for (int i = 0; i < notes; ++i) {
            addNote(i, bytes);
        }
        const auto ended = [](int count) {
            waitFor([count] { return heard().stored + heard().failed == static_cast<std::size_t>(count); });
        };
        const auto stored = [] {
            std::lock_guard<std::mutex> lock(heard().mutex);
            return heard().stored;
        };
        ended(notes);
        figures["burstStored"] = stored();
        figures["freeBytes"] = freeBytes(folder);
        // One at a time: what the room left takes, then what the room freed
        // takes.
        const auto addOneByOne = [&](int from, const char* key) {
            const std::size_t storedBefore = stored();
            for (int i = from; i < from + later; ++i) {
                addNote(i, bytes);
                ended(i + 1);
            }
            figures[key] = stored() - storedBefore;
        };
        addOneByOne(notes, "laterStored");
        if (freedKb > 0) {
            std::filesystem::remove(ballast);
            addOneByOne(notes + later, "freedStored");
        }
        figures["freeBytesAtEnd"] = freeBytes(folder);
    } else if (mode == "notes" || mode == "burst" || mode == "locked") {
        const int notes = std::max(std::atoi(argv[2]), 1);
        const auto bytes = static_cast<std::size_t>(std::max(numberArg(argc, argv, 4, 0), 0));
        figures["notes"] = notes;
        figures["noteBytes"] = numberedNote(notes - 1, bytes).size();
        if (mode == "locked") {
            const int holdMs = std::max(numberArg(argc, argv, 3, 20000), 1);
            figures["holdMs"] = holdMs;
            if (!holdLocked(folder, holdMs, locker)) {
                return false;
            }
        }
        expectNotes(notes);
        setDiskDelay(fsyncMs);
        const auto adding = Clock::now();
        for (int i = 0; i < notes; ++i) {
            addNote(i, bytes);
        }
        figures["addMs"] = msSince(adding);
        if (mode != "notes") {
            waitFor([notes] { return heard().stored + heard().failed == static_cast<std::size_t>(notes); });
        }
    } else if (mode == "steady") {
        const double rate = std::max(std::atof(argv[2]), 1.0);
        const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
        const int notes = std::max(static_cast<int>(rate * seconds), 1);
        figures["rate"] = rate;
        figures["notes"] = notes;
        expectNotes(notes);
        setDiskDelay(fsyncMs);
        const auto adding = Clock::now();
        double behindMs = 0;
        for (int i = 0; i < notes; ++i) {
            const auto due =
                adding + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
            std::this_thread::sleep_until(due);
            behindMs = std::max(behindMs, std::chrono::duration<double, std::milli>(Clock::now() - due).count());
            addNote(i);
        }
        // How far the adds fell behind their pace at most.
        figures["addBehindMs"] = behindMs;
        figures["addMs"] = msSince(adding);
        waitFor([notes] { return heard().stored + heard().failed == static_cast<std::size_t>(notes); });
    } else {
        const double megabytes = std::atof(argv[2]);
        const int count = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 1;
        figures["noteMB"] = megabytes;
        figures["notes"] = count;
        const bool array = argc > 5 && std::string(argv[5]) == "array";
        const auto bytes = static_cast<std::size_t>(megabytes * 1000000);
        std::string note;
        if (array) {
            note.reserve(bytes + 16);
            note = R"({"x":[0)";
            while (note.size() < bytes) {
                note += ",0";
            }
            note += "]}";
        } else {
            note = json{{"note", std::string(bytes, 'n')}}.dump();
        }
        figures["kind"] = array ? "array" : "string";
        setDiskDelay(fsyncMs);
        const auto adding = Clock::now();
        for (int i = 0; i < count; ++i) {
            ondrixAddGroupTimelineEvent("notes", note.c_str(), nullptr, 0);
        }
        figures["addMs"] = msSince(adding);
        waitFor([count] { return heard().stored + heard().failed == static_cast<std::size_t>(count); });
        figures["endedMs"] = msSince(adding);
        ondrixShutdown();
        return true;
    }
    stopEngine(shutdownOnly, figures);
    setDiskDelay(0);
    if (locker > 0) {
        kill(locker, SIGKILL);
        waitpid(locker, nullptr, 0);
    }
    noteTimes(figures);
    if (mode == "locked" || mode == "full") {
        // Each note reported stored has its row and its file; one reported
        // failed has neither.
        std::size_t others = 0;
        const std::set<std::string> rows = rowIds(folder + "/ondrix-engine.sqlite");
        const std::set<std::string> files = eventFiles(folder, others);
        std::lock_guard<std::mutex> lock(heard().mutex);
        const auto count = [](const std::set<std::string>& ids, const std::set<std::string>& in) {
            return std::count_if(ids.begin(), ids.end(), [&in](const std::string& id) { return in.count(id) != 0; });
        };
        figures["storedWithoutRow"] = heard().storedIds.size() - static_cast<std::size_t>(count(heard().storedIds, rows));
        figures["storedWithoutFile"] =
            heard().storedIds.size() - static_cast<std::size_t>(count(heard().storedIds, files));
        figures["failedRows"] = count(heard().failedIds, rows);
        figures["failedFiles"] = count(heard().failedIds, files);
        figures["notStoredLogged"] = heard().notStoredLogged;
    }
    if (mode == "spurts") {
        std::lock_guard<std::mutex> lock(heard().mutex);
        figures.update(rowsLeft(folder + "/ondrix-engine.sqlite", heard().failedIds));
    }
    if (roomKb >= 0) {
        rowsOfFullDisk(folder, "", figures);
        // The disk has room again, and the engine starts on the same folder.
        std::filesystem::remove(folder + "/ballast");
        const int created = [] {
            std::lock_guard<std::mutex> lock(heard().mutex);
            return heard().created;
        }();
        if (!bench::startHost(policy, "{00000000-0000-4000-8000-00000000abcf}")) {
            return false;
        }
        ondrixCreateGroup(R"({"type":3,"id":"notes"})");
        waitFor([created] { return heard().created > created; });
        ondrixShutdown();
        rowsOfFullDisk(folder, "AfterRestart", figures);
    }
    if (mode == "jsonspurts") {
        std::set<std::string> rowsInProgress;
        const std::set<std::string> rows = rowIds(folder + "/ondrix-engine.sqlite", &rowsInProgress);
        std::size_t others = 0;
        const std::set<std::string> files = eventFiles(folder, others);
        const std::set<std::string> filesInProgress = inProgressFiles(folder);
        figures["rows"] = rows.size();
        figures["files"] = files.size();
        figures["inProgressRows"] = rowsInProgress.size();
        figures["inProgressFiles"] = filesInProgress.size();
        figures["inProgressFilesOfEndedRows"] =
            std::count_if(filesInProgress.begin(), filesInProgress.end(), [&](const std::string& id) {
                return rows.count(id) != 0 && rowsInProgress.count(id) == 0;
            });
    }
    return true;
}

// The cases that once held a stop up (the "report", "slowdb" and "rawfile"
// modes): their figures into `figures`; false when the engine did not
// start or the database could not be locked.
bool measureStop(const std::string& mode, int argc, char** argv, json& figures) {
    const bool shutdownOnly = std::string(argv[argc - 1]) == "shutdown";
    const std::string folder = bench::folder("stop-measure");
    json policy = bench::hostPolicy(folder);
    if (mode == "report") {
        const std::string command = argc > 2 && std::string(argv[2]) != "shutdown" ? argv[2] : "sleep 3";
        policy["statusReport"] = {
            {"enabled", true}, {"intervalSecs", 1}, {"fileName", folder + "/report.json"}, {"runCmd", command}};
    } else {
        policy["database"]["type"] = 2;
    }
    if (!bench::startHost(policy, "{00000000-0000-4000-8000-00000000abce}")) {
        return false;
    }

    pid_t locker = -1;
    if (mode == "report") {
        figures["command"] = policy["statusReport"]["runCmd"];
        const int seconds = numberArg(argc, argv, 3, 4);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    } else {
        ondrixCreateGroup(R"({"type":3,"id":"notes"})");
        waitFor([] { return heard().created == 1; });
        const std::size_t noteBytes = mode == "rawfile" ? 16000000 : 100;
        const std::string note = json{{"note", std::string(noteBytes, 'n')}}.dump();
        ondrixAddGroupTimelineEvent("notes", note.c_str(), nullptr, 0);
        waitFor([] { return heard().stored + heard().failed == 1; });
        if (mode == "slowdb") {
            const int notes = numberArg(argc, argv, 2, 50);
            const int holdMs = numberArg(argc, argv, 3, 300);
            figures["notes"] = notes;
            figures["holdMs"] = holdMs;
            locker = lockDatabase(folder + "/ondrix-engine.sqlite", holdMs);
            if (locker < 0) {
                std::fprintf(stderr, "the database could not be locked\n");
                return false;
            }
            for (int i = 0; i < notes; ++i) {
                ondrixAddGroupTimelineEvent("notes", R"({"n":1})", nullptr, 0);
            }
            // Once the engine has taken every note (their files written),
            // only their rows wait: a request behind them is answered.
            ondrixQueryGroupTimeline("none", "{}");
            waitFor([] { return heard().noGroupAnswered; });
        } else {
            const std::string statement = argc > 2 && std::string(argv[2]) != "shutdown" ? argv[2] : "upper";
            figures["statement"] = statement;
            std::string sql;
            if (statement == "sort") {
                // Millions of rows sorted in one step.
                sql =
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT x "
                    "AS v FROM c ORDER BY random() LIMIT 1";
            } else {
                // Many passes over the note's text in one row.
                const std::string pass = statement == "json" ? " + json_valid(metadata)" : " + length(upper(metadata))";
                const std::string from =
                    " AS v FROM timeline_events, (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) WHERE type = 3";
                sql = "SELECT 0";
                while (sql.size() + pass.size() + from.size() <= 8192) {
                    sql += pass;
                }
                sql += from;
            }
            const auto asked = Clock::now();
            ondrixQueryGroupTimeline("notes", json{{"sql", sql}}.dump().c_str());
            waitFor([] { return !heard().answers.empty(); });
            figures["answeredMs"] = msSince(asked);
        }
    }

    stopEngine(shutdownOnly, figures);
    if (locker > 0) {
        kill(locker, SIGKILL);
        waitpid(locker, nullptr, 0);
    }
    return true;
}

// The "kill" mode: a child adds the notes and is killed; an engine started
// on its folder rebuilds the table. False when either engine did not start.
bool measureKill(int argc, char** argv, int fsyncMs, json& figures) {
    const int notes = std::max(std::atoi(argv[2]), 1);
    const int afterMs = argc > 3 ? std::atoi(argv[3]) : 700;
    figures["notes"] = notes;
    figures["killAfterMs"] = afterMs;
    const std::string folder = bench::folder("stop-measure");
    json policy = bench::hostPolicy(folder);
    policy["database"]["type"] = 2;
    const char* nodeId = "{00000000-0000-4000-8000-00000000abd0}";
    int out[2];
    if (pipe(out) != 0) {
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        gStoredOut = out[1];
        if (!bench::startHost(policy, nodeId)) {
            _exit(1);
        }
        ondrixCreateGroup(R"({"type":3,"id":"notes"})");
        waitFor([] { return heard().created == 1; });
        expectNotes(notes);
        setDiskDelay(fsyncMs);
        [[maybe_unused]] ssize_t written = write(out[1], "adding\n", 7);
        for (int i = 0; i < notes; ++i) {
            addNote(i);
        }
        written = write(out[1], "added\n", 6);
        for (;;) {
            pause();
        }
    }
    close(out[1]);
    if (child < 0) {
        close(out[0]);
        return false;
    }
    // The child's lines, read as they come: "adding", "added", and
    // "stored ID" for each note it was told was stored.
    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point adding;
    double addMs = -1;
    bool ended = false;
    std::vector<std::string> told;
    std::thread reader([&] {
        FILE* lines = fdopen(out[0], "r");
        char line[512];
        while (lines != nullptr && std::fgets(line, sizeof(line), lines) != nullptr) {
            std::string text(line);
            text.erase(text.find_last_not_of('\n') + 1);
            std::lock_guard<std::mutex> lock(mutex);
            if (text == "adding") {
                adding = Clock::now();
            } else if (text == "added") {
                addMs = msSince(adding);
            } else if (text.rfind("stored ", 0) == 0) {
                told.push_back(text.substr(7));
            }
            changed.notify_all();
        }
        if (lines != nullptr) {
            std::fclose(lines);
        }
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return ended || adding != Clock::time_point(); });
    }
    if (adding != Clock::time_point()) {
        std::this_thread::sleep_until(adding + std::chrono::milliseconds(afterMs));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    reader.join();
    figures["addMs"] = addMs;
    figures["toldStored"] = told.size();

    std::size_t others = 0;
    const std::string database = folder + "/ondrix-engine.sqlite";
    const std::set<std::string> rowsBefore = rowIds(database);
    const std::set<std::string> filesBefore = eventFiles(folder, others);
    figures["rowsBeforeRebuild"] = rowsBefore.size();
    figures["filesBeforeRebuild"] = filesBefore.size();
    figures["otherFilesBeforeRebuild"] = others;
    if (!bench::startHost(policy, nodeId)) {
        return false;
    }
    ondrixCreateGroup(R"({"type":3,"id":"notes"})");
    waitFor([] { return heard().created == 1; });
    ondrixShutdown();
    const std::set<std::string> rowsAfter = rowIds(database);
    const std::set<std::string> filesAfter = eventFiles(folder, others);
    figures["rows"] = rowsAfter.size();
    figures["files"] = filesAfter.size();
    figures["otherFiles"] = others;
    figures["toldMissingRows"] = missingFrom(told, rowsAfter);
    figures["toldMissingFiles"] = missingFrom(told, filesAfter);
    figures["toldMissingRowsBeforeRebuild"] = missingFrom(told, rowsBefore);
    gToldLost = figures["toldMissingRows"] != 0 || figures["toldMissingFiles"] != 0;
    return true;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool notesMode = mode == "notes" || mode == "burst" || mode == "steady" || mode == "kill" || mode == "hold" ||
                           mode == "spurts" || mode == "locked" || mode == "flood" || mode == "full" ||
                           mode == "jsonspurts";
    if (mode != "report" && mode != "slowdb" && mode != "rawfile" && !(notesMode && argc >= 3)) {
        std::fprintf(
            stderr,
            "usage: stop_measure report [CMD [S]] | slowdb [NOTES [HOLD]] | rawfile [upper|json|sort]  "
            "[shutdown]\n"
            "       stop_measure notes NOTES [FSYNC_MS [BYTES]] [shutdown] | burst NOTES [FSYNC_MS [BYTES]] | locked "
            "NOTES "
            "[HOLD_MS [BYTES]] | full NOTES [BYTES [LATER [FREED_KB]]] | flood SECONDS [PER_S [FSYNC_MS [ROOM_KB]]] | "
            "steady "
            "RATE SECONDS [FSYNC_MS] | kill NOTES AFTER_MS [FSYNC_MS] | hold MB [COUNT [FSYNC_MS "
            "[string|array]]] | spurts GROUPS SECONDS [FSYNC_MS] [shutdown] | jsonspurts GROUPS SECONDS [NOTES "
            "[FSYNC_MS "
            "[HOLD_MS]]]\n");
        return 2;
    }
    const int fsyncArg = mode == "notes" || mode == "burst" ? 3 : mode == "jsonspurts" ? 5 : 4;
    const int fsyncMs = notesMode && mode != "locked" && mode != "full" ? numberArg(argc, argv, fsyncArg, 0) : 0;
    if (!slowDisk(fsyncMs, argv)) {
        return 1;
    }
    EventCallbackTable table{};
    table.onGroupCreated = &onCreated;
    table.onGroupJoined = &onJoined;
    table.onEngineStopped = &onStopped;
    table.onGroupTimelineEventEnded = &onEnded;
    table.onGroupTimelineReport = &onReport;
    table.onGroupTimelineReportFailed = &onReportFailed;
    ondrixRegisterEventCallbacks(&table);
    ondrixSetLoggingOutputOverride(&onLog);
    ondrixSetLogLevel(std::getenv("ONDRIX_STOP_MEASURE_LOG") != nullptr ? 4 : 3);

    json figures = {{"mode", mode}};
    if (notesMode) {
        figures["fsyncMs"] = fsyncMs;
    }
    if (std::ifstream loadavg("/proc/loadavg"); loadavg) {
        double load = 0;
        loadavg >> load;
        figures["load1"] = load;
    }
    Dl_info library{};
    if (dladdr(reinterpret_cast<void*>(&ondrixStart), &library) != 0 && library.dli_fname != nullptr) {
        std::error_code error;
        figures["library"] = std::filesystem::canonical(library.dli_fname, error).string();
    }
    const bool measured = mode == "kill" ? measureKill(argc, argv, fsyncMs, figures)
                          : notesMode    ? measureNotes(mode, fsyncMs, argc, argv, figures)
                                         : measureStop(mode, argc, argv, figures);
    if (!measured) {
        return 1;
    }
    if (std::ifstream status("/proc/self/status"); status) {
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmHWM:", 0) == 0) {
                figures["peakRssMB"] = std::atof(line.c_str() + 6) / 1024;
            }
        }
    }
    std::lock_guard<std::mutex> lock(heard().mutex);
    if (mode != "report") {
        figures["stored"] = heard().stored;
        figures["failed"] = heard().failed;
        figures["failures"] = heard().failures;
        figures["outOfOrder"] = heard().outOfOrder;
    }
    if (mode == "slowdb" || mode == "rawfile") {
        figures["storedBeforeStop"] = heard().storedBeforeStop;
        figures["failedBeforeStop"] = heard().failedBeforeStop;
        figures["answers"] = heard().answers;
    }
    if (mode == "hold") {
        // 0: no task of the engine's thread ran 5 ms or more.
        figures["longestEngineTaskMs"] = heard().longestEngineTaskMs;
        figures["longestEngineTask"] = heard().longestEngineTask;
    } else {
        figures["lines"] = heard().stopLines;
    }
    std::printf("%s\n", figures.dump().c_str());
    if (gToldLost) {
        std::fprintf(stderr, "notes reported stored were not found after the restart\n");
        return 3;
    }
    return 0;
}
