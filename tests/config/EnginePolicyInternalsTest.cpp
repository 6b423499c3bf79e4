/*
 * Checks that the internals section of the engine policy reads from JSON, writes to JSON, clears
 * and copies as expected. Text is parsed into a json value and read into a record whose members
 * partly hold odd values beforehand, so leftovers of the old state show. The result is then
 * compared member by member, or turned back into JSON and compared by key. One shared set of
 * default expectations serves construction, non-object input and clearing, which ties those three
 * to the same values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "config/EnginePolicyInternals.h"
#include "config/JsonText.h"

namespace {

using ConfigurationObjects::ApiCallPacingLaneSettings;
using ConfigurationObjects::ApiCallPacingSettings;
using ConfigurationObjects::EnginePolicyInternals;
using ConfigurationObjects::TuningSettings;
using ConfigurationObjects::WatchdogSettings;
using nlohmann::json;

// A text that does not parse is reported but does not stop the test: gtest's fatal assertions need
// a function returning void, and this one returns the record.
EnginePolicyInternals readInternals(const char* text) {
    json source;
    EXPECT_TRUE(ConfigurationObjects::parseJsonText(text, source)) << text;
    EnginePolicyInternals internals;
    // Values that no default has, so a test sees what the reader replaced.
    internals.watchdog.intervalMs = 1;
    internals.maxTxSecs = 1;
    internals.tuning.maxPooledBlobMb = 1;
    internals.apiCallPacing.transmission.intervalMs = 1;
    internals.apiCallPacing.configuration.maxQueueDepth = 1;
    // Reads into the record prepared above; source.get<EnginePolicyInternals>() would start from a
    // fresh one and hide members the reader fails to reset.
    from_json(source, internals);
    return internals;
}

// Returns the json value and not its text, because the value still tells signed from unsigned
// numbers. Text parsed again would hold a non-negative integer as unsigned whatever the member's
// type.
json written(const EnginePolicyInternals& internals) {
    json value;
    to_json(value, internals);
    return value;
}

void expectDefaultWatchdog(const WatchdogSettings& w) {
    EXPECT_TRUE(w.enabled);
    EXPECT_EQ(w.intervalMs, 5000);
    EXPECT_EQ(w.hangDetectionMs, 2000);
    EXPECT_TRUE(w.abortOnHang);
    EXPECT_EQ(w.slowExecutionThresholdMs, 100);
}

void expectDefaultLane(const ApiCallPacingLaneSettings& lane) {
    EXPECT_EQ(lane.intervalMs, 0);
    EXPECT_EQ(lane.maxQueueDepth, 512u);
}

void expectDefaults(const EnginePolicyInternals& internals) {
    expectDefaultWatchdog(internals.watchdog);
    EXPECT_EQ(internals.housekeeperIntervalMs, 1000);
    EXPECT_EQ(internals.logTaskQueueStatsIntervalMs, 0);
    EXPECT_EQ(internals.maxTxSecs, 30);
    EXPECT_EQ(internals.maxRxSecs, 0);
    EXPECT_FALSE(internals.enableLazySpeakerClosure);
    EXPECT_EQ(internals.vpClusterStrategy, ConfigurationObjects::ccsRollover);
    EXPECT_EQ(internals.vpClusterRolloverSecs, 10);
    EXPECT_EQ(internals.rtpExpirationCheckIntervalMs, 250);
    EXPECT_EQ(internals.vpConnectionTimeoutSecs, 0);
    EXPECT_EQ(internals.vpTransactionTimeoutMs, 0);
    EXPECT_EQ(internals.stickyTidHangSecs, 10);
    EXPECT_EQ(internals.uriStreamingIntervalMs, 60);
    EXPECT_EQ(internals.delayedMicrophoneClosureSecs, 15);
    // Comparing the written object covers the ten limits at once and also fails when a key is
    // added or missing. Numbers compare by value here, so it does not check signedness.
    EXPECT_EQ(written(internals)["tuning"], json::parse(R"({"maxPooledRtpMb":0,"maxPooledRtpObjects":0,
        "maxActiveRtpObjects":0,"maxPooledBlobMb":0,"maxPooledBlobObjects":0,"maxActiveBlobObjects":0,
        "maxPooledBufferMb":0,"maxPooledBufferObjects":0,"maxActiveBufferObjects":0,"maxActiveRtpProcessors":0})"));
    expectDefaultLane(internals.apiCallPacing.topology);
    expectDefaultLane(internals.apiCallPacing.transmission);
    expectDefaultLane(internals.apiCallPacing.configuration);
}

TEST(EnginePolicyInternals, DefaultsFromConstructionAndFromAnyNonObject) {
    expectDefaults(EnginePolicyInternals());
    // The last text is an object whose three nested sections have the wrong kind; they must come
    // out as defaults, just as if they were absent.
    for (const char* text : {"{}", "[]", "7", "null", R"({"watchdog":5,"tuning":"x","apiCallPacing":[]})"}) {
        SCOPED_TRACE(text);
        expectDefaults(readInternals(text));
    }
}

TEST(EnginePolicyInternals, NestedSectionsResetBeforeReading) {
    EnginePolicyInternals internals = readInternals(R"({"watchdog":{"intervalMs":1000}})");
    EXPECT_TRUE(internals.watchdog.enabled);
    EXPECT_EQ(internals.watchdog.intervalMs, 1000);
    EXPECT_EQ(internals.watchdog.hangDetectionMs, 2000);
    EXPECT_TRUE(internals.watchdog.abortOnHang);
    EXPECT_EQ(internals.watchdog.slowExecutionThresholdMs, 100);

    // Naming one lane resets the others too: the 1 planted in transmission.intervalMs becomes 0,
    // and the 1 planted in configuration.maxQueueDepth becomes 512.
    internals = readInternals(R"({"apiCallPacing":{"topology":{"intervalMs":250}}})");
    EXPECT_EQ(internals.apiCallPacing.topology.intervalMs, 250);
    EXPECT_EQ(internals.apiCallPacing.topology.maxQueueDepth, 512u);
    expectDefaultLane(internals.apiCallPacing.transmission);
    expectDefaultLane(internals.apiCallPacing.configuration);

    internals = readInternals(R"({"watchdog":{"enabled":false,"abortOnHang":0,"hangDetectionMs":2.5}})");
    EXPECT_FALSE(internals.watchdog.enabled);
    EXPECT_TRUE(internals.watchdog.abortOnHang);  // a number is not a boolean
    // A fraction is cut off toward zero, so 2.5 gives 2 and not the default 2000.
    EXPECT_EQ(internals.watchdog.hangDetectionMs, 2);
}

TEST(EnginePolicyInternals, MemberConversions) {
    EnginePolicyInternals internals = readInternals(
        R"({"tuning":{"maxPooledRtpMb":-1,"maxActiveRtpProcessors":"8","maxPooledBufferMb":4294967297},
            "apiCallPacing":{"configuration":{"maxQueueDepth":0,"intervalMs":-20}},
            "vpClusterStrategy":1,"maxTxSecs":"60","enableLazySpeakerClosure":true,"housekeeperIntervalMs":true})");
    // Out-of-range integers wrap modulo 2^32 instead of being refused: -1 becomes 4294967295, and
    // the 4294967297 given for maxPooledBufferMb, which is 2^32 + 1, becomes 1.
    EXPECT_EQ(internals.tuning.maxPooledRtpMb, 4294967295u);
    // A number written as text counts as absent, so "8" leaves the default 0.
    EXPECT_EQ(internals.tuning.maxActiveRtpProcessors, 0u);
    EXPECT_EQ(internals.tuning.maxPooledBufferMb, 1u);
    EXPECT_EQ(internals.tuning.maxPooledBlobMb, 0u);
    // Zero is a given value like others; it does not fall back to 512.
    EXPECT_EQ(internals.apiCallPacing.configuration.maxQueueDepth, 0u);
    EXPECT_EQ(internals.apiCallPacing.configuration.intervalMs, -20);
    EXPECT_EQ(internals.vpClusterStrategy, ConfigurationObjects::ccsRolloverWithFailback);
    EXPECT_EQ(internals.maxTxSecs, 30);
    EXPECT_TRUE(internals.enableLazySpeakerClosure);
    // The boolean rule is one-sided: true is taken as 1 for an integer member, while a number
    // given for a boolean member is ignored.
    EXPECT_EQ(internals.housekeeperIntervalMs, 1);

    const json value = written(internals);
    EXPECT_EQ(value["apiCallPacing"]["configuration"]["maxQueueDepth"], 0);
    EXPECT_TRUE(value["apiCallPacing"]["configuration"]["maxQueueDepth"].is_number_unsigned());
    EXPECT_TRUE(value["apiCallPacing"]["configuration"]["intervalMs"].is_number_integer());
    // is_number_integer() is true for unsigned numbers as well, so this second check is what shows
    // that intervalMs is written signed.
    EXPECT_FALSE(value["apiCallPacing"]["configuration"]["intervalMs"].is_number_unsigned());
    EXPECT_TRUE(value["tuning"]["maxPooledRtpMb"].is_number_unsigned());
    EXPECT_EQ(value["tuning"]["maxPooledRtpMb"], 4294967295u);
    EXPECT_FALSE(value["vpClusterStrategy"].is_number_unsigned());
}

TEST(EnginePolicyInternals, WritesEverySectionInFull) {
    const json value = written(EnginePolicyInternals());
    std::set<std::string> keys;
    for (const auto& item : value.items()) {
        keys.insert(item.key());
    }
    // Equality of the two sets fails on a missing key as well as on an extra one, so a new member
    // of the section has to be listed here.
    const std::set<std::string> expected = {
        "watchdog",
        "housekeeperIntervalMs",
        "logTaskQueueStatsIntervalMs",
        "maxTxSecs",
        "maxRxSecs",
        "enableLazySpeakerClosure",
        "vpClusterStrategy",
        "vpClusterRolloverSecs",
        "rtpExpirationCheckIntervalMs",
        "vpConnectionTimeoutSecs",
        "vpTransactionTimeoutMs",
        "stickyTidHangSecs",
        "uriStreamingIntervalMs",
        "delayedMicrophoneClosureSecs",
        "tuning",
        "apiCallPacing",
    };
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(value["vpClusterStrategy"], 0);
    EXPECT_EQ(value["watchdog"], json::parse(R"({"enabled":true,"intervalMs":5000,"hangDetectionMs":2000,
        "abortOnHang":true,"slowExecutionThresholdMs":100})"));
    EXPECT_EQ(value["tuning"].size(), 10u);
    const json lane = json::parse(R"({"intervalMs":0,"maxQueueDepth":512})");
    EXPECT_EQ(value["apiCallPacing"], json({{"topology", lane}, {"transmission", lane}, {"configuration", lane}}));
}

TEST(EnginePolicyInternals, RoundTripThroughText) {
    EnginePolicyInternals internals;
    internals.watchdog.enabled = false;
    internals.watchdog.slowExecutionThresholdMs = 7;
    internals.maxRxSecs = -3;
    // The cast puts in a number beyond the two strategies named in these tests; reader and writer
    // have to carry it through unchanged.
    internals.vpClusterStrategy = static_cast<ConfigurationObjects::ClusterConnectionStrategy>(77);
    // 4000000000 is above the int32 maximum of 2147483647, so passing through a signed 32-bit
    // value on the way would change it.
    internals.tuning.maxActiveBufferObjects = 4000000000u;
    internals.apiCallPacing.transmission.intervalMs = 15;
    internals.apiCallPacing.topology.maxQueueDepth = 3;
    const std::string text = ConfigurationObjects::dumpJsonText(written(internals), -1);

    json source;
    ASSERT_TRUE(ConfigurationObjects::parseJsonText(text, source));
    EnginePolicyInternals again;
    from_json(source, again);
    EXPECT_EQ(ConfigurationObjects::dumpJsonText(written(again), -1), text);
    // Equal texts alone would not notice a member that the writer leaves out, since both texts
    // would lack it. These checks look at the record itself.
    EXPECT_FALSE(again.watchdog.enabled);
    EXPECT_EQ(again.vpClusterStrategy, 77);
    EXPECT_EQ(again.tuning.maxActiveBufferObjects, 4000000000u);
    EXPECT_EQ(again.apiCallPacing.topology.maxQueueDepth, 3u);
}

TEST(EnginePolicyInternals, ClearResetsEverythingButTheBasePart) {
    EnginePolicyInternals internals = readInternals(
        R"({"watchdog":{"enabled":false},"maxTxSecs":5,"tuning":{"maxPooledRtpMb":3},
            "apiCallPacing":{"topology":{"intervalMs":9,"maxQueueDepth":1}}})");
    internals.attached = json::object({{"k", 1}});
    internals.documenting = true;
    internals.clear();
    expectDefaults(internals);
    EXPECT_EQ(internals.attached, json::object({{"k", 1}}));
    EXPECT_TRUE(internals.documenting);

    // A reader leaves the base part alone too.
    from_json(json::object({{"maxTxSecs", 4}}), internals);
    EXPECT_EQ(internals.maxTxSecs, 4);
    EXPECT_EQ(internals.attached, json::object({{"k", 1}}));
    EXPECT_TRUE(internals.documenting);
}

TEST(EnginePolicyInternals, DocumentingSamplesAreTheDefaults) {
    WatchdogSettings watchdog;
    watchdog.enabled = false;
    watchdog.intervalMs = 1;
    // For the nested records this call restores the defaults and leaves the flag down, so the two
    // values spoiled above must be gone.
    watchdog.initForDocumenting();
    expectDefaultWatchdog(watchdog);
    EXPECT_FALSE(watchdog.isDocumenting());

    TuningSettings tuning;
    tuning.maxActiveRtpProcessors = 5;
    tuning.initForDocumenting();
    EXPECT_EQ(tuning.maxActiveRtpProcessors, 0u);
    EXPECT_FALSE(tuning.isDocumenting());

    ApiCallPacingSettings pacing;
    pacing.topology.intervalMs = 5;
    pacing.configuration.maxQueueDepth = 5;
    pacing.initForDocumenting();
    expectDefaultLane(pacing.topology);
    expectDefaultLane(pacing.configuration);
    EXPECT_FALSE(pacing.isDocumenting());

    // The section itself keeps the base operation: the flag, nothing else.
    EnginePolicyInternals internals;
    // 5 differs from the default 30, so a reset done by the call would show.
    internals.maxTxSecs = 5;
    internals.initForDocumenting();
    EXPECT_TRUE(internals.isDocumenting());
    EXPECT_EQ(internals.maxTxSecs, 5);
}

TEST(EnginePolicyInternals, CopiesAreIndependent) {
    EnginePolicyInternals original;
    original.watchdog.hangDetectionMs = 123;
    original.apiCallPacing.topology.intervalMs = 40;
    EnginePolicyInternals copy = original;
    copy.watchdog.hangDetectionMs = 1;
    EXPECT_EQ(original.watchdog.hangDetectionMs, 123);
    EXPECT_EQ(copy.apiCallPacing.topology.intervalMs, 40);

    const WatchdogSettings executorCopy = original.watchdog;
    EXPECT_EQ(executorCopy.hangDetectionMs, 123);
}

}  // namespace
