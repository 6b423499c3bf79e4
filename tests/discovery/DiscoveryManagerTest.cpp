// The discovery manager with stand-in connections and a clock of the test's
// own: configuration checks, connections made and torn down, datagrams
// dispatched by context, the tables' expiry and caps, randomised SAP
// advertising and the undiscovery reports of stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "discovery/DevicePeer.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/DiscoveryReaderInputs.h"
#include "discovery/DiscoveryTestSupport.h"
#include "discovery/SapAdvert.h"
#include "discovery/SapTestSupport.h"
#include "foundation/PoolStats.h"
#include "foundation/RecordingLogger.h"

namespace {

using ConfigurationObjects::DiscoveryConfiguration;
using discoverytest::Event;
using discoverytest::ManagerHarness;
using discoverytest::FakeConnection;

DiscoveryConfiguration sapConfiguration(std::int32_t intervalMs = 20000, bool alwaysAdvertise = false) {
    DiscoveryConfiguration c;
    c.sap.enabled = true;
    c.sap.interfaceName = "v0";
    c.sap.address.address = "224.2.127.254";
    c.sap.address.port = 9875;
    c.sap.advertising.enabled = true;
    c.sap.advertising.intervalMs = intervalMs;
    c.sap.advertising.alwaysAdvertise = alwaysAdvertise;
    return c;
}

// The thing's id and the group's id differ on purpose. The manager keys and reports an asset by
// the group's id: asset("CIS-1") is reported as CIS-1, not as thing-CIS-1.
ConfigurationObjects::TalkgroupAsset asset(const std::string& id) {
    ConfigurationObjects::TalkgroupAsset a;
    a.id = "thing-" + id;
    a.group.id = id;
    a.group.type = ConfigurationObjects::gtAudio;
    return a;
}

class DiscoveryManagerTest : public ::testing::Test {
protected:
    bool configure(const DiscoveryConfiguration& c) {
        bool ok = false;
        h_.run([&] { ok = h_.manager->configure(&c); });
        return ok;
    }
    bool start() {
        bool ok = false;
        h_.run([&] { ok = h_.manager->start(); });
        return ok;
    }
    void housekeep() {
        h_.run([&] { h_.manager->performHouseKeeping(); });
    }
    // Moves the clock by `stepMs` up to `untilMs` later, with a housekeeping
    // pass at every step; the clock times at which the SAP connection sent.
    std::vector<std::uint64_t> advertTimes(std::uint64_t untilMs, std::uint64_t stepMs) {
        // The connection is looked up on each call because stop ends the old one and the next
        // start makes another, so the manager has to be started first. Datagrams sent before the
        // call are skipped by starting the count at the present size.
        std::vector<std::uint64_t> times;
        FakeConnection* sap = h_.factory.connection("SAP/SDP");
        std::size_t sent = sap->datagrams().size();
        const std::uint64_t end = h_.nowMs + untilMs;
        // A datagram gets the time of the pass that sent it, so a time is at most one step later
        // than the moment the advert fell due. Two datagrams in one pass give the same time twice.
        // With untilMs 10 and stepMs 1 there are ten passes, and the clock stays at the end time
        // for the caller's next step.
        while (h_.nowMs < end) {
            h_.nowMs += stepMs;
            housekeep();
            for (std::size_t n = sap->datagrams().size(); sent < n; ++sent) {
                times.push_back(h_.nowMs);
            }
        }
        return times;
    }

    // Members are destroyed in reverse order, so the logger has to stand before the harness: lines
    // written while the manager is torn down still find it.
    testsupport::RecordingLogger log_;
    ManagerHarness h_;
};

TEST_F(DiscoveryManagerTest, ConfigureReportsTheFirstFaultAndKeepsTheCopy) {
    struct Case {
        const char* fault;
        void (*change)(DiscoveryConfiguration&);
    };
    // Each case starts from the accepted SAP configuration and adds one fault. The first has
    // neither certificate nor key and expects the certificate line, which pins the order of the
    // two checks; the second supplies the certificate to get as far as the key.
    const Case cases[] = {
        {"no X.509 certificate provided for koravel", [](DiscoveryConfiguration& c) { c.koravel.enabled = true; }},
        {"no X.509 private key provided for koravel",
         [](DiscoveryConfiguration& c) {
             c.koravel.enabled = true;
             c.koravel.security.certificate = "pem";
         }},
        {"no interfaceName provided for ssdp", [](DiscoveryConfiguration& c) { c.ssdp.enabled = true; }},
        {"no interfaceName provided for sap", [](DiscoveryConfiguration& c) { c.sap.interfaceName.clear(); }},
        {"no interfaceName provided for cistech", [](DiscoveryConfiguration& c) { c.cistech.enabled = true; }},
        {"no X.509 certificate provided for trellisware",
         [](DiscoveryConfiguration& c) { c.trellisware.enabled = true; }},
    };
    // The log is not cleared between cases, so the fault texts have to differ from each other for
    // a match to prove its own case.
    for (const Case& k : cases) {
        DiscoveryConfiguration c = sapConfiguration();
        k.change(c);
        EXPECT_FALSE(configure(c)) << k.fault;
        EXPECT_TRUE(log_.has(ILogger::kError, "DiscoveryManager", k.fault)) << k.fault;
    }
    EXPECT_TRUE(configure(sapConfiguration()));
    bool nullRefused = true;
    h_.run([&] { nullRefused = !h_.manager->configure(nullptr); });
    EXPECT_TRUE(nullRefused);
    // A refused configuration is still the one the manager starts with.
    DiscoveryConfiguration refused = sapConfiguration();
    // Cistech is enabled without an interface name, which configure refuses, as in the table
    // above.
    refused.cistech.enabled = true;
    EXPECT_FALSE(configure(refused));
    EXPECT_TRUE(start());
    // CISTECH is enabled only in the refused configuration, so its presence here shows that
    // configure stores its copy even when it returns false.
    EXPECT_EQ(h_.factory.liveNames(), (std::vector<std::string>{"SAP/SDP", "CISTECH"}));
}

TEST_F(DiscoveryManagerTest, StartMakesOneConnectionPerProtocolOnceAndStopEndsThemAll) {
    DiscoveryConfiguration c = sapConfiguration();
    c.koravel.enabled = true;
    c.koravel.interfaceName = "k0";
    c.koravel.security.certificate = "pem";
    c.koravel.security.key = "key";
    c.ssdp.enabled = true;
    c.ssdp.interfaceName = "s0";
    c.ssdp.address.address = "255.255.255.255";
    c.ssdp.address.port = 1900;
    c.cistech.enabled = true;
    c.cistech.interfaceName = "c0";
    c.cistech.address.address = "224.0.0.251";
    c.cistech.address.port = 5353;
    // The value has to be set before start, since the connections are given it when they are made.
    // The table below expects 17 on the multicast connections and on SSDP, while KoravelBC keeps
    // 30.
    h_.manager->setMulticastRejoinSecs(17);
    ASSERT_TRUE(configure(c));
    ASSERT_TRUE(start());
    EXPECT_EQ(h_.factory.liveNames(),
              (std::vector<std::string>{"KoravelMC", "KoravelBC", "SSDP", "SAP/SDP", "CISTECH"}));
    struct Expected {
        const char* name;
        std::uint64_t context;
        const char* nic;
        const char* rx;
        const char* tx;
        std::int32_t rejoin;
    };
    // KoravelMC, KoravelBC and SSDP share context 1, so their datagrams reach the same reader; SAP
    // has 2 and Cistech 3. An endpoint of \":-1\" is an empty address with port -1, meaning the
    // connection has nowhere to send to; only SAP, which advertises, has a sending endpoint.
    const Expected expected[] = {
        {"KoravelMC", 1, "k0", "239.255.255.250:1900", ":-1", 17},
        {"KoravelBC", 1, "k0", "255.255.255.255:1900", ":-1", 30},
        {"SSDP", 1, "s0", "255.255.255.255:1900", ":-1", 17},
        {"SAP/SDP", 2, "v0", "224.2.127.254:9875", "224.2.127.254:9875", 17},
        {"CISTECH", 3, "c0", "224.0.0.251:5353", ":-1", 17},
    };
    for (const Expected& e : expected) {
        FakeConnection* made = h_.factory.connection(e.name);
        // An assertion rather than an expectation, because the lines after it dereference the
        // pointer.
        ASSERT_NE(made, nullptr) << e.name;
        EXPECT_TRUE(made->running) << e.name;
        EXPECT_EQ(made->context(), e.context) << e.name;
        EXPECT_EQ(made->nic(), e.nic) << e.name;
        EXPECT_EQ(made->rxEndpoint(), e.rx) << e.name;
        EXPECT_EQ(made->txEndpoint(), e.tx) << e.name;
        EXPECT_EQ(made->rejoinSecs(), e.rejoin) << e.name;
    }
    // Starting a started manager succeeds without making anything: the factory's count stays at
    // the five connections of the first start.
    EXPECT_TRUE(start()) << "a second start";
    EXPECT_EQ(h_.factory.made, 5);
    h_.run([&] { h_.manager->stop(); });
    EXPECT_TRUE(h_.factory.liveNames().empty());
}

TEST_F(DiscoveryManagerTest, AConnectionThatDoesNotStartLeavesNoneOpenAndALaterStartTriesAgain) {
    DiscoveryConfiguration c = sapConfiguration();
    c.ssdp.enabled = true;
    c.ssdp.interfaceName = "s0";
    c.cistech.enabled = true;
    c.cistech.interfaceName = "c0";
    ASSERT_TRUE(configure(c));
    // Connections are made in the order SSDP, SAP, CISTECH, so SAP is the useful one to fail: one
    // connection is already open before it and one is still to come. The open one has to be closed
    // again, or liveNames would still hold SSDP.
    h_.factory.failing = {"SAP/SDP"};
    EXPECT_FALSE(start());
    EXPECT_TRUE(log_.has(ILogger::kError, "DiscoveryManager", "failed to start udp socket connection for sap"));
    EXPECT_TRUE(h_.factory.liveNames().empty());
    EXPECT_FALSE(h_.manager->isStarted());
    // The count is two because the factory counts the failed SAP connection along with SSDP.
    EXPECT_EQ(h_.factory.made, 2) << "CISTECH is not tried after SAP failed";
    h_.factory.failing.clear();
    EXPECT_TRUE(start());
    // A failed start keeps the configuration, so the second start needs no configure and makes all
    // three connections.
    EXPECT_EQ(h_.factory.liveNames().size(), 3u);
}

TEST_F(DiscoveryManagerTest, DatagramsGoToTheirContextsReaderAndUnknownContextsAreLogged) {
    ASSERT_TRUE(configure(sapConfiguration()));
    ASSERT_TRUE(start());
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    BufferPool pool;
    // Only SAP is configured, yet context 3 still reaches the Cistech reader, which complains
    // about the missing signature. Dispatch goes by the context number and not by which protocols
    // are enabled. Context 4 belongs to no reader.
    for (std::uint64_t context : {1u, 3u, 4u}) {
        h_.manager->onPacketReceived(context,
                                     RefPtr<ReferencedBuffer>::adopt(pool.allocate(bytes.data(), bytes.size())));
    }
    h_.manager->onPacketReceived(2, RefPtr<ReferencedBuffer>::adopt(pool.allocate(nullptr, 0)));
    // Datagrams are read after onPacketReceived has returned, so the queue has to be drained
    // before the log and the pool's counts mean anything. It also makes sure no buffer is still in
    // use when the local pool goes away.
    h_.drain();
    EXPECT_TRUE(log_.mentions("packet does not contain cistech gv1 signature"));
    EXPECT_TRUE(log_.mentions("packet receiver received a packet for an unknown context"));
    EXPECT_TRUE(log_.mentions("no data in inbound packet"));
    PoolStats stats;
    pool.getStats(stats);
    // This covers the paths that refuse a datagram too: the unknown context and the empty buffer
    // have to give their buffers back like the others.
    EXPECT_EQ(stats.releases, stats.allocations) << "every buffer was released";
}

TEST_F(DiscoveryManagerTest, SapAdvertsOfAGroupAreHalfToOneIntervalApartAndCheckOut) {
    ASSERT_TRUE(configure(sapConfiguration(20000)));
    ASSERT_TRUE(start());
    // The second call names a group that is already advertised, with other values. It is ignored
    // rather than taken as an update, which the address read back from the last advert confirms.
    h_.run([&] {
        h_.manager->advertiseGroup("G1", 1, "239.1.2.3", 5000, "239.1.2.3", 5000);
        h_.manager->advertiseGroup("G1", 3, "239.9.9.9", 6000, "239.9.9.9", 6000);
    });
    const std::vector<std::uint64_t> times = advertTimes(400000, 100);
    // The longest gap seen is 20000 ms, so 400000 ms hold at least 20 adverts.
    ASSERT_GE(times.size(), 20u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 10000u);
        // The extra 100 is the step of the clock: an advert due just after one pass is sent at the
        // next, up to 99 ms late. The lower bound needs no such allowance, because a pass never
        // sends before the due time.
        EXPECT_LT(times[i] - times[i - 1], 20000u + 100u);
    }
    const auto sent = h_.factory.connection("SAP/SDP")->datagrams();
    // The advert is read back with the same shared text the manager used to build it, so building
    // and reading are checked against each other.
    const Discovery::SapReading reading =
        Discovery::readSapAdvert(sent.back().data(), sent.back().size(), Discovery::kBuiltInSapSharedText);
    ASSERT_EQ(reading.result, Discovery::SapReading::kAccepted) << reading.refusal;
    EXPECT_EQ(reading.node, "{NODE-1}");
    EXPECT_EQ(reading.tool, "Ondrix Engine test");
    ASSERT_EQ(reading.groups.size(), 1u);
    EXPECT_EQ(reading.groups[0].rx.address, "239.1.2.3") << "the first advertiseGroup's values stay";
    // Unadvertised: nothing more is sent.
    h_.run([&] { h_.manager->unadvertiseGroup("G1"); });
    // Sixty seconds are three full intervals, so a group still advertised would have been sent at
    // least twice in that time.
    EXPECT_TRUE(advertTimes(60000, 1000).empty());
}

TEST_F(DiscoveryManagerTest, IntervalsBelowTwoMillisecondsAdvertiseAtEveryPass) {
    // Half of 1 ms is 0 in whole milliseconds, and an interval of 2 leaves 1 ms as the only gap.
    // Both are edges of the random range, and both have to give one advert per 1 ms pass, ten in
    // ten passes.
    for (std::int32_t interval : {1, 2}) {
        ASSERT_TRUE(configure(sapConfiguration(interval)));
        ASSERT_TRUE(start());
        h_.run([&] { h_.manager->advertiseGroup("G", 1, "239.1.1.1", 5000, "239.1.1.1", 5000); });
        EXPECT_EQ(advertTimes(10, 1).size(), 10u) << interval;
        // Without the stop the next start would change nothing and the new interval would be tried
        // on the old connection.
        h_.run([&] { h_.manager->stop(); });
    }
}

TEST_F(DiscoveryManagerTest, HearingAnAdvertisedGroupPostponesOursUnlessAlwaysAdvertise) {
    // The peer writes the group as g1 while the test advertises G1. Ids are matched regardless of
    // case, otherwise hearing it would postpone nothing.
    const std::vector<std::uint8_t> heard =
        discoverytest::peerAdvert(Discovery::kBuiltInSapSharedText, "--node N2 --group 'g1 1 239.1.2.3 5000'");
    for (bool always : {false, true}) {
        ASSERT_TRUE(configure(sapConfiguration(20000, always)));
        ASSERT_TRUE(start());
        h_.run([&] { h_.manager->advertiseGroup("G1", 1, "239.1.2.3", 5000, "239.1.2.3", 5000); });
        // One step of 20000 ms makes a single housekeeping pass, so exactly one advert goes out
        // and its time is the present clock. The times that follow are counted from here.
        ASSERT_EQ(advertTimes(20000, 20000).size(), 1u) << "the first advert";
        // The next one is due 10000 to 19999 ms after the first.
        EXPECT_TRUE(advertTimes(9999, 1).empty());
        h_.factory.connection("SAP/SDP")->deliver(heard);
        // The heard advert has to be handled before the clock moves on, so that the postponement
        // is counted from 9999 ms.
        h_.drain();
        ASSERT_EQ(h_.listener.named("groupDiscovered").size(), 1u);
        // Heard 9999 ms after the first, ours is postponed to at least
        // 19999 ms after the first; unless it always advertises, when it is
        // sent by then.
        const auto more = advertTimes(always ? 10000 : 9999, 1);
        // Postponed, the earliest time is 9999 + 10000 = 19999 ms, and the 9999 passes end at
        // 19998, so nothing may be sent. With alwaysAdvertise the old due time of at most 19999
        // stands, and the 10000 passes reach it.
        EXPECT_EQ(more.empty(), !always) << "alwaysAdvertise " << always;
        h_.run([&] { h_.manager->stop(); });
        // The events of this round would otherwise be counted in the next, which expects exactly
        // one groupDiscovered.
        h_.listener.clear();
    }
}

TEST_F(DiscoveryManagerTest, AssetsExpireOrLeaveWithTheirServiceAndTablesAreCapped) {
    ASSERT_TRUE(configure(sapConfiguration()));
    ASSERT_TRUE(start());
    const std::uint64_t now = h_.nowMs;
    // KOR-1 is recorded twice with different services: the second call counts as a rediscovery, so
    // there are three discovered assets and one rediscovered. The empty service on CIS-1 ties it
    // to no service, so only its expiry can end it.
    h_.run([&] {
        h_.manager->recordAssets({asset("CIS-1")}, now + 30000, "");
        h_.manager->recordAssets({asset("KOR-1"), asset("KOR-2")}, DiscoveryManager::kNeverExpires, "Service-A");
        h_.manager->recordAssets({asset("KOR-1")}, DiscoveryManager::kNeverExpires, "Service-B");
    });
    const auto discovered = h_.listener.named("assetDiscovered");
    ASSERT_EQ(discovered.size(), 3u);
    EXPECT_EQ(discovered[0].id, "CIS-1");
    const nlohmann::json group = nlohmann::json::parse(discovered[0].json, nullptr, false);
    EXPECT_EQ(group["id"], "CIS-1");
    EXPECT_EQ(h_.listener.named("assetRediscovered").size(), 1u);

    // An asset lasts as long as the clock is below its expiry and goes at the pass where the two
    // are equal, one millisecond later, which is why the log line gives a difference of 0.
    h_.nowMs = now + 29999;
    housekeep();
    EXPECT_TRUE(h_.listener.named("assetUndiscovered").empty());
    h_.nowMs = now + 30000;
    housekeep();
    ASSERT_EQ(h_.listener.named("assetUndiscovered").size(), 1u);
    EXPECT_EQ(h_.listener.named("assetUndiscovered")[0].id, "CIS-1");
    EXPECT_TRUE(log_.mentions("asset 'CIS-1' has disappeared (diff=0)"));

    // The service of a refreshed asset stays the one that brought it first.
    h_.run([&] { h_.manager->removeAssetsOfService("service-a"); });
    // Three in total: CIS-1 by expiry, then KOR-1 and KOR-2 with their service. KOR-1 would have
    // stayed had the refresh moved it to Service-B. The name matches regardless of case, as
    // service-a removes what Service-A brought.
    EXPECT_EQ(h_.listener.named("assetUndiscovered").size(), 3u);
    EXPECT_EQ(h_.manager->assetCount(), 0u);

    std::vector<ConfigurationObjects::TalkgroupAsset> flood;
    for (std::size_t i = 0; i < DiscoveryManager::kMaxTableEntries + 5; ++i) {
        flood.push_back(asset(std::string("A").append(std::to_string(i))));
    }
    // The batch is five assets over the cap and carries no sender. The first kMaxTableEntries are
    // taken and the rest dropped with a log line; the call does not refuse the batch as a whole.
    h_.run([&] { h_.manager->recordAssets(flood, DiscoveryManager::kNeverExpires, ""); });
    EXPECT_EQ(h_.manager->assetCount(), DiscoveryManager::kMaxTableEntries);
    EXPECT_TRUE(log_.mentions("asset table full"));
}

TEST_F(DiscoveryManagerTest, StopReportsAssetsThenGroupsAsUndiscoveredInKeyOrder) {
    ASSERT_TRUE(configure(sapConfiguration()));
    ASSERT_TRUE(start());
    // Assets go in as B, A and groups as zz, mm, the reverse of the order expected from stop, so a
    // report in order of arrival would fail the test.
    h_.run([&] { h_.manager->recordAssets({asset("B"), asset("A")}, DiscoveryManager::kNeverExpires, ""); });
    FakeConnection* sap = h_.factory.connection("SAP/SDP");
    sap->deliver(discoverytest::peerAdvert(Discovery::kBuiltInSapSharedText,
                                           "--group 'zz 1 239.1.1.1 5000' --group 'mm 1 239.1.1.2 5000'"));
    ASSERT_TRUE(h_.listener.waitFor("groupDiscovered", 2));
    // Clearing here leaves only the events of stop in the list, so the whole sequence can be
    // compared.
    h_.listener.clear();
    h_.run([&] { h_.manager->stop(); });
    std::vector<std::string> order;
    for (const Event& e : h_.listener.events()) {
        order.push_back(e.name + " " + e.id);
    }
    // Group ids come back in upper case although the peer sent them in lower case. Assets go
    // before groups, each sorted by id.
    EXPECT_EQ(order, (std::vector<std::string>{"assetUndiscovered A", "assetUndiscovered B", "groupUndiscovered MM",
                                               "groupUndiscovered ZZ"}));
    EXPECT_EQ(h_.manager->advertCount(), 0u);
}

TEST_F(DiscoveryManagerTest, AFloodOfNewGroupIdsFillsTheTableToItsCapOnly) {
    ASSERT_TRUE(configure(sapConfiguration()));
    ASSERT_TRUE(start());
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < DiscoveryManager::kMaxTableEntries + 100; ++i) {
        lines.push_back(
            Discovery::formatSapGroupLine({std::string("F").append(std::to_string(i)), 1, "239.1.1.1", 5000, "", 0}));
    }
    FakeConnection* sap = h_.factory.connection("SAP/SDP");
    // The lines do not fit one datagram, so buildSapAdverts spreads them over several. Draining
    // after each keeps the number of datagrams in flight small.
    for (const auto& datagram :
         Discovery::buildSapAdverts(lines, "N9", "", Discovery::kBuiltInSapSharedText, "224.2.127.254")) {
        sap->deliver(datagram.bytes);
        h_.drain();
    }
    EXPECT_EQ(h_.manager->discoveredGroupCount(), DiscoveryManager::kMaxTableEntries);
    // The count of reports equals the cap as well, so a group that found no room is not reported
    // as discovered.
    EXPECT_EQ(h_.listener.named("groupDiscovered").size(), DiscoveryManager::kMaxTableEntries);
    EXPECT_TRUE(log_.mentions("discovered-group table full"));
}

// One address re-announcing more groups than the table holds keeps another
// node's group out of nothing, and its lines, like those of a flood of
// malformed adverts, are one per kind.
TEST_F(DiscoveryManagerTest, OneSenderFillsOnlyRoomNobodyNeedsAndItsFloodsWriteALinePerKind) {
    ASSERT_TRUE(configure(sapConfiguration()));
    ASSERT_TRUE(start());
    FakeConnection* sap = h_.factory.connection("SAP/SDP");
    std::vector<std::string> lines;
    // Ids run from F0 to F1024, one more than the cap of 1024, so F1024 is the one dropped and F0
    // the oldest that stays.
    for (std::size_t i = 0; i < DiscoveryManager::kMaxTableEntries + 1; ++i) {
        lines.push_back(
            Discovery::formatSapGroupLine({std::string("F").append(std::to_string(i)), 1, "239.1.1.1", 5000, "", 0}));
    }
    const auto adverts = Discovery::buildSapAdverts(lines, "N9", "", Discovery::kBuiltInSapSharedText, "224.2.127.254");
    // Malformed headers of every kind, and adverts with lines not understood.
    std::vector<std::vector<std::uint8_t>> malformed = {
        {0x20, 0, 0}, {0x40, 0, 0, 1, 1, 0, 0, 0, 0}, {0x20, 0, 1, 1, 1, 0, 0, 0, 0}, {0x20, 0, 0, 0, 0, 0, 0, 0, 0}};
    // The advert itself can be read, but its group line has four tokens after the port and address
    // that the reader does not know, which has a log line of its own.
    malformed.push_back(
        discoverytest::peerAdvert(Discovery::kBuiltInSapSharedText, "--node N8 --group 'g8 1 239.1.1.8 5000 x x x x'"));
    const std::size_t linesBefore = log_.lines().size();
    // The clock stands still through all three rounds, so repeated lines of a kind fall within one
    // log interval and are held back.
    for (int round = 0; round < 3; ++round) {
        for (const auto& datagram : adverts) {
            sap->deliverFrom(datagram.bytes, senderRecord("10.0.0.66"));
        }
        for (int i = 0; i < 200; ++i) {
            sap->deliverFrom(malformed[i % malformed.size()], senderRecord("10.0.0.66"));
        }
        h_.drain();
    }
    EXPECT_EQ(h_.manager->discoveredGroupCount(), DiscoveryManager::kMaxTableEntries);
    EXPECT_TRUE(log_.mentions("group 'F1024' of 10.0.0.66 dropped: it holds 1024, the most any holds 1024"));
    for (const char* kind : {"inbound sap packet is too small", "invalid or unsupported version", "'auth_len' field",
                             "'hash' field", "sap group advert extended beyond understood tokens"}) {
        EXPECT_EQ(log_.count(kind), 1u) << kind;
    }
    // Thousands of repeated groups and 600 malformed datagrams may add at most a dozen lines: the
    // five kinds above, the dropped group and a few more.
    EXPECT_LE(log_.lines().size() - linesBefore, 12u);

    sap->deliverFrom(
        discoverytest::peerAdvert(Discovery::kBuiltInSapSharedText, "--node N2 --group 'legit 1 239.1.2.3 5000'"),
        senderRecord("10.0.0.2"));
    h_.drain();
    EXPECT_EQ(h_.listener.named("groupDiscovered").back().id, "LEGIT") << "another node's group is taken";
    ASSERT_EQ(h_.listener.named("groupUndiscovered").size(), 1u);
    EXPECT_EQ(h_.listener.named("groupUndiscovered")[0].id, "F0") << "in the place of the oldest";

    // The interval over, the next line of a kind says how many were held.
    h_.nowMs += 30000;
    sap->deliverFrom(malformed[0], senderRecord("10.0.0.66"));
    h_.drain();
    // Each round sends 200 datagrams of five kinds in turn, 40 of a kind, so three rounds make
    // 120. One was logged at the time and the other 119 were held back and are reported with the
    // first line after the interval.
    EXPECT_TRUE(log_.mentions("inbound sap packet is too small (119 more suppressed)"));
}

// Attackers with many spoofed addresses, each announcing more SAP groups,
// Cistech channels and Koravel devices than its share, and again: they fill
// every table, and a legitimate node, gateway and device on another address
// are still taken, each in the place of the oldest entry of an address with
// the most, which is reported undiscovered; the attackers' repeats take
// nothing back.
TEST(DiscoverySharingTest, ManySpoofedSendersCannotKeepALegitimateAnnouncerOut) {
    const discoverytest::CistechAnnouncement base =
        discoverytest::cistechAnnouncement("Ops-239.5.5.5-4000", "10.0.0.7");
    if (base.datagram.empty()) {
        GTEST_SKIP() << "python3 not available";
    }
    // The first 46 bytes, up to where the channel text begins, are kept from the peer's datagram
    // and only the text is replaced. This gives any number of channels without running python3 for
    // each.
    auto channel = [&](const std::string& name) {
        std::vector<std::uint8_t> datagram = base.datagram;
        const std::string text = name + "-239.1.1.1-5000";
        datagram.resize(46);
        datagram.insert(datagram.end(), text.begin(), text.end());
        return datagram;
    };
    // The LOCATION names the announcing address itself, so the manager has a device to interrogate
    // there. The entry would last 1800 s, and as the clock does not move here, nothing leaves a
    // table by expiry.
    auto notify = [](const std::string& id, const std::string& host) {
        const std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: http://" + host +
                                 ":9/talkgroups\r\nX-KORAVEL-ID: " + id +
                                 "\r\nX-KORAVEL-CV: 1\r\nCACHE-CONTROL: max-age=1800\r\n\r\n";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    // Sixteen senders have an equal share of 64 entries each and 256 have 4, so the rule is tried
    // with a few large holders and with many small ones. Manager, log and connections are new for
    // each case.
    for (const std::size_t attackers : {std::size_t{16}, std::size_t{256}}) {
        SCOPED_TRACE(attackers);
        testsupport::RecordingLogger log;
        ManagerHarness h;
        DiscoveryConfiguration c = sapConfiguration();
        c.cistech.enabled = true;
        c.cistech.interfaceName = "c0";
        c.cistech.address.address = "224.0.0.251";
        c.cistech.address.port = 5353;
        c.cistech.ageTimeoutMs = 60000;
        c.ssdp.enabled = true;
        c.ssdp.interfaceName = "s0";
        c.ssdp.address.address = "255.255.255.255";
        c.ssdp.address.port = 1900;
        std::atomic<bool> legitAsked{false};
        // The hook sees the id of every interrogated device, so the flag is only ever raised and a
        // later id cannot clear it. It is atomic because the hook may run on another thread than
        // the test.
        h.manager->setInterrogationHook([&](const std::string& id) { legitAsked = legitAsked || id == "legit-dev"; });
        bool started = false;
        h.run([&] { started = h.manager->configure(&c) && h.manager->start(); });
        ASSERT_TRUE(started);
        FakeConnection* sap = h.factory.connection("SAP/SDP");
        FakeConnection* cistech = h.factory.connection("CISTECH");
        FakeConnection* ssdp = h.factory.connection("SSDP");
        // Loopback addresses: an interrogation reaches nothing outside.
        auto address = [](std::size_t n) {
            return "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
        };
        // Four more than an equal share: 1024 / 16 + 4 = 68 with 16 senders, 1088 entries offered
        // in all, and 1024 / 256 + 4 = 8 with 256 senders, 2048 in all. Either way the tables
        // overflow.
        const std::size_t each = DiscoveryManager::kMaxTableEntries / attackers + 4;
        for (int round = 0; round < 2; ++round) {
            for (std::size_t a = 0; a < attackers; ++a) {
                const std::string from = address(a);
                const auto record = discoverytest::senderRecord(from.c_str());
                std::vector<std::string> groups;
                for (std::size_t i = 0; i < each; ++i) {
                    // Groups and devices carry the sender's number in their id, since the same id
                    // from two senders would be one entry. Channels need no such number: a
                    // channel's id depends on the sender's address as well as on its text.
                    const std::string name = std::string("S").append(std::to_string(a)).append("x").append(std::to_string(i));
                    groups.push_back(Discovery::formatSapGroupLine({name, 1, "239.1.1.1", 5000, "", 0}));
                    cistech->deliverFrom(channel(std::string("C").append(std::to_string(i))), record);
                    ssdp->deliverFrom(notify(std::string("D").append(std::to_string(a)).append("x").append(std::to_string(i)), from), record);
                }
                for (const auto& datagram : Discovery::buildSapAdverts(
                         groups, "N" + std::to_string(a), "", Discovery::kBuiltInSapSharedText, "224.2.127.254")) {
                    sap->deliverFrom(datagram.bytes, record);
                }
                h.drain();  // datagrams in flight are bounded by the manager's buffer pool
            }
        }
        // Groups, assets and services have tables of their own with the same cap, and the test
        // needs all three full before the newcomer arrives.
        EXPECT_EQ(h.manager->discoveredGroupCount(), DiscoveryManager::kMaxTableEntries);
        EXPECT_EQ(h.manager->assetCount(), DiscoveryManager::kMaxTableEntries);
        EXPECT_EQ(h.manager->serviceCount(), DiscoveryManager::kMaxTableEntries);
        h.listener.clear();

        const auto legit = discoverytest::senderRecord("127.0.0.2");
        sap->deliverFrom(
            discoverytest::peerAdvert(Discovery::kBuiltInSapSharedText, "--node N2 --group 'legit 1 239.1.2.3 5000'"),
            legit);
        cistech->deliverFrom(channel("Legit"), legit);
        ssdp->deliverFrom(notify("legit-dev", "127.0.0.2"), legit);
        h.drain();
        ASSERT_EQ(h.listener.named("groupDiscovered").size(), 1u);
        ASSERT_EQ(h.listener.named("assetDiscovered").size(), 1u);
        const std::string legitChannel = h.listener.named("assetDiscovered")[0].id;
        EXPECT_EQ(h.listener.named("groupDiscovered")[0].id, "LEGIT");
        EXPECT_TRUE(legitAsked) << "the device is interrogated";
        // What gave way was an attacker's oldest, reported as on disappearing.
        ASSERT_EQ(h.listener.named("groupUndiscovered").size(), 1u);
        // rfind with position 0 tests for a prefix: the flooding senders' groups begin with S, so
        // the group that left is one of theirs and not LEGIT.
        EXPECT_EQ(h.listener.named("groupUndiscovered")[0].id.rfind("S", 0), 0u);
        ASSERT_EQ(h.listener.named("assetUndiscovered").size(), 1u);
        EXPECT_TRUE(log.mentions("(1 groups given way so far)"));
        EXPECT_TRUE(log.mentions("(1 assets given way so far)"));
        EXPECT_TRUE(log.mentions("(1 services given way so far)"));

        // The attackers again: the legitimate channel stays.
        for (std::size_t a = 0; a < attackers; ++a) {
            const std::string from = address(a);
            const auto record = discoverytest::senderRecord(from.c_str());
            for (std::size_t i = 0; i < each; ++i) {
                // The newcomer holds one channel, fewer than the addresses that fill the table, so
                // it is never the one with the most and its entry is not chosen to give way.
                cistech->deliverFrom(channel(std::string("C").append(std::to_string(i))), record);
            }
            h.drain();
        }
        const auto during = h.listener.named("assetUndiscovered");
        // Other channels may still change places among the flooding senders, so the list need not
        // be empty; it must only not contain the newcomer's.
        EXPECT_FALSE(std::any_of(during.begin(), during.end(), [&](const Event& e) { return e.id == legitChannel; }));
        h.listener.clear();
        h.run([&] { h.manager->stop(); });
        const auto gone = h.listener.named("assetUndiscovered");
        // Stop reports what is still in the table, so a full count with the newcomer's channel in
        // it shows that the channel stayed to the end.
        EXPECT_EQ(gone.size(), DiscoveryManager::kMaxTableEntries);
        EXPECT_TRUE(std::any_of(gone.begin(), gone.end(), [&](const Event& e) { return e.id == legitChannel; }));
    }
}

TEST(DiscoveryExpiryTest, ExpiriesAreClampedAndNeverWrap) {
    const std::uint64_t now = 1000;
    // 1000 + 30000 = 31000. A negative duration counts as zero, so the entry is due at once and
    // not in the past.
    EXPECT_EQ(DiscoveryManager::expiryAfterMs(now, 30000), 31000u);
    EXPECT_EQ(DiscoveryManager::expiryAfterMs(now, -5), now);
    EXPECT_EQ(DiscoveryManager::expiryAfterSeconds(now, 1800), now + 1800000u);
    // INT64_MAX seconds do not fit in milliseconds, so the product is held at INT64_MAX before it
    // is added to now.
    EXPECT_EQ(DiscoveryManager::expiryAfterSeconds(now, INT64_MAX), now + std::uint64_t{INT64_MAX});
    // Here the sum would pass the end of the 64-bit range and wrap to a small number, expiring the
    // entry at once. It stops one below kNeverExpires, so a finite lifetime is never taken for an
    // endless one.
    EXPECT_EQ(DiscoveryManager::expiryAfterSeconds(~std::uint64_t{0} - 10, 1), DiscoveryManager::kNeverExpires - 1);
}

}  // namespace
