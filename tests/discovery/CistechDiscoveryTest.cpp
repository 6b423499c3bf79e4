// Cistech gateway channels through the discovery manager: a channel becomes
// an asset once, later announcements only move its expiry (reported as
// rediscovered, with the JSON it was first reported with), and it leaves at
// the first housekeeping pass after the age time-out. With stand-in
// connections and a clock of the test's own, and on a real connection in a
// network namespace of the test's own against the python3 device peer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "discovery/DevicePeer.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/DiscoveryReaderInputs.h"
#include "discovery/DiscoveryTestSupport.h"
#include "foundation/RecordingLogger.h"
#include "support/NetworkNamespace.h"

namespace {

using ConfigurationObjects::DiscoveryConfiguration;
using discoverytest::cistechAnnouncement;
using discoverytest::CistechAnnouncement;
using discoverytest::devicePeer;
using discoverytest::kVethSetup;
using discoverytest::ManagerHarness;
using discoverytest::senderRecord;

DiscoveryConfiguration cistechOn(const char* nic, std::int32_t ageTimeoutMs) {
    DiscoveryConfiguration c;
    c.cistech.enabled = true;
    c.cistech.interfaceName = nic;
    c.cistech.address.address = "224.0.0.251";
    c.cistech.address.port = 5353;
    c.cistech.ageTimeoutMs = ageTimeoutMs;
    return c;
}

TEST(CistechDiscoveryTest, AChannelIsDiscoveredOnceRefreshedWithItsFirstJsonAndAgedOut) {
    const CistechAnnouncement ops = cistechAnnouncement("Ops-239.5.5.5-4000", "10.0.0.7");
    const CistechAnnouncement moved = cistechAnnouncement("Ops-239.5.5.5-4002", "10.0.0.7");
    if (ops.datagram.empty()) {
        GTEST_SKIP() << "python3 not available";
    }
    testsupport::RecordingLogger log;
    ManagerHarness h;
    const DiscoveryConfiguration c = cistechOn("c0", 5000);
    bool started = false;
    h.run([&] { started = h.manager->configure(&c) && h.manager->start(); });
    ASSERT_TRUE(started);
    auto announce = [&](const std::vector<std::uint8_t>& datagram, const char* sender = "10.0.0.7") {
        h.factory.connection("CISTECH")->deliverFrom(datagram, senderRecord(sender, 5353));
        h.drain();
    };

    const std::uint64_t t0 = h.nowMs;
    announce(ops.datagram);
    const auto found = h.listener.named("assetDiscovered");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, ops.id);
    const nlohmann::json group = nlohmann::json::parse(found[0].json, nullptr, false);
    EXPECT_EQ(group["id"], ops.id);
    EXPECT_EQ(group["type"], 1);
    EXPECT_EQ(group["name"], "Ops");
    EXPECT_EQ(group["source"], "com.veskalab.ondrix.koravel.cistech");
    EXPECT_EQ(group["rx"], nlohmann::json::parse(R"({"address":"239.5.5.5","port":4000})"));
    EXPECT_EQ(group["tx"], nlohmann::json::parse(R"({"address":"239.5.5.5","port":4000})"));
    EXPECT_EQ(group["rtcpPresenceRx"]["port"], 4001);
    EXPECT_EQ(group["txAudio"]["encoder"], 1);
    EXPECT_EQ(group["txAudio"]["framingMs"], 20);
    EXPECT_TRUE(log.mentions("discovered asset [" + ops.id + "]"));

    // Heard again 4 s later: the same JSON, the expiry 5 s from then.
    h.nowMs = t0 + 4000;
    announce(ops.datagram);
    const auto again = h.listener.named("assetRediscovered");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, ops.id);
    EXPECT_EQ(again[0].json, found[0].json);
    EXPECT_EQ(h.listener.named("assetDiscovered").size(), 1u);

    // Another port, or another gateway, is another channel.
    announce(moved.datagram);
    announce(ops.datagram, "10.0.0.8");
    EXPECT_EQ(h.listener.named("assetDiscovered").size(), 3u);
    EXPECT_EQ(h.manager->assetCount(), 3u);

    h.nowMs = t0 + 8999;
    h.run([&] { h.manager->performHouseKeeping(); });
    EXPECT_TRUE(h.listener.named("assetUndiscovered").empty());
    h.nowMs = t0 + 9000;
    h.run([&] { h.manager->performHouseKeeping(); });
    const auto gone = h.listener.named("assetUndiscovered");
    ASSERT_EQ(gone.size(), 3u);
    EXPECT_EQ(log.count("' has disappeared (diff=0)"), 1u) << "one line for the three";
    EXPECT_EQ(h.manager->assetCount(), 0u);

    // One address announcing 1,024 channels again and again fills the table
    // nobody else needs; a gateway on another address is still taken, in the
    // place of the oldest channel, which is reported undiscovered. The lines
    // are one per kind.
    auto channel = [&](std::size_t i) {
        std::vector<std::uint8_t> datagram = ops.datagram;
        const std::string name = std::string("F").append(std::to_string(i)).append("-239.1.1.1-5000");
        datagram.resize(46);
        datagram.insert(datagram.end(), name.begin(), name.end());
        return datagram;
    };
    const std::size_t linesBefore = log.lines().size();
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < DiscoveryManager::kMaxTableEntries + 1; ++i) {
            h.factory.connection("CISTECH")->deliverFrom(channel(i), senderRecord("10.0.0.66"));
            if (i % 64 == 0) {
                h.drain();
            }
        }
        h.drain();
    }
    EXPECT_EQ(h.manager->assetCount(), DiscoveryManager::kMaxTableEntries);
    EXPECT_LE(log.lines().size() - linesBefore, 4u);
    EXPECT_TRUE(log.mentions("of 10.0.0.66 dropped: it holds 1024, the most any holds 1024"));
    const std::string oldest = h.listener.named("assetDiscovered")[3].id;
    h.listener.clear();
    announce(ops.datagram, "10.0.0.8");
    ASSERT_EQ(h.listener.named("assetDiscovered").size(), 1u) << "the gateway on another address";
    ASSERT_EQ(h.listener.named("assetUndiscovered").size(), 1u);
    EXPECT_EQ(h.listener.named("assetUndiscovered")[0].id, oldest);
    EXPECT_TRUE(log.mentions("asset '" + oldest + "' of 10.0.0.66 (holding 1024) gave way to asset '" +
                             h.listener.named("assetDiscovered")[0].id + "' of 10.0.0.8 (1 assets given way so far)"));
}

// Real connection in a namespace: the python3 peer announces from 10.9.0.1 to
// 224.0.0.251:5353.
TEST(CistechDiscoveryNetworkTest, PeerAnnouncementsAreReadWithinTheirBoundsAndAgeOut) {
    const std::string failure = testsupport::runInNetworkNamespace(kVethSetup, [&] {
        testsupport::RecordingLogger log;
        ManagerHarness h;
        h.factory.real = true;
        const DiscoveryConfiguration c = cistechOn("v0", 30000);
        bool started = false;
        h.run([&] { started = h.manager->configure(&c) && h.manager->start(); });
        ASSERT_TRUE(started);
        ASSERT_TRUE(testsupport::waitFor([&] { return log.mentions("packet receiver is connected"); }));

        // Sends the announcement of `text` (cut to `cut` bytes) and returns
        // the id the peer expects for it.
        auto send = [&](const std::string& text, int cut = -1) {
            std::string arguments =
                "--text " + testsupport::shellQuote(text) + " --send --ifaddr 10.9.0.1 --to 224.0.0.251 --port 5353";
            if (cut >= 0) {
                arguments += " --cut " + std::to_string(cut);
            }
            const auto sent = testsupport::runShell(devicePeer("cistech", arguments));
            EXPECT_EQ(sent.output.substr(0, 5), "sent\n") << sent.output;
            return sent.output.substr(sent.output.rfind(' ') + 1, 32);
        };

        const std::uint64_t t0 = h.nowMs;
        // Datagrams without a channel: 33 bytes (no signature), 34 and 46
        // bytes (the signature, no channel text). Then channels whose text
        // ends without an ending character, one cut in its address, one with
        // a name longer than a field holds; read in the order sent.
        send("Ops-239.5.5.5-4000", 33);
        send("Ops-239.5.5.5-4000", 34);
        send("Ops-239.5.5.5-4000", 46);
        const std::string cutId = send("Cut-239.7.7.7-4000", 46 + 9);
        const std::string longId = send(std::string(80, 'N') + "-239.8.8.8-6000\"");
        const std::string opsId = send("Ops-239.5.5.5-4000");
        ASSERT_TRUE(h.listener.waitFor("assetDiscovered", 3));
        EXPECT_EQ(log.count("packet does not contain cistech gv1 signature"), 1u);
        // The second of a kind within the interval is held back and counted.
        EXPECT_EQ(log.count("cistech packet carries no channel text"), 1u);
        const auto found = h.listener.named("assetDiscovered");
        ASSERT_EQ(found.size(), 3u);
        EXPECT_EQ(found[0].id, cutId);
        EXPECT_EQ(nlohmann::json::parse(found[0].json)["rx"], nlohmann::json::parse(R"({"address":"239.7","port":0})"));
        EXPECT_EQ(found[1].id, longId);
        EXPECT_EQ(nlohmann::json::parse(found[1].json)["name"], std::string(63, 'N'));
        EXPECT_EQ(found[2].id, opsId);

        // Announced again: one rediscovery, no new asset.
        h.nowMs = t0 + 20000;
        send("Ops-239.5.5.5-4000");
        ASSERT_TRUE(h.listener.waitFor("assetRediscovered", 1));
        EXPECT_EQ(h.listener.named("assetRediscovered")[0].json, found[2].json);
        h.drain();
        EXPECT_EQ(h.listener.events().size(), 4u);

        // The two others age out 30 s after t0, Ops 30 s after its repeat.
        h.nowMs = t0 + 30000;
        h.run([&] { h.manager->performHouseKeeping(); });
        EXPECT_EQ(h.listener.named("assetUndiscovered").size(), 2u);
        h.nowMs = t0 + 50000;
        h.run([&] { h.manager->performHouseKeeping(); });
        const auto gone = h.listener.named("assetUndiscovered");
        ASSERT_EQ(gone.size(), 3u);
        EXPECT_EQ(gone[2].id, opsId);
        EXPECT_EQ(gone[2].json, found[2].json);
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

}  // namespace
