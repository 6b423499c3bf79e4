// Cluster members turned into trackers (targets, time-outs, trust) and the
// test whether two clusters can share a link.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/TestPki.h"
#include "foundation/RecordingLogger.h"
#include "relay/VpTracker.h"

namespace {

using ConfigurationObjects::Veskapoint;
using ConfigurationObjects::VeskapointCluster;
using ConfigurationObjects::VeskapointProtocol;
using Trackers = std::vector<std::unique_ptr<LeafVpTracker>>;

// The protocol is cast from a plain number without a check, so that cases can pass values such as
// 3 and -1, which buildLeafTrackers has to refuse.
Veskapoint member(const std::string& address, std::int32_t port, std::int32_t protocol, const std::string& path = "") {
    Veskapoint m;
    m.host.address = address;
    m.host.port = port;
    m.protocol = static_cast<VeskapointProtocol>(protocol);
    m.path = path;
    return m;
}

// Fields other than the member list keep their defaults; tests that need a strategy or time-outs
// set them on the result.
VeskapointCluster clusterOf(std::vector<Veskapoint> members) {
    VeskapointCluster cluster;
    cluster.veskapoints = std::move(members);
    return cluster;
}

// Each case builds a cluster of one member and compares either the resulting target or the logged
// refusal. Host, port, path and transport are settled separately, so one target can mix values
// from the URL, from the member and from the defaults.
TEST(VpTrackerTest, TargetsFollowTheAddressUrlThenTheMemberThenTheDefaults) {
    struct Case {
        Veskapoint m;
        // In these cases 0 is tcp, 1 is wss (also reached through an https URL) and 2 is quic. A
        // refused case is checked by its error text alone; its port, host and path are
        // placeholders.
        std::int32_t transport;  // -1: refused
        std::int32_t port;
        const char* host;
        const char* path;
        const char* error;
    };
    const Case cases[] = {
        {member("wss://relay.test:9443/x", 0, 0), 1, 9443, "relay.test", "/x", nullptr},
        {member("wss://relay.test:9443/x", 0, 2), -1, 0, "", "",
         "conflicting protocol 'wss' in URL 'wss://relay.test:9443/x'"},
        {member("relay.test", 0, 1), 1, 8443, "relay.test", "/", nullptr},
        {member("relay.test", 0, 0), 0, 7443, "relay.test", "/", nullptr},
        {member("relay.test", 0, 2), 2, 7443, "relay.test", "/", nullptr},
        {member("HTTPS://relay.test", 0, 1), 1, 8443, "relay.test", "/", nullptr},
        {member("Quic://relay.test/q", 0, 2), 2, 7443, "relay.test", "/q", nullptr},
        {member("tcp://relay.test", 0, 1), -1, 0, "", "", "conflicting protocol 'tcp' in URL 'tcp://relay.test'"},
        {member("ftp://relay.test", 0, 0), -1, 0, "", "", "invalid protocol 'ftp' in URL 'ftp://relay.test'"},
        {member("relay.test", 7000, 0, "/p"), 0, 7000, "relay.test", "/p", nullptr},
        {member("wss://relay.test/u", 7000, 0, "/p"), 1, 7000, "relay.test", "/u", nullptr},
        {member("[::1]:9000", 5, 0), 0, 9000, "::1", "/", nullptr},
        {member("relay.test", 0, 3), -1, 0, "", "", "invalid protocol '3'"},
        {member("relay.test", 0, -1), -1, 0, "", "", "invalid protocol '-1'"},
        {member("wss://:443/x", 0, 1), -1, 0, "", "", "no host in veskapoint address 'wss://:443/x'"},
        {member("relay.test", 70000, 0), -1, 0, "", "", "invalid port 70000 for veskapoint 'relay.test'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m.host.address + " protocol " + std::to_string(c.m.protocol));
        // The logger is not handed to buildLeafTrackers, yet it receives its lines, so it must
        // exist before the call. One per case keeps an earlier refusal from satisfying a later
        // check.
        testsupport::RecordingLogger log;
        Trackers trackers;
        const bool ok = buildLeafTrackers(clusterOf({c.m}), trackers);
        // An assertion rather than an expectation, because the branches below depend on the
        // outcome: a wrongly refused member would leave no tracker to read.
        ASSERT_EQ(ok, c.transport >= 0);
        if (!ok) {
            EXPECT_TRUE(trackers.empty());
            EXPECT_TRUE(log.has(ILogger::kError, "Leaf", c.error));
            continue;
        }
        ASSERT_EQ(trackers.size(), 1u);
        const LeafVpTracker& t = *trackers[0];
        EXPECT_EQ(t.primary.transport, c.transport);
        EXPECT_EQ(t.activePort(), c.port);
        EXPECT_EQ(t.activeHost(), c.host);
        EXPECT_EQ(t.activePath(), c.path);
    }
}

// A false result does not mean an empty output: members are turned into trackers in order, and
// those before the refused one stay in the vector. A caller that gives up on false has to expect
// these leftovers.
TEST(VpTrackerTest, ClusterRefusalsKeepTheTrackersBuiltBefore) {
    testsupport::RecordingLogger log;
    Trackers trackers;
    EXPECT_FALSE(buildLeafTrackers(VeskapointCluster{}, trackers));
    EXPECT_TRUE(log.has(ILogger::kError, "Leaf", "no veskapoints in cluster - connectivity will not be possible"));

    // The first member is good and the second has a scheme that is refused, so exactly the tracker
    // of a.test remains.
    EXPECT_FALSE(buildLeafTrackers(clusterOf({member("a.test", 0, 0), member("ftp://b.test", 0, 0)}), trackers));
    ASSERT_EQ(trackers.size(), 1u);
    EXPECT_EQ(trackers[0]->activeHost(), "a.test");
}

// Both time-outs follow the same chain: a member value above zero is used, otherwise the cluster's
// if that is above zero, otherwise 10000 ms or 10 seconds.
TEST(VpTrackerTest, TimeoutsFallBackToTheClusterThenTheBuiltInValues) {
    struct Case {
        // The first four are inputs and the next two the values expected in the tracker. Each step
        // down the chain logs one warning per time-out: two time-outs that stop at the cluster
        // value make 2, and two that reach the built-in value make 4.
        std::int32_t memberTx, clusterTx, memberConnect, clusterConnect;
        std::int32_t tx, connect;
        std::size_t warnings;
    };
    const Case cases[] = {
        {7, 0, 3, 0, 7, 3, 0},
        {0, 500, 0, 4, 500, 4, 2},
        {-5, 0, 0, -1, 10000, 10, 4},
    };
    for (const Case& c : cases) {
        testsupport::RecordingLogger log;
        Veskapoint m = member("relay.test", 0, 0);
        m.transactionTimeoutMs = c.memberTx;
        m.connectionTimeoutSecs = c.memberConnect;
        VeskapointCluster cluster = clusterOf({m});
        cluster.transactionTimeoutMs = c.clusterTx;
        cluster.connectionTimeoutSecs = c.clusterConnect;
        Trackers trackers;
        ASSERT_TRUE(buildLeafTrackers(cluster, trackers));
        EXPECT_EQ(trackers[0]->configuration.transactionTimeoutMs, c.tx);
        EXPECT_EQ(trackers[0]->configuration.connectionTimeoutSecs, c.connect);
        std::size_t warnings = 0;
        for (const auto& line : log.lines()) {
            // This member has no certificate, which is logged as an error, so the lines are
            // counted by level and not by their total.
            warnings += line.level == ILogger::kWarning ? 1 : 0;
        }
        EXPECT_EQ(warnings, c.warnings);
        // Picks the last case, whose inputs the first text quotes: -5 from the member and 0 from
        // the cluster.
        if (c.tx == 10000) {
            EXPECT_TRUE(
                log.has(ILogger::kWarning, "Leaf", "invalid transactionTimeoutMs of -5, using cluster default of 0"));
            EXPECT_TRUE(
                log.has(ILogger::kWarning, "Leaf",
                        "invalid connectionTimeoutSecs cluster default is invalid - using hardcoded value of 10"));
        }
    }
}

class VpTrackerTrustTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so a missing key set shows up as that
    // and not as a row of failed trust checks.
    void SetUp() override { ASSERT_TRUE(pki().ok()); }
    static const cryptotest::TestPki& pki() { return cryptotest::TestPki::get(); }

    // A member with a matching certificate and key, complete except for the CA list the caller
    // chooses. Tests then spoil one thing at a time, and the logged line can be traced to it.
    Veskapoint withCredentials(std::vector<std::string> cas) const {
        Veskapoint m = member("relay.test", 0, 0);
        m.certificate = pki().text("client.pem");
        m.certificateKey = pki().text("client.key");
        m.caCertificates = std::move(cas);
        return m;
    }

    // Builds one member; the number of CA certificates it holds.
    std::size_t build(const Veskapoint& m) {
        // The trackers end with this call, so just the count gets out. A refusal is recorded as a
        // failure by the expectation below, and the 0 returned then merely avoids reading an empty
        // vector.
        Trackers trackers;
        EXPECT_TRUE(buildLeafTrackers(clusterOf({m}), trackers));
        return trackers.empty() ? 0 : trackers[0]->caCertificates.size();
    }

    testsupport::RecordingLogger log;
};

TEST_F(VpTrackerTrustTest, CaEntriesLoadAsTextOrReferenceAndBadOnesAreSkipped) {
    // Four entries, of which "garbage" adds nothing. The three usable ones give 4 certificates, so
    // one entry's text can hold more than one, and a bad entry does not stop those after it from
    // loading.
    EXPECT_EQ(build(withCredentials({pki().text("root.pem"), "garbage", pki().text("chain.pem"),
                                     "@file://" + pki().path("intermediate.pem")})),
              4u);
    EXPECT_TRUE(log.has(ILogger::kError, "Leaf", "failed to load ca certificate(s) 'garbage'"));
    EXPECT_TRUE(log.mentions("leaf certificate:\nsubject..........: [/CN=client.ondrix.test"));
}

// That nothing is refused is checked inside build, which expects success. The count is 0 in all
// cases, even where root.pem is still listed: without a certificate or key, or with peer
// verification off, the CA list is not loaded.
TEST_F(VpTrackerTrustTest, MissingCredentialsOrTrustAreLoggedNotRefused) {
    struct Case {
        std::function<void(Veskapoint&)> change;
        std::int32_t level;
        const char* line;
    };
    const Case cases[] = {
        {[](Veskapoint& m) { m.certificate.clear(); }, ILogger::kError,
         "invalid or null veskapoint leaf certificate data - connectivity may not be possible"},
        {[](Veskapoint& m) { m.certificateKey.clear(); }, ILogger::kError,
         "invalid or null veskapoint leaf certificate data - connectivity may not be possible"},
        {[](Veskapoint& m) { m.verifyPeer = false; }, ILogger::kWarning,
         "peer verification has been disabled - this is a major security threat!"},
        {[](Veskapoint& m) { m.caCertificates.clear(); }, ILogger::kError,
         "no CA certificates provided - verification will always fail"},
        {[](Veskapoint& m) {
             // The list is not empty here but nothing in it loads, so the message has to depend on
             // what was loaded and not on the number of entries. Allowing self-signed certificates
             // changes the wording from "always fail" to a failure for the others.
             m.caCertificates = {"garbage"};
             m.allowSelfSignedCertificate = true;
         },
         ILogger::kError, "no CA certificates provided - verification will fail on non self-signed certificates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh logger per case matters because the first two expect the same text: with a
        // shared one, the line logged for the missing certificate would also satisfy the case of
        // the missing key.
        testsupport::RecordingLogger caseLog;
        Veskapoint m = withCredentials({pki().text("root.pem")});
        c.change(m);
        EXPECT_EQ(build(m), 0u);
        EXPECT_TRUE(caseLog.has(c.level, "Leaf", c.line));
    }
}

// Walks one tracker from its primary target to the alternate and back, reading it through the
// accessors the whole way.
TEST(VpTrackerAccessorsTest, ActiveTargetIsTheAlternateWhileUsed) {
    LeafVpTracker t;
    // The two targets differ in every value except the last flag, so an accessor that reads from
    // the wrong one is noticed.
    t.primary = {"p.test", 1, "/p", "x", ltWss, true};
    t.alternate = {"a.test", 2, "/a", "y", ltQuic, true};
    EXPECT_EQ(t.activeHost(), "p.test");
    EXPECT_STREQ(t.activeProtocolName(), "wss");
    EXPECT_TRUE(t.isWss());
    // This flag alone switches the target: the alternate was filled in above, and the accessors
    // still answered from the primary.
    t.useAlternate = true;
    // A failed mark does not move the accessors back to the primary; it is set here so that
    // clearAlternate has something to reset.
    t.alternateFailed = true;
    EXPECT_EQ(t.activeHost(), "a.test");
    EXPECT_EQ(t.activePort(), 2);
    EXPECT_EQ(t.activePath(), "/a");
    EXPECT_EQ(t.activeAdditionalProtocols(), "y");
    EXPECT_TRUE(t.isQuic());
    EXPECT_STREQ(t.activeProtocolName(), "quic");
    // Resets both flags and empties the alternate target, which makes the primary active again
    // without touching its values.
    t.clearAlternate();
    EXPECT_FALSE(t.useAlternate || t.alternateFailed || t.alternate.inUse);
    EXPECT_TRUE(t.alternate.host.empty());
    EXPECT_EQ(t.activeHost(), "p.test");
    t.primary.transport = ltTcp;
    EXPECT_STREQ(t.activeProtocolName(), "tcp");
    // A number outside the known transports still gives a printable name, not a null pointer.
    t.primary.transport = 7;
    EXPECT_STREQ(t.activeProtocolName(), "(unknown)");
}

// Each case changes one thing in a copy of the same two-member cluster. The cases expected to stay
// the same come first: order, roll-over, cluster time-outs, ttl and additional protocols do not
// count. After them come the changes that must tell the clusters apart.
TEST(SameLeafClusterTest, MembersMatchInAnyOrderOnTheFieldsThatShapeTheLink) {
    Veskapoint a = member("a.test", 1, 0, "/a");
    // Two different CA texts, so that the cases below can reorder them, repeat one or add a third.
    a.caCertificates = {"ca1", "ca2"};
    const Veskapoint b = member("wss://b.test", 0, 1);
    const VeskapointCluster own = clusterOf({a, b});

    struct Case {
        const char* name;
        std::function<void(VeskapointCluster&)> change;
        bool same;
    };
    const Case cases[] = {
        {"unchanged", [](VeskapointCluster&) {}, true},
        {"members reordered",
         [&](VeskapointCluster& c) {
             c.veskapoints = {b, a};
         },
         true},
        {"rolloverSecs", [](VeskapointCluster& c) { c.rolloverSecs = 99; }, true},
        {"cluster time-outs",
         [](VeskapointCluster& c) {
             // Just the cluster's own time-outs are left out of the comparison; the same two
             // fields on a member count, as later cases show.
             c.connectionTimeoutSecs = 1;
             c.transactionTimeoutMs = 1;
         },
         true},
        {"ttl", [](VeskapointCluster& c) { c.veskapoints[0].tcpTxOptions.ttl = 9; }, true},
        {"additionalProtocols", [](VeskapointCluster& c) { c.veskapoints[0].additionalProtocols = std::string(1, 'x'); }, true},
        {"CA order",
         [](VeskapointCluster& c) {
             c.veskapoints[0].caCertificates = {"ca2", "ca1"};
         },
         true},
        {"strategy", [](VeskapointCluster& c) { c.connectionStrategy = ConfigurationObjects::ccsStayOnCurrent; },
         false},
        {"member count", [&](VeskapointCluster& c) { c.veskapoints.push_back(b); }, false},
        {"repeated member",
         [&](VeskapointCluster& c) {
             // The count still matches and each member here is found in the original, but a has no
             // partner. A search in one direction that does not use up its matches would call
             // these the same.
             c.veskapoints = {b, b};
         },
         false},
        {"address", [](VeskapointCluster& c) { c.veskapoints[0].host.address = std::string(1, 'x'); }, false},
        {"port", [](VeskapointCluster& c) { c.veskapoints[0].host.port = 2; }, false},
        {"protocol", [](VeskapointCluster& c) { c.veskapoints[1].protocol = ConfigurationObjects::vppTcp; }, false},
        {"path", [](VeskapointCluster& c) { c.veskapoints[0].path = "/b"; }, false},
        {"certificate", [](VeskapointCluster& c) { c.veskapoints[0].certificate = std::string(1, 'c'); }, false},
        {"key", [](VeskapointCluster& c) { c.veskapoints[0].certificateKey = std::string(1, 'k'); }, false},
        {"verifyPeer", [](VeskapointCluster& c) { c.veskapoints[0].verifyPeer = false; }, false},
        {"self-signed", [](VeskapointCluster& c) { c.veskapoints[0].allowSelfSignedCertificate = true; }, false},
        {"CA texts",
         [](VeskapointCluster& c) {
             // The same trap for CA texts: both entries occur in the original list of two, yet
             // "ca2" is missing.
             c.veskapoints[0].caCertificates = {"ca1", "ca1"};
         },
         false},
        {"CA count", [](VeskapointCluster& c) { c.veskapoints[0].caCertificates.push_back("ca3"); }, false},
        {"transaction time-out", [](VeskapointCluster& c) { c.veskapoints[0].transactionTimeoutMs = 5; }, false},
        {"signing", [](VeskapointCluster& c) { c.veskapoints[0].disableMessageSigning = true; }, false},
        {"connection time-out", [](VeskapointCluster& c) { c.veskapoints[0].connectionTimeoutSecs = 5; }, false},
        {"priority",
         [](VeskapointCluster& c) { c.veskapoints[0].tcpTxOptions.priority = ConfigurationObjects::qpBestEffort; },
         false},
        {"sni", [](VeskapointCluster& c) { c.veskapoints[0].sni = std::string(1, 's'); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied anew for each case, so changes do not pile up. In it index 0 is a and index 1 is
        // b, which the changes rely on.
        VeskapointCluster other = own;
        c.change(other);
        EXPECT_EQ(isSameLeafCluster(own, other), c.same);
        // Asked both ways round because the answer must not depend on which cluster is the
        // caller's own; the repeated entries above are where a one-sided comparison would differ.
        EXPECT_EQ(isSameLeafCluster(other, own), c.same);
    }
    // Two clusters without members count as the same, although buildLeafTrackers refuses to build
    // from either.
    EXPECT_TRUE(isSameLeafCluster(VeskapointCluster{}, VeskapointCluster{}));
}

}  // namespace
