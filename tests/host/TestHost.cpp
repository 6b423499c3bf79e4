/*
 * Records what the engine library delivers to its host, so that tests can wait for it and inspect
 * it afterwards. The table's lambdas and the log function run on whichever thread the library
 * calls them from. They turn their arguments into owned strings and append them through the single
 * Recorder to two vectors under one mutex, then wake the waiters. Tests read copies of those
 * vectors or block until an entry arrives. The remaining helpers build on this: draining asks the
 * engine a question and waits for its log line, while others prepare a policy or query the
 * database through the shell.
 */
#include "host/TestHost.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <type_traits>

namespace testhost {

namespace {

std::mutex gMutex;
// Signalled after each append to either vector; clear() does not signal it.
std::condition_variable gChanged;
std::vector<Callback> gCallbacks;  // guarded by gMutex
std::vector<LogLine> gLogLines;    // guarded by gMutex

// Only const char* is read as text. Any other pointer is reduced to whether it is null, since its
// length and layout are unknown here, and the remaining types go through std::to_string, so a bool
// becomes 1 or 0.
template <typename T>
std::string argumentText(T value) {
    if constexpr (std::is_same_v<T, const char*>) {
        return value != nullptr ? std::string(value) : std::string("<null>");
    } else if constexpr (std::is_pointer_v<T>) {
        return value != nullptr ? std::string("<data>") : std::string("<null data>");
    } else {
        return std::to_string(value);
    }
}

template <typename... Args>
void record(const char* name, Args... args) {
    // The fold runs left to right and puts the separator in only once something is there: ("grp",
    // 3) gives "grp|3", while an empty leading string leaves no trace, so ("", 5) gives "5".
    std::string joined;
    ((joined += (joined.empty() ? "" : "|") + argumentText(args)), ...);
    Recorder::instance().addCallback({name, currentThreadName(), joined});
}

EventCallbackTable makeRecordingTable() {
    EventCallbackTable table{};
// The lambdas capture nothing, so they convert to plain function pointers, and auto... takes its
// parameter types from the member assigned to. #member makes the recorded name match the table
// member exactly.
#define ONDRIX_RECORD(member) table.member = [](auto... args) { record(#member, args...); }
#define ONDRIX_RECORD_RESERVED(member) table.member = [] { record(#member); }
    ONDRIX_RECORD(onEngineStarted);
    ONDRIX_RECORD(onEngineStopped);
    ONDRIX_RECORD(onVpLeafPausingConnectionAttempt);
    ONDRIX_RECORD(onVpLeafConnecting);
    ONDRIX_RECORD(onVpLeafConnected);
    ONDRIX_RECORD(onVpLeafDisconnected);
    ONDRIX_RECORD(onVpLeafRoundtripReport);
    ONDRIX_RECORD(onGroupCreated);
    ONDRIX_RECORD(onGroupCreateFailed);
    ONDRIX_RECORD(onGroupDeleted);
    ONDRIX_RECORD(onGroupConnected);
    ONDRIX_RECORD(onGroupConnectFailed);
    ONDRIX_RECORD(onGroupDisconnected);
    ONDRIX_RECORD(onGroupJoined);
    ONDRIX_RECORD(onGroupJoinFailed);
    ONDRIX_RECORD(onGroupLeft);
    ONDRIX_RECORD(onGroupMembershipCountChanged);
    ONDRIX_RECORD(onGroupNodeDiscovered);
    ONDRIX_RECORD(onGroupNodeRediscovered);
    ONDRIX_RECORD(onGroupNodeUndiscovered);
    ONDRIX_RECORD(onGroupRxStarted);
    ONDRIX_RECORD(onGroupRxEnded);
    ONDRIX_RECORD(onGroupRxSpeakersChanged);
    ONDRIX_RECORD(onGroupRxMuted);
    ONDRIX_RECORD(onGroupRxUnmuted);
    ONDRIX_RECORD(onGroupTxStarted);
    ONDRIX_RECORD(onGroupTxEnded);
    ONDRIX_RECORD(onGroupTxFailed);
    ONDRIX_RECORD(onGroupTxUsurpedByPriority);
    ONDRIX_RECORD(onGroupMaxTxTimeExceeded);
    ONDRIX_RECORD(onGroupTxMuted);
    ONDRIX_RECORD(onGroupTxUnmuted);
    ONDRIX_RECORD(onGroupAssetDiscovered);
    ONDRIX_RECORD(onGroupAssetRediscovered);
    ONDRIX_RECORD(onGroupAssetUndiscovered);
    ONDRIX_RECORD_RESERVED(reserved35);
    ONDRIX_RECORD_RESERVED(reserved36);
    ONDRIX_RECORD_RESERVED(reserved37);
    ONDRIX_RECORD(onGroupBlobSent);
    ONDRIX_RECORD(onGroupBlobSendFailed);
    ONDRIX_RECORD(onGroupBlobReceived);
    ONDRIX_RECORD(onGroupRtpSent);
    ONDRIX_RECORD(onGroupRtpSendFailed);
    ONDRIX_RECORD(onGroupRtpReceived);
    ONDRIX_RECORD(onGroupRawSent);
    ONDRIX_RECORD(onGroupRawSendFailed);
    ONDRIX_RECORD(onGroupRawReceived);
    ONDRIX_RECORD(onGroupTimelineEventStarted);
    ONDRIX_RECORD(onGroupTimelineEventUpdated);
    ONDRIX_RECORD(onGroupTimelineEventEnded);
    ONDRIX_RECORD(onGroupTimelineReport);
    ONDRIX_RECORD(onGroupTimelineReportFailed);
    ONDRIX_RECORD(onGroupTimelineGroomed);
    ONDRIX_RECORD(onGroupHealthReport);
    ONDRIX_RECORD(onGroupHealthReportFailed);
    ONDRIX_RECORD(onBridgeCreated);
    ONDRIX_RECORD(onBridgeCreateFailed);
    ONDRIX_RECORD(onBridgeDeleted);
    ONDRIX_RECORD(onGroupStatsReport);
    ONDRIX_RECORD(onGroupStatsReportFailed);
    ONDRIX_RECORD(onGroupRxVolumeChanged);
    ONDRIX_RECORD(onGroupRxDtmf);
    ONDRIX_RECORD(onEngineAudioDevicesRefreshed);
    ONDRIX_RECORD(onGroupReconfigured);
    ONDRIX_RECORD(onGroupReconfigurationFailed);
    ONDRIX_RECORD_RESERVED(reserved65);
    ONDRIX_RECORD_RESERVED(reserved66);
    ONDRIX_RECORD_RESERVED(reserved67);
    ONDRIX_RECORD(onEngineGroupByGroupPcmPowerLevels);
    ONDRIX_RECORD(onEngineAudioDeviceEvent);
#undef ONDRIX_RECORD
#undef ONDRIX_RECORD_RESERVED
    return table;
}

}  // namespace

Recorder& Recorder::instance() {
    static Recorder recorder;
    return recorder;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(gMutex);
    gCallbacks.clear();
    gLogLines.clear();
}

// Returns a copy made under the lock, so the caller can walk it while the library keeps appending.
std::vector<Callback> Recorder::callbacks() const {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCallbacks;
}

std::vector<LogLine> Recorder::logLines() const {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLogLines;
}

std::vector<Callback> Recorder::callbacksNamed(const std::string& name) const {
    std::vector<Callback> named;
    // The loop runs over a temporary copy, so moving entries out of it leaves the recorded ones
    // intact.
    for (Callback& callback : callbacks()) {
        if (callback.name == name) {
            named.push_back(std::move(callback));
        }
    }
    return named;
}

// The condition is evaluated with gMutex held, once before any waiting and again on each wakeup.
// It must therefore read the vectors directly: calling callbacks() or logLines() from it would
// lock the same non-recursive mutex twice. On timeout the result is the condition's last value.
bool Recorder::waitUntil(const std::function<bool()>& condition, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(gMutex);
    return gChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), condition);
}

// Entries recorded before the call count too, so clear() first when only new ones matter.
bool Recorder::waitForCallbacks(const std::string& name, std::size_t count, int timeoutMs) const {
    return waitUntil(
        [&] {
            std::size_t seen = 0;
            for (const Callback& callback : gCallbacks) {
                seen += callback.name == name ? 1 : 0;
            }
            return seen >= count;
        },
        timeoutMs);
}

bool Recorder::waitForLogLine(const std::string& text, int timeoutMs) const {
    return waitUntil([&] { return indexOf(gLogLines, text) >= 0; }, timeoutMs);
}

long Recorder::indexOf(const std::vector<LogLine>& lines, const std::string& text, long from) {
    // A negative start is treated as 0, and a start past the end finds nothing.
    for (long i = from < 0 ? 0 : from; i < static_cast<long>(lines.size()); ++i) {
        if (lines[i].message.find(text) != std::string::npos) {
            return i;
        }
    }
    return -1;
}

// Counts lines, not occurrences: a line holding the text twice adds one.
std::size_t Recorder::countContaining(const std::vector<LogLine>& lines, const std::string& text) {
    std::size_t count = 0;
    for (const LogLine& line : lines) {
        count += line.message.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

void Recorder::addCallback(Callback callback) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gCallbacks.push_back(std::move(callback));
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once. All are
    // woken because each may wait for a different condition.
    gChanged.notify_all();
}

void Recorder::addLogLine(LogLine line) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gLogLines.push_back(std::move(line));
    }
    gChanged.notify_all();
}

const EventCallbackTable& recordingTable() {
    static const EventCallbackTable table = makeRecordingTable();
    return table;
}

void recordLogLine(std::int32_t level, const char* tag, const char* message) {
    Recorder::instance().addLogLine(
        {level, tag != nullptr ? tag : "<null>", message != nullptr ? message : "<null>", currentThreadName()});
}

std::string currentThreadName() {
    char name[128];
    PlatformGetThreadName(name, sizeof(name));
    if (name[0] == '\0') {
        pthread_getname_np(pthread_self(), name, sizeof(name));
    }
    return name;
}

nlohmann::json testPolicy(const std::string& dataDirectory, const nlohmann::json& patch) {
    nlohmann::json policy = testsupport::basePolicy(dataDirectory);
    policy["database"] = {{"type", 2}};
    // Merged last, so the patch can override the database setting too. Objects merge key by key: a
    // patch that only adds another key under "database" keeps type 2.
    policy.merge_patch(patch);
    return policy;
}

bool drainEngineThread(int rounds) {
    // Numbers continue across calls, so no request reuses a name and an older answer in the log
    // cannot end the wait. Two default calls ask about drain-1 and drain-2, then drain-3 and
    // drain-4. The closing quote in the searched text keeps drain-1 from matching drain-12.
    static std::atomic<int> asked{0};
    for (int round = 0; round < rounds; ++round) {
        const std::string group = "drain-" + std::to_string(++asked);
        // The next round is asked only after this one is answered, which puts it behind whatever
        // was queued in the meantime.
        if (ondrixMuteGroupRx(group.c_str()) != ONDRIX_OK ||
            !Recorder::instance().waitForLogLine("muteGroupRx/group '" + group + "' not found")) {
            return false;
        }
    }
    return true;
}

std::string sqliteCommand(const std::string& databaseFile) {
    // The engine may be writing: wait for its lock rather than fail.
    return "/usr/bin/sqlite3 -cmd '.timeout " + std::to_string(testsupport::kHangLimitMs) + "' " +
           shellQuote(databaseFile);
}

std::string databaseValue(const std::string& databaseFile, const std::string& key) {
    std::string value = runShell(sqliteCommand(databaseFile) +
                                 " \"SELECT key_value FROM engine_kv_pairs WHERE key_name = '" + key + "';\"");
    // The tool ends its output with a newline that is not part of the value.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
        value.pop_back();
    }
    return value;
}

}  // namespace testhost
