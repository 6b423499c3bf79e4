// The operation and utility exports at the C boundary: their checks in
// order (-2 before ondrixInitialize, -5 before ondrixStart), the refusal of
// the exports whose engine part is not in this build, the utility exports
// that need no engine, sample missions, the watchdog switch and mission id,
// and the host timer driven by the engine's core timers.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/ApiLayer.h"
#include "certstore/CertStore.h"
#include "discovery/MissionGenerator.h"
#include "engine/Engine.h"
#include "engine/EngineTestSupport.h"
#include "engine/EngineVersion.h"
#include "foundation/Logger.h"
#include "foundation/RecordingLogger.h"
#include "support/TestPolicy.h"
#include "support/WaitLimits.h"

namespace {

constexpr const char* kIdentity = R"({"userId":"tester","displayName":"Export Test"})";
constexpr const char* kTag = "====OndrixInterface====";

// One engine export and a call of it.
struct RefusedExport {
    // Also the name searched for in the log lines, so it must be spelled exactly as the export
    // writes it.
    const char* name;
    // True when an initialised but stopped engine must answer ONDRIX_NOT_STARTED; false when
    // initialisation alone is enough.
    bool needsStarted;
    std::function<int32_t()> call;
};

// The group, bridge and presence exports (all need a started engine),
// called with null or empty arguments wherever they take any.
const std::vector<RefusedExport>& groupExports() {
    // Built on the first call and returned by reference afterwards. Most arguments are null, so a
    // call that comes back with a state error also shows that the state was checked before the
    // arguments.
    static const std::vector<RefusedExport> table = {
        {"ondrixCreateGroup", true, [] { return ondrixCreateGroup(nullptr); }},
        {"ondrixCreateBridge", true, [] { return ondrixCreateBridge(nullptr); }},
        {"ondrixJoinGroup", true, [] { return ondrixJoinGroup(nullptr); }},
        {"ondrixLeaveGroup", true, [] { return ondrixLeaveGroup(nullptr); }},
        {"ondrixDeleteGroup", true, [] { return ondrixDeleteGroup(nullptr); }},
        {"ondrixDeleteBridge", true, [] { return ondrixDeleteBridge(nullptr); }},
        {"ondrixReconfigureGroup", true, [] { return ondrixReconfigureGroup(nullptr, nullptr); }},
        {"ondrixSetGroupRules", true, [] { return ondrixSetGroupRules(nullptr, nullptr); }},
        {"ondrixBeginGroupTx", true, [] { return ondrixBeginGroupTx(nullptr, -1, 0xffffffffu); }},
        {"ondrixBeginGroupTxAdvanced", true, [] { return ondrixBeginGroupTxAdvanced(nullptr, "{}"); }},
        {"ondrixEndGroupTx", true, [] { return ondrixEndGroupTx(nullptr); }},
        {"ondrixMuteGroupRx", true, [] { return ondrixMuteGroupRx(nullptr); }},
        {"ondrixUnmuteGroupRx", true, [] { return ondrixUnmuteGroupRx(nullptr); }},
        {"ondrixMuteGroupTx", true, [] { return ondrixMuteGroupTx(nullptr); }},
        {"ondrixUnmuteGroupTx", true, [] { return ondrixUnmuteGroupTx(nullptr); }},
        {"ondrixSetGroupRxTag", true, [] { return ondrixSetGroupRxTag(nullptr, 0xffff); }},
        {"ondrixSetGroupRxVolume", true, [] { return ondrixSetGroupRxVolume(nullptr, -1, 1000); }},
        {"ondrixRegisterGroupRtpHandler", true, [] { return ondrixRegisterGroupRtpHandler(nullptr, 96); }},
        {"ondrixUnregisterGroupRtpHandler", true, [] { return ondrixUnregisterGroupRtpHandler(nullptr, 96); }},
        {"ondrixSendGroupBlob", true, [] { return ondrixSendGroupBlob(nullptr, nullptr, 4, nullptr); }},
        {"ondrixSendGroupRaw", true, [] { return ondrixSendGroupRaw(nullptr, nullptr, 4, nullptr); }},
        {"ondrixSendGroupRtp", true, [] { return ondrixSendGroupRtp(nullptr, nullptr, 4, nullptr); }},
        {"ondrixQueryGroupHealth", true, [] { return ondrixQueryGroupHealth(nullptr); }},
        {"ondrixQueryGroupStats", true, [] { return ondrixQueryGroupStats(nullptr); }},
        {"ondrixQueryGroupTimeline", true, [] { return ondrixQueryGroupTimeline(nullptr, nullptr); }},
        {"ondrixAddGroupTimelineEvent", true, [] { return ondrixAddGroupTimelineEvent(nullptr, nullptr, nullptr, 8); }},
        {"ondrixUpdateGroupTimelineEvent", true,
         [] { return ondrixUpdateGroupTimelineEvent(nullptr, nullptr, nullptr, 0); }},
        {"ondrixDeleteGroupTimelineEvent", true, [] { return ondrixDeleteGroupTimelineEvent(nullptr, nullptr); }},
        {"ondrixUpdatePresenceDescriptor", true, [] { return ondrixUpdatePresenceDescriptor(nullptr, nullptr, 1); }},
        {"ondrixBeginGroupPcmPowerTracking", true, [] { return ondrixBeginGroupPcmPowerTracking(nullptr); }},
        {"ondrixEndGroupPcmPowerTracking", true, [] { return ondrixEndGroupPcmPowerTracking(nullptr); }},
    };
    return table;
}

// The services the host reports (they need a started engine).
const std::vector<RefusedExport>& serviceExports() {
    static const std::vector<RefusedExport> table = {
        {"ondrixPlatformServiceDiscovered", true, [] { return ondrixPlatformServiceDiscovered(nullptr, nullptr); }},
        {"ondrixPlatformServiceRediscovered", true, [] { return ondrixPlatformServiceRediscovered(nullptr, nullptr); }},
        {"ondrixPlatformServiceUndiscovered", true, [] { return ondrixPlatformServiceUndiscovered(nullptr); }},
    };
    return table;
}

// Both tables, and the platform changes, which need only initialisation.
std::vector<RefusedExport> engineExports() {
    // A copy, so the rows added here and by the callers do not reach the shared static table.
    std::vector<RefusedExport> rows = groupExports();
    // begin() and end() come from two calls, which is valid only because serviceExports returns
    // the same vector each time.
    rows.insert(rows.end(), serviceExports().begin(), serviceExports().end());
    rows.push_back({"ondrixPlatformNotifyChanges", false, [] { return ondrixPlatformNotifyChanges(nullptr); }});
    return rows;
}

// Builds the warning of an export that has no engine part. The tests in this file expect to find
// it zero times, so the wording has to stay in step with the exports for those counts to mean
// anything.
std::string refusal(const char* name) {
    return std::string(name) + " is not available in this build";
}

// Host timer events, recorded from "engineMainQ".
struct TimerEvents {
    // The engine's thread writes the codes and thread names while the test's thread reads them, so
    // both sides take this lock.
    std::mutex mutex;
    std::vector<int32_t> codes;
    std::set<std::string> threads;

    // Takes the lock itself, so it must not be called with `mutex` already held: a std::mutex
    // cannot be locked twice by one thread.
    std::size_t count(int32_t code) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (int32_t c : codes) {
            n += c == code ? 1 : 0;
        }
        return n;
    }
    std::size_t total() {
        std::lock_guard<std::mutex> lock(mutex);
        return codes.size();
    }
};

// The timer callback receives only a code and a value, so it reaches the current test's record
// through this pointer.
TimerEvents* gTimerEvents = nullptr;

// Stores the code in order of arrival and the name of the thread that made the call. The names go
// into a set, so a single unexpected thread shows up as an extra element however many ticks came
// from the right one.
void recordTimerEvent(int32_t code, uint64_t /*value*/) {
    char name[64];
    PlatformGetThreadName(name, sizeof(name));
    std::lock_guard<std::mutex> lock(gTimerEvents->mutex);
    gTimerEvents->codes.push_back(code);
    gTimerEvents->threads.insert(name);
}

class OperationExportsTest : public ::testing::Test {
protected:
    // Library set-up comes first because the exports and the recording logger build on it.
    // gTimerEvents is set before a test body can register the callback.
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_EQ(ondrixWin32LibraryInit(), 1);
        log_ = std::make_unique<testsupport::RecordingLogger>();
        gTimerEvents = &timerEvents_;
    }

    // The engine is shut down before the logger and the timer record go away, since its threads
    // may still log or tick until then. It also runs for tests that never initialised, so
    // ondrixShutdown has to accept that state.
    void TearDown() override {
        ondrixShutdown();
        log_.reset();
        ondrixWin32LibraryDeinit();
        gTimerEvents = nullptr;
    }

    // An ASSERT in a helper leaves only the helper, so after a failure here the calling test still
    // runs on, with the failure recorded.
    void initialize() {
        const std::string policy = enginetest::testPolicy(folder_.path());
        ASSERT_EQ(ondrixInitialize(policy.c_str(), kIdentity, nullptr), ONDRIX_OK);
    }

    void start() {
        initialize();
        ASSERT_EQ(ondrixStart(), ONDRIX_OK);
    }

    // Waits until every request queued on "apiCallQ" so far has run.
    static void drainApiCalls() {
        // Many exports return ONDRIX_OK once their request is queued, before it has run. An empty
        // call queued behind them and waited for tells the test that their effects can now be
        // looked at.
        ASSERT_TRUE(OndrixApi::runApiCallAndWait("drain", [] {}));
    }

    // A position in the log to pass to countSince, so that lines from earlier steps or earlier
    // table rows are not counted again.
    std::size_t mark() const { return log_->lines().size(); }

    // Lines of `level` under `tag` (the interface's by default) written
    // since `from` whose message is exactly `message`.
    std::size_t countSince(std::size_t from, std::int32_t level, const std::string& message,
                           const std::string& tag = kTag) const {
        // `auto` makes this a copy, so the loop works on a fixed list even if engine threads go on
        // logging.
        const auto lines = log_->lines();
        std::size_t n = 0;
        for (std::size_t i = from; i < lines.size(); ++i) {
            // The conditional takes in the whole && chain, so a line adds 1 only if level, tag and
            // message all match.
            n += lines[i].level == level && lines[i].tag == tag && lines[i].message == message ? 1 : 0;
        }
        return n;
    }

    testsupport::ScopedTempDir folder_;
    std::unique_ptr<testsupport::RecordingLogger> log_;
    TimerEvents timerEvents_;
};

// Before initialisation the answer is the same whether or not a row needs a started engine, so
// needsStarted plays no part here. The rows added below are kept out of engineExports because the
// next test makes its own demands on each row of that list, such as ONDRIX_OK for those that need
// no start.
TEST_F(OperationExportsTest, EveryEngineExportRefusesBeforeInitialize) {
    std::vector<RefusedExport> rows = engineExports();
    rows.push_back({"ondrixSetMissionId", false, [] { return ondrixSetMissionId("m"); }});
    rows.push_back({"ondrixEnableWatchdog", false, [] { return ondrixEnableWatchdog(1); }});
    rows.push_back({"ondrixNetworkDeviceRegister", false, [] { return ondrixNetworkDeviceRegister(nullptr, nullptr); }});
    rows.push_back({"ondrixNetworkDeviceUnregister", false, [] { return ondrixNetworkDeviceUnregister(0); }});
    rows.push_back({"ondrixRefreshAudioDevices", true, [] { return ondrixRefreshAudioDevices(); }});
    rows.push_back({"ondrixAudioDeviceRegister", false, [] { return ondrixAudioDeviceRegister(nullptr, nullptr); }});
    rows.push_back({"ondrixAudioDeviceUnregister", false, [] { return ondrixAudioDeviceUnregister(0xffff); }});
    rows.push_back(
        {"ondrixAudioDeviceReadBuffer", false, [] { return ondrixAudioDeviceReadBuffer(1, 1, nullptr, 160); }});
    rows.push_back(
        {"ondrixAudioDeviceWriteBuffer", false, [] { return ondrixAudioDeviceWriteBuffer(1, 1, nullptr, -1); }});
    rows.push_back({"ondrixRegisterForHighResolutionTimerNative", true,
                    [] { return ondrixRegisterForHighResolutionTimerNative(20, &recordTimerEvent); }});
    rows.push_back({"ondrixUnregisterFromHighResolutionTimerNative", true,
                    [] { return ondrixUnregisterFromHighResolutionTimerNative(); }});
    for (const RefusedExport& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken anew for each row, so the counts below concern this one call.
        const std::size_t from = mark();
        // The null and out-of-range arguments do not change the result: the initialisation check
        // comes before the argument checks and the run state check.
        EXPECT_EQ(row.call(), ONDRIX_NOT_INITIALIZED);
        EXPECT_EQ(countSince(from, ILogger::kWarning, std::string("not initialized in ") + row.name), 1u);
        EXPECT_EQ(countSince(from, ILogger::kWarning, refusal(row.name)), 0u);
    }
}

TEST_F(OperationExportsTest, InitializedExportsCheckTheRunStateThenRefuse) {
    initialize();
    for (const RefusedExport& row : engineExports()) {
        SCOPED_TRACE(row.name);
        const std::size_t from = mark();
        if (row.needsStarted) {
            EXPECT_EQ(row.call(), ONDRIX_NOT_STARTED);
            EXPECT_EQ(countSince(from, ILogger::kWarning, std::string("not started in ") + row.name), 1u);
            EXPECT_EQ(countSince(from, ILogger::kWarning, refusal(row.name)), 0u);
        } else {
            // Reached by ondrixPlatformNotifyChanges, the one row in the table without
            // needsStarted; its null argument is accepted.
            EXPECT_EQ(row.call(), ONDRIX_OK);
            EXPECT_EQ(countSince(from, ILogger::kWarning, refusal(row.name)), 0u);
        }
    }
    // Stopping puts the started exports back to -5.
    ASSERT_EQ(ondrixStart(), ONDRIX_OK);
    // The very next call must already be refused, with no wait in between.
    ASSERT_EQ(ondrixStop(), ONDRIX_OK);
    EXPECT_EQ(ondrixJoinGroup("g"), ONDRIX_NOT_STARTED);
}

TEST_F(OperationExportsTest, StartedEngineQueuesTheServicesTheHostReports) {
    start();
    for (const RefusedExport& row : serviceExports()) {
        SCOPED_TRACE(row.name);
        const std::size_t from = mark();
        // Null names and records are accepted at the boundary: ONDRIX_OK says that the request was
        // taken, not that a service was found.
        EXPECT_EQ(row.call(), ONDRIX_OK);
        EXPECT_EQ(countSince(from, ILogger::kWarning, refusal(row.name)), 0u);
    }
    const std::size_t from = mark();
    EXPECT_EQ(ondrixPlatformServiceDiscovered("svc", R"({"type":"_cheetahs._tcp"})"), ONDRIX_OK);
    EXPECT_EQ(ondrixPlatformServiceUndiscovered("svc"), ONDRIX_OK);
    // The service's record shows as the compact JSON it is.
    EXPECT_EQ(countSince(from, ILogger::kDebug, R"(ondrixPlatformServiceDiscovered(svc, {"type":"_cheetahs._tcp"}))"),
              1u);
    EXPECT_EQ(countSince(from, ILogger::kDebug, "ondrixPlatformServiceUndiscovered(svc)"), 1u);
    // Lets the queued requests run, those with null arguments included, and then makes sure that
    // they did not bring the engine down.
    drainApiCalls();
    EXPECT_TRUE(OndrixApi::engine()->isStarted());
}

// The host's timeline query shows in its line escaped, as in the line of
// its failure: U+202E, U+0085 and DEL as escapes, not as they are.
TEST_F(OperationExportsTest, TheTimelineQueryLineShowsTheQueryEscaped) {
    start();
    const std::size_t from = mark();
    EXPECT_EQ(ondrixQueryGroupTimeline("g", "{\"sql\":\"SELECT '\xE2\x80\xAE\xC2\x85\x7F'\"}"), ONDRIX_OK);
    EXPECT_EQ(
        countSince(from, ILogger::kDebug, R"(ondrixQueryGroupTimeline(g, {\"sql\":\"SELECT '\u202e\u0085\x7f'\"}))"),
        1u);
}

// With the engine started, the state checks pass and the arguments themselves decide the result.
// Sends with nothing to copy give ONDRIX_GENERAL_FAILURE, and parameters that do not parse give
// ONDRIX_REQUEST_FAILED.
TEST_F(OperationExportsTest, ArgumentChecksComeBeforeTheRefusal) {
    start();
    const uint8_t byte = 0x7f;
    const std::vector<std::pair<const char*, std::function<int32_t()>>> emptySends = {
        {"ondrixSendGroupBlob", [&] { return ondrixSendGroupBlob("g", &byte, 0, "{}"); }},
        {"ondrixSendGroupRaw", [&] { return ondrixSendGroupRaw("g", &byte, 0, "{}"); }},
        {"ondrixSendGroupRtp", [&] { return ondrixSendGroupRtp("g", nullptr, 0, nullptr); }},
        // Bytes the export cannot copy.
        {"ondrixSendGroupRaw", [&] { return ondrixSendGroupRaw("g", nullptr, 4, "{}"); }},
    };
    for (const auto& [name, send] : emptySends) {
        SCOPED_TRACE(name);
        const std::size_t from = mark();
        EXPECT_EQ(send(), ONDRIX_GENERAL_FAILURE);
        EXPECT_EQ(countSince(from, ILogger::kWarning, refusal(name)), 0u);
        // An empty send is turned down before the debug line that would announce it.
        EXPECT_EQ(countSince(from, ILogger::kDebug, std::string(name) + "(g, 0 bytes)"), 0u);
    }

    // An unclosed object, no text at all, and an object cut off after its key: each fails to parse
    // and must log exactly one error.
    for (const char* params : {"{", "", R"({"reBegin":)"}) {
        SCOPED_TRACE(params);
        const std::size_t from = mark();
        EXPECT_EQ(ondrixBeginGroupTxAdvanced("g", params), ONDRIX_REQUEST_FAILED);
        EXPECT_EQ(countSince(from, ILogger::kError, "failed to deserialize group tx advanced params"), 1u);
        EXPECT_EQ(countSince(from, ILogger::kWarning, refusal("ondrixBeginGroupTxAdvanced")), 0u);
    }

    // The create exports never show their configuration text.
    const std::size_t from = mark();
    EXPECT_EQ(ondrixCreateGroup(R"({"id":"g","cryptoPassword":"0011"})"), ONDRIX_OK);
    // The request runs on the queue, so the lines it writes there must be in the log before the
    // scan below.
    drainApiCalls();
    EXPECT_EQ(countSince(from, ILogger::kDebug, "ondrixCreateGroup(-cfg-)"), 1u);
    // Scans the whole log, not just the lines after the mark, so the text may not turn up under
    // any level or tag.
    for (const auto& line : log_->lines()) {
        EXPECT_EQ(line.message.find("cryptoPassword"), std::string::npos) << line.message;
    }
}

TEST_F(OperationExportsTest, TextExportsBeforeInitializeReturnEmptyText) {
    const std::size_t from = mark();
    EXPECT_STREQ(ondrixGetAudioDevices(), "");
    EXPECT_EQ(countSince(from, ILogger::kWarning, "not initialized"), 1u);
    // The mission exports return the empty text without a line of their own.
    EXPECT_STREQ(ondrixGenerateMission("k", 2, nullptr, nullptr), "");
    EXPECT_STREQ(ondrixGenerateMissionUsingCertStore("k", 3, nullptr, nullptr, nullptr, nullptr, nullptr), "");
    // Still one: the line counted is the one from ondrixGetAudioDevices, so neither mission export
    // added its own.
    EXPECT_EQ(countSince(from, ILogger::kWarning, "not initialized"), 1u);
    // The calls stop at the missing engine and never get as far as looking for a certificate.
    EXPECT_EQ(countSince(from, ILogger::kError, "no certificate and/or key available for mission generation"), 0u);
}

// The mission without the two values that change from call to call.
nlohmann::json withoutTimes(const char* text) {
    // parse throws on text that is not JSON, so the empty text of a failed export fails the test
    // here instead of comparing as a mission.
    nlohmann::json mission = nlohmann::json::parse(text);
    mission["meta"].erase("created");
    mission["generator"].erase("execMs");
    return mission;
}

// The empty text stands for a refused mission and gives an empty hash, without a parse that would
// throw.
std::string fieldHashOf(const std::string& text) {
    return text.empty() ? std::string() : nlohmann::json::parse(text)["generator"].value("fieldHash", "");
}

// Builds the reference mission straight from the generator, without the exports or an engine. Its
// phrase, count, address and name must be the ones the tests pass to the exports, so that the
// field hash depends only on the identity under test.
std::string missionKeyedBy(const testsupport::TestIdentity& identity) {
    return MissionGenerator().generate("alpha", 3, "relay.example", "Ops", identity.certificatePem.c_str(),
                                       identity.keyPem.c_str());
}

TEST_F(OperationExportsTest, MissionsAreKeyedByThePolicyIdentityInAnyRunState) {
    initialize();
    std::size_t from = mark();
    // A text left by an earlier export on this thread is replaced.
    ASSERT_STRNE(ondrixGetNetworkInterfaceDevices(), "");
    // Generated before ondrixStart and kept, so the missions made after the start can be compared
    // with it as whole documents.
    const nlohmann::json stopped = withoutTimes(ondrixGenerateMission("alpha", 3, "relay.example", "Ops"));
    EXPECT_EQ(stopped["name"], "Ops");
    // A count of 3 gives four groups.
    EXPECT_EQ(stopped["groups"].size(), 4u);
    EXPECT_EQ(stopped["groups"][1]["veskapoints"][0]["host"]["address"], "relay.example");
    // Equal hashes show that the export took the identity from the policy, which is the shared
    // test identity.
    EXPECT_EQ(stopped["generator"]["fieldHash"], fieldHashOf(missionKeyedBy(testsupport::testIdentity())));
    EXPECT_EQ(countSince(from, ILogger::kDebug, "ondrixGenerateMission()"), 1u);
    // The plain export goes through the same internal path as the certificate store variant, so
    // one call leaves both lines.
    EXPECT_EQ(countSince(from, ILogger::kDebug, "internal_GenerateMissionUsingCertStore()"), 1u);

    ASSERT_EQ(ondrixStart(), ONDRIX_OK);
    EXPECT_EQ(withoutTimes(ondrixGenerateMission("alpha", 3, "relay.example", "Ops")), stopped);
    // Empty store arguments mean the policy's identity too.
    EXPECT_EQ(withoutTimes(ondrixGenerateMissionUsingCertStore("alpha", 3, "relay.example", "Ops", "", nullptr, "")),
              stopped);

    // The generator's refusals reach the host as the empty text; a huge
    // count returns at once.
    from = mark();
    EXPECT_STREQ(ondrixGenerateMission(nullptr, 3, nullptr, nullptr), "");
    EXPECT_STREQ(ondrixGenerateMission("alpha", 2000000000, nullptr, nullptr), "");
    EXPECT_TRUE(log_->has(ILogger::kError, "MissionGenerator", "mission generation needs a key phrase"));
    EXPECT_TRUE(
        log_->has(ILogger::kError, "MissionGenerator", "mission group count 2000000000 is above the limit of 1000"));
    // Generating in any run state must leave the engine as it was, refusals included.
    drainApiCalls();
    EXPECT_TRUE(OndrixApi::engine()->isStarted());
}

TEST_F(OperationExportsTest, MissionsAreKeyedByAStoredCertificate) {
    // The policy uses `own`, while `other` is made fresh for this test. A mission keyed by `other`
    // can therefore only have got its key from the store file.
    const testsupport::TestIdentity& own = testsupport::testIdentity();
    const testsupport::TestIdentity other = testsupport::makeTestIdentity();
    ASSERT_FALSE(other.certificatePem.empty());
    const std::string store = folder_.file("missions.certstore");
    const char* password = "0a0b0c0d";
    {
        // The inner scope ends the writer before the exports open the same file.
        CertStore writer;
        ASSERT_TRUE(writer.create(store.c_str(), password));
        ASSERT_TRUE(
            writer.setCertificatePem("tagged", other.certificatePem.c_str(), other.keyPem.c_str(), "-enginedefault"));
        ASSERT_TRUE(writer.setCertificatePem("named", own.certificatePem.c_str(), own.keyPem.c_str(), ""));
        // Shares the tag and the certificate with "tagged" but has no key. The rows with an empty
        // or null id therefore also show that the tagged element with a key is the one used.
        ASSERT_TRUE(writer.setCertificatePem("keyless", other.certificatePem.c_str(), nullptr, "-enginedefault"));
    }
    initialize();
    const std::string missing = folder_.file("missing.certstore");
    const struct {
        const char* name;
        std::string file;
        const char* password;
        const char* id;
        // When set, the row expects the same field hash as a mission built directly with this
        // identity.
        const testsupport::TestIdentity* keyedBy;  // null: refused
    } cases[] = {
        {"the element tagged -enginedefault", store, password, "", &other},
        {"a null id is the tagged element", store, password, nullptr, &other},
        {"the element named", store, password, "named", &own},
        {"an element without a key", store, password, "keyless", nullptr},
        {"an element not in the store", store, password, "absent", nullptr},
        {"a wrong password", store, "ffffffff", "", nullptr},
        {"a file that does not exist", missing, password, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = mark();
        // Copied into a std::string because the returned text is overwritten by the next text
        // export on this thread.
        const std::string mission =
            ondrixGenerateMissionUsingCertStore("alpha", 3, "relay.example", "Ops", c.file.c_str(), c.password, c.id);
        EXPECT_EQ(countSince(from, ILogger::kDebug, "ondrixGenerateMissionUsingCertStore()"), 1u);
        if (c.keyedBy != nullptr) {
            EXPECT_EQ(fieldHashOf(mission), fieldHashOf(missionKeyedBy(*c.keyedBy)));
        } else {
            EXPECT_EQ(mission, "");
            // Logged under the tag "Engine" instead of the interface's. A missing key, an unknown
            // element, a wrong password and an absent file all end in this one line.
            EXPECT_EQ(countSince(from, ILogger::kError, "no certificate and/or key available for mission generation",
                                 "Engine"),
                      1u);
        }
    }
}

TEST_F(OperationExportsTest, UtilityExportsWorkWithoutAnEngine) {
    EXPECT_STREQ(ondrixGetVersion(), kEngineVersion);
    // Compares the two pointers, not the characters: the version is one fixed text that later
    // calls do not replace.
    EXPECT_EQ(ondrixGetVersion(), ondrixGetVersion());
    EXPECT_STREQ(ondrixGetHardwareReport(), "");

    int target = 0;
    const struct {
        const char* text;
        void* result;
        int32_t expected;
    } validations[] = {
        {nullptr, &target, ONDRIX_GENERAL_FAILURE},   {"", &target, ONDRIX_GENERAL_FAILURE},
        {"{}", nullptr, ONDRIX_GENERAL_FAILURE},      {"{}", &target, ONDRIX_REQUEST_FAILED},
        {"not json", &target, ONDRIX_REQUEST_FAILED},
    };
    // A missing text or result pointer gives ONDRIX_GENERAL_FAILURE. With both present the result
    // is ONDRIX_REQUEST_FAILED, for the well-formed "{}" just as for text that is not JSON.
    for (const auto& v : validations) {
        EXPECT_EQ(ondrixValidateConfiguration(v.text, v.result), v.expected) << (v.text ? v.text : "null");
    }
}

// Runs `command` and returns what it printed.
std::string commandOutput(const std::string& command) {
    std::string out;
    // The pipe carries standard output only. If it cannot be opened the result is empty, the same
    // as for a command that prints nothing.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char chunk[4096];
    // fread returns 0 at the end of the output or on an error, which ends the loop. The chunk has
    // no terminating zero, so the count is passed on.
    while (std::size_t n = fread(chunk, 1, sizeof(chunk), pipe)) {
        out.append(chunk, n);
    }
    pclose(pipe);
    return out;
}

TEST_F(OperationExportsTest, NetworkInterfaceListMatchesTheSystem) {
    const nlohmann::json listed = nlohmann::json::parse(ondrixGetNetworkInterfaceDevices());
    ASSERT_TRUE(listed.contains("list"));
    // Pairs of interface name and address, for family 2 only, because the system's list below is
    // asked for IPv4 alone. The pair matters: an address listed under the wrong interface will not
    // be found.
    std::set<std::pair<std::string, std::string>> ours;
    bool sawLoopback = false;
    for (const auto& device : listed["list"]) {
        for (const char* key : {"name", "friendlyName", "description", "family", "address", "available", "isLoopback",
                                "supportsMulticast", "hardwareAddress"}) {
            EXPECT_TRUE(device.contains(key)) << key << " missing in " << device.dump();
        }
        const int family = device.value("family", 0);
        EXPECT_TRUE(family == 2 || family == 23) << device.dump();
        if (family == 2) {
            ours.emplace(device["name"].get<std::string>(), device["address"].get<std::string>());
        }
        // The loopback address is a fixed point to look for on a Linux host, whatever other
        // interfaces it has.
        if (device["name"] == "lo" && device["address"] == "127.0.0.1") {
            sawLoopback = true;
            EXPECT_TRUE(device["isLoopback"].get<bool>());
            EXPECT_TRUE(device["available"].get<bool>());
        }
    }
    EXPECT_TRUE(sawLoopback) << listed.dump();

    // Every IPv4 address that iproute2 reports appears under its interface.
    const nlohmann::json system = nlohmann::json::parse(commandOutput("ip -j -4 addr show"), nullptr, false);
    ASSERT_TRUE(system.is_array());
    for (const auto& link : system) {
        // A link without addresses has nothing to match, so an absent list counts as an empty one.
        for (const auto& address : link.value("addr_info", nlohmann::json::array())) {
            const std::pair<std::string, std::string> expected(link.value("ifname", ""), address.value("local", ""));
            EXPECT_EQ(ours.count(expected), 1u) << expected.first << " " << expected.second;
        }
    }
}

TEST_F(OperationExportsTest, ResultTextBelongsToTheCallingThread) {
    // The pointer is kept on purpose, and the copy taken next preserves the characters for the
    // comparison after the other thread has made its call.
    const char* mine = ondrixGetNetworkInterfaceDevices();
    const std::string copy = mine;
    std::thread other([] { EXPECT_STREQ(ondrixGetHardwareReport(), ""); });
    // Joined before the comparison, so the other thread's export has certainly run by then.
    other.join();
    EXPECT_EQ(std::string(mine), copy);
    EXPECT_STREQ(ondrixGetHardwareReport(), "");
    EXPECT_STREQ(mine, "");  // the same thread's next text export replaced it
}

TEST_F(OperationExportsTest, MissionIdAndWatchdogNeedOnlyInitialisation) {
    initialize();
    EXPECT_EQ(ondrixSetMissionId("{mission-one}"), ONDRIX_OK);
    EXPECT_EQ(ondrixEnableWatchdog(0), ONDRIX_OK);
    // The id is set by a queued request, so it can be read from the engine only after the queue
    // has drained.
    drainApiCalls();
    EXPECT_EQ(OndrixApi::engine()->missionId(), "{mission-one}");

    ASSERT_EQ(ondrixStart(), ONDRIX_OK);
    // A null mission id is the empty text; the caller's text may go at once.
    EXPECT_EQ(ondrixSetMissionId(nullptr), ONDRIX_OK);
    {
        std::string transient = "{mission-two}";
        EXPECT_EQ(ondrixSetMissionId(transient.c_str()), ONDRIX_OK);
        // Overwrites the characters as soon as the export returns. Had the queued request kept
        // only the pointer, the engine would not end up with "{mission-two}".
        transient.assign(transient.size(), 'x');
    }
    EXPECT_EQ(ondrixEnableWatchdog(1), ONDRIX_OK);
    drainApiCalls();
    EXPECT_EQ(OndrixApi::engine()->missionId(), "{mission-two}");
}

TEST_F(OperationExportsTest, HostTimerTicksOnTheEngineThreadUntilUnregistered) {
    initialize();
    // The arguments are valid, so only the run state can be the cause of this refusal.
    EXPECT_EQ(ondrixRegisterForHighResolutionTimerNative(20, &recordTimerEvent), ONDRIX_NOT_STARTED);
    ASSERT_EQ(ondrixStart(), ONDRIX_OK);
    // Nothing registered: interval 0 and a null callback act as unregister.
    EXPECT_EQ(ondrixRegisterForHighResolutionTimerNative(0, &recordTimerEvent), ONDRIX_OK);
    EXPECT_EQ(ondrixRegisterForHighResolutionTimerNative(20, nullptr), ONDRIX_OK);
    EXPECT_EQ(ondrixUnregisterFromHighResolutionTimerNative(), ONDRIX_OK);

    // There is one slot for the host timer. While it is taken, a further registration is refused,
    // whether it repeats the same interval or asks for another.
    ASSERT_EQ(ondrixRegisterForHighResolutionTimerNative(20, &recordTimerEvent), ONDRIX_OK);
    EXPECT_EQ(ondrixRegisterForHighResolutionTimerNative(20, &recordTimerEvent), ONDRIX_ALREADY_REGISTERED);
    EXPECT_EQ(ondrixRegisterForHighResolutionTimerNative(50, &recordTimerEvent), ONDRIX_ALREADY_REGISTERED);
    // Code 3 closes a tick, so once five of them are recorded there must be at least five of codes
    // 1 and 2 as well.
    ASSERT_TRUE(enginetest::waitFor([&] { return timerEvents_.count(3) >= 5; }, testsupport::kHangLimitMs));
    EXPECT_GE(timerEvents_.count(1), 5u);
    EXPECT_GE(timerEvents_.count(2), 5u);
    {
        // The members are read directly here, so the lock is taken by hand; count() and total()
        // would lock again and must stay outside this block.
        std::lock_guard<std::mutex> lock(timerEvents_.mutex);
        EXPECT_EQ(timerEvents_.threads, std::set<std::string>{"engineMainQ"});
        // Each tick comes as pre-tick, tick, post-tick.
        for (std::size_t i = 0; i + 2 < timerEvents_.codes.size(); i += 3) {
            EXPECT_EQ(timerEvents_.codes[i], 1);
            EXPECT_EQ(timerEvents_.codes[i + 1], 2);
            EXPECT_EQ(timerEvents_.codes[i + 2], 3);
        }
    }
    // The refused registrations added nothing: the one accepted registration owns one core timer.
    EXPECT_EQ(OndrixApi::engine()->coreTimerCount(), 1u);

    ASSERT_EQ(ondrixUnregisterFromHighResolutionTimerNative(), ONDRIX_OK);
    // The timer is removed by a queued request, so the total is taken only after the queue has
    // drained; a last tick might otherwise still be counted.
    drainApiCalls();
    EXPECT_EQ(OndrixApi::engine()->coreTimerCount(), 0u);
    const std::size_t afterUnregister = timerEvents_.total();
    // 150 ms covers seven full intervals of 20 ms, long enough for a timer that was still running
    // to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(timerEvents_.total(), afterUnregister);
}

TEST_F(OperationExportsTest, HostTimerRegistrationOutlivesARestart) {
    start();
    ASSERT_EQ(ondrixRegisterForHighResolutionTimerNative(20, &recordTimerEvent), ONDRIX_OK);
    // Three codes make one complete tick, which proves that the timer ran before the stop.
    ASSERT_TRUE(enginetest::waitFor([&] { return timerEvents_.total() >= 3; }, testsupport::kHangLimitMs));
    ASSERT_EQ(ondrixStop(), ONDRIX_OK);
    // The restart waits until the run state says stopped, so that it does not overlap with the
    // stop.
    ASSERT_TRUE(enginetest::waitFor([] { return OndrixApi::runState() == rsStopped; }, testsupport::kHangLimitMs));
    ASSERT_EQ(ondrixStart(), ONDRIX_OK);

    // The stop dropped the engine's timers, the slot stays: silent and -9.
    drainApiCalls();
    EXPECT_EQ(OndrixApi::engine()->coreTimerCount(), 0u);
    const std::size_t afterRestart = timerEvents_.total();
    // Five intervals of 20 ms without a new code show that the restart did not revive the timer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(timerEvents_.total(), afterRestart);
    EXPECT_EQ(ondrixRegisterForHighResolutionTimerNative(20, &recordTimerEvent), ONDRIX_ALREADY_REGISTERED);

    // Unregistering still succeeds although the engine's timer is already gone, and it frees the
    // slot so that the next registration is accepted.
    ASSERT_EQ(ondrixUnregisterFromHighResolutionTimerNative(), ONDRIX_OK);
    ASSERT_EQ(ondrixRegisterForHighResolutionTimerNative(20, &recordTimerEvent), ONDRIX_OK);
    // Counted from the silent period, so these three codes can only come from the new
    // registration.
    EXPECT_TRUE(
        enginetest::waitFor([&] { return timerEvents_.total() >= afterRestart + 3; }, testsupport::kHangLimitMs));
    // Left registered: the library tear-down releases the slot.
}

}  // namespace
