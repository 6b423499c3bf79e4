// A test host: what an application embedding libondrix.so does, using only
// the library's exported C interface. It registers a callback table whose
// every slot records the event, its arguments and the name of the thread
// that delivered it, and a log callback that records every line the same
// way. Helpers make the engine policy the tests use and run the outside tools
// (sqlite3) that check the engine.
#pragma once

#include <ondrix/ondrix.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/ProcessThreads.h"
#include "support/ShellCommand.h"
#include "support/TestPolicy.h"
#include "support/WaitLimits.h"

namespace testhost {

// One host callback as the library made it.
struct Callback {
    std::string name;    // the table member's name, e.g. "onEngineStarted"
    std::string thread;  // the delivering thread's name
    std::string args;    // the arguments, joined with '|'
};

// One line handed to the log callback.
struct LogLine {
    std::int32_t level;
    std::string tag;
    std::string message;
    std::string thread;
};

// Everything the library delivered since the last clear. The callbacks have
// no context pointer, so there is one recorder per process. Thread-safe.
class Recorder {
public:
    static Recorder& instance();

    void clear();
    std::vector<Callback> callbacks() const;
    std::vector<LogLine> logLines() const;
    std::vector<Callback> callbacksNamed(const std::string& name) const;

    // Waits until `count` callbacks named `name` have arrived.
    bool waitForCallbacks(const std::string& name, std::size_t count, int timeoutMs = testsupport::kHangLimitMs) const;
    // Waits until a log line whose message contains `text` has arrived.
    bool waitForLogLine(const std::string& text, int timeoutMs = testsupport::kHangLimitMs) const;

    // Index of the first line at or after `from` whose message contains
    // `text`, or -1.
    static long indexOf(const std::vector<LogLine>& lines, const std::string& text, long from = 0);
    static std::size_t countContaining(const std::vector<LogLine>& lines, const std::string& text);

    void addCallback(Callback callback);
    void addLogLine(LogLine line);

private:
    Recorder() = default;
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs) const;
};

// A table with every slot set to a recording function (the reserved ones
// too, so a call of one would show).
const EventCallbackTable& recordingTable();

// The log callback that records into the Recorder.
void recordLogLine(std::int32_t level, const char* tag, const char* message);

// The calling thread's name: the library's registry first, else the
// kernel's (at most 15 characters).
std::string currentThreadName();

// Names of the process's threads as the kernel keeps them.
inline std::multiset<std::string> processThreadNames() {
    return testsupport::threadNames();
}

// Polls `condition` every 10 ms until it holds or `timeoutMs` passes.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = testsupport::kHangLimitMs) {
    return testsupport::waitFor(condition, timeoutMs);
}

// Waits until every task the engine's main thread had queued has run, and
// the tasks those queued on it in turn, `rounds` deep (captured audio takes
// two: the block, then its processing). Each round asks that thread about a
// group that does not exist and waits for its answer in the log.
bool drainEngineThread(int rounds = 2);

// The shared self-signed test certificate and key (made by the openssl CLI).
using testsupport::testIdentity;

// The policy every host test uses: data in `dataDirectory`, "lo" as the
// interface, the watchdog, timelines and hardware audio off, the test
// identity, the database as a file in the data folder. `patch` is merged
// over it (a null value removes a key).
nlohmann::json testPolicy(const std::string& dataDirectory, const nlohmann::json& patch = nlohmann::json::object());

inline constexpr const char* kTestUserIdentity = R"({"userId":"host-test","displayName":"Host Test"})";

// Runs `command` through /bin/sh and returns its standard output; `status`
// receives the exit status.
inline std::string runShell(const std::string& command, int* status = nullptr) {
    testsupport::ShellResult result = testsupport::runShell(command);
    if (status != nullptr) {
        *status = result.exitCode;
    }
    return std::move(result.output);
}

// The sqlite3 command-line tool on `databaseFile`, waiting out the engine's
// writes; the SQL and options follow.
std::string sqliteCommand(const std::string& databaseFile);

// The value of `key` in the engine database's key-value table, read with the
// sqlite3 command-line tool ("" when absent).
std::string databaseValue(const std::string& databaseFile, const std::string& key);

using testsupport::shellQuote;

// A talk spurt in group_peer.py's script form: `packets` 20 ms G.711 packets
// of a `toneHz` tone from talker `ssrc` (alias "alice", priority 2; the first
// with the marker and the start flag) from sequence number `firstSeq` and
// time stamp `firstTs`, then the three packets with the end flag.
inline nlohmann::json talkSpurtScript(std::uint32_t ssrc, int firstSeq, std::uint32_t firstTs, int packets,
                                      int toneHz = 1000) {
    nlohmann::json script = nlohmann::json::array();
    for (int i = 0; i < packets; ++i) {
        script.push_back({{"ssrc", ssrc},
                          {"seq", firstSeq + i},
                          {"ts", firstTs + 160 * i},
                          {"marker", i == 0 ? 1 : 0},
                          {"tone", toneHz},
                          {"ext", {{"flags", i == 0 ? 0x40 : 0}, {"priority", 2}, {"alias", "alice"}}}});
    }
    for (int i = 0; i < 3; ++i) {
        script.push_back({{"ssrc", ssrc},
                          {"seq", firstSeq + packets + i},
                          {"ts", firstTs + 160 * (packets - 1)},
                          {"ext", {{"flags", 0x02}, {"priority", 2}, {"alias", "alice"}}}});
    }
    return script;
}

}  // namespace testhost
