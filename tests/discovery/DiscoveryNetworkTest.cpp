// The discovery manager on real UDP connections in a network namespace of
// the test's own, against the python3 SAP peer: its adverts checked byte by
// byte on 224.2.127.254:9875, the peer's adverts discovered (and altered ones
// refused, each with its reason), aged out, and reported undiscovered by
// stop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "discovery/DiscoveryManager.h"
#include "discovery/DiscoveryTestSupport.h"
#include "discovery/SapAdvert.h"
#include "discovery/SapTestSupport.h"
#include "foundation/RecordingLogger.h"
#include "support/NetworkNamespace.h"
#include "support/PeerProcess.h"
#include "support/WaitLimits.h"

namespace {

using discoverytest::Event;
using discoverytest::kVethSetup;
using discoverytest::ManagerHarness;
using discoverytest::sapPeer;
using nlohmann::json;

// Configures SAP alone, on the interface that kVethSetup creates. The advertising interval of 2 ms
// is shorter than the 10 ms by which the first test moves the clock before each housekeeping pass.
ConfigurationObjects::DiscoveryConfiguration sapOnV0(bool advertise) {
    ConfigurationObjects::DiscoveryConfiguration c;
    c.sap.enabled = true;
    c.sap.interfaceName = "v0";
    c.sap.address.address = "224.2.127.254";
    c.sap.address.port = 9875;
    c.sap.advertising.enabled = advertise;
    c.sap.advertising.intervalMs = 2;
    return c;
}

class DiscoveryNetworkTest : public ::testing::Test {
protected:
    // Configures and starts `h`'s manager on real connections and waits
    // until the SAP connection is up.
    void startOnV0(ManagerHarness& h, bool advertise) {
        h.factory.real = true;
        const auto c = sapOnV0(advertise);
        bool started = false;
        // run() blocks until the task has finished, so the task may use `c` and `started` by
        // reference. When configure() fails, start() is not called.
        h.run([&] { started = h.manager->configure(&c) && h.manager->start(); });
        ASSERT_TRUE(started);
        // A true result from start() isn't taken as proof that the connection is up. The wait
        // depends on the wording of the log message.
        ASSERT_TRUE(testsupport::waitFor([&] { return log_.mentions("packet receiver is connected"); }));
    }

    testsupport::RecordingLogger log_;
};

TEST_F(DiscoveryNetworkTest, AnAdvertReachesAListenerOfTheSapGroupIntactUnderTheSharedTextSetting) {
    const std::string shared = "{ABCDEF01-2345-6789-ABCD-EF0123456789}";
    const std::string failure = testsupport::runInNetworkNamespace(kVethSetup, [&] {
        ::setenv(Discovery::kSapSharedTextVariable, shared.c_str(), 1);
        ManagerHarness h;
        // The shared text is in the environment only while the manager is configured and started.
        // The listener gets the same text as an argument, so the later advert has to check out
        // although the variable is gone by then.
        startOnV0(h, true);
        ::unsetenv(Discovery::kSapSharedTextVariable);
        testsupport::PeerProcess listener(
            sapPeer("listen", shared,
                    "--ifaddr 10.9.0.1 --count 1 --timeout " + std::to_string(testsupport::kHangLimitMs / 1000)));
        ASSERT_TRUE(listener.ready());
        // Both groups are registered in one task, before the first housekeeping pass, so the
        // single datagram the listener takes has to carry both.
        h.run([&] {
            h.manager->advertiseGroup("G1", 1, "239.1.2.3", 5000, "239.1.2.3", 5000);
            h.manager->advertiseGroup("G2", 3, "239.1.2.4", 5002, "10.9.0.7", 5004);
        });
        // Housekeeping passes until the listener has its datagram.
        std::atomic<bool> done{false};
        std::thread passes([&] {
            while (!done) {
                h.nowMs += 10;
                h.run([&] { h.manager->performHouseKeeping(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const std::vector<std::string> lines = listener.lines();
        // The thread is stopped and joined before the first assertion below: a failing ASSERT
        // returns from the lambda, and destroying a std::thread that is still joinable ends the
        // process.
        done = true;
        passes.join();
        ASSERT_EQ(lines.size(), 1u);
        // With exceptions turned off, malformed output gives a discarded value, which the next
        // check reports along with the raw text.
        const json found = json::parse(lines[0], nullptr, false);
        ASSERT_TRUE(found.is_object()) << lines[0];
        EXPECT_TRUE(found["ok"]) << found.dump();
        EXPECT_EQ(found["source"], "10.9.0.1");
        EXPECT_EQ(found["origin"], "224.2.127.254");
        // G1 sends and receives at the same address and port, so its line names them once; G2's
        // differ, so its line carries the second pair too.
        EXPECT_EQ(found["lines"][0], "a=ondrixgroup:G1 1 239.1.2.3 5000");
        EXPECT_EQ(found["lines"][1], "a=ondrixgroup:G2 3 239.1.2.4 5002 10.9.0.7 5004");
        EXPECT_EQ(found["lines"][2], "t=0 0");
        EXPECT_EQ(found["lines"][3], "a=ondrixnode:{NODE-1}");
        EXPECT_EQ(found["lines"][4], "a=tool:Ondrix Engine test");
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

TEST_F(DiscoveryNetworkTest, PeerAdvertsAreDiscoveredRefusedWhenAlteredAgedOutAndUndiscoveredOnStop) {
    const std::string shared = Discovery::kBuiltInSapSharedText;
    const std::string failure = testsupport::runInNetworkNamespace(kVethSetup, [&] {
        ManagerHarness h;
        startOnV0(h, false);
        // The "sent" output tells only that the peer has sent its datagram, so callers wait for
        // the event or log line it should cause.
        auto send = [&](const std::string& arguments) {
            const auto sent = testsupport::runShell(sapPeer("send", shared, "--ifaddr 10.9.0.1 " + arguments));
            ASSERT_EQ(sent.output, "sent\n");
        };
        // The ids are in lower case and out of order on purpose: they are reported in upper case
        // and, on discovery, in the order of the advert (CD, AB). 'ab' gives one address pair,
        // which is expected as both rx and tx. The trailing space lets further arguments be
        // appended.
        const std::string groups =
            "--node n7 --group 'cd 3 239.2.2.2 6000 10.1.1.1 6002' --group 'ab 1 239.1.1.1 5000' ";
        send(groups);
        ASSERT_TRUE(h.listener.waitFor("groupDiscovered", 2));
        const auto discovered = h.listener.named("groupDiscovered");
        EXPECT_EQ(discovered[0].id, "CD");
        EXPECT_EQ(json::parse(discovered[0].json),
                  json::parse(R"({"id":"CD","type":3,"rx":{"address":"239.2.2.2","port":6000},)"
                              R"("tx":{"address":"10.1.1.1","port":6002}})"));
        EXPECT_EQ(json::parse(discovered[1].json),
                  json::parse(R"({"id":"AB","type":1,"rx":{"address":"239.1.1.1","port":5000},)"
                              R"("tx":{"address":"239.1.1.1","port":5000}})"));
        send(groups);
        ASSERT_TRUE(h.listener.waitFor("groupRediscovered", 2));

        struct Altered {
            const char* arguments;
            const char* refusal;
        };
        // Each case adds one change to an otherwise valid advert. The last one swaps an address
        // for another of equal length, and it is the digest that gives it away.
        const Altered altered[] = {
            {"--flags 0x24", "inbound sap packet has an invalid or unsupported 'messageType' field"},
            {"--hash 0", "inbound sap packet has an invalid or unsupported 'hash' field"},
            {"--payload-type application/sdp", "inbound sap packet has an invalid or unsupported payload mime type"},
            {"--alter 239.2.2.2 239.2.2.9", "digest does not check out"},
        };
        for (const Altered& a : altered) {
            // Only lines logged from here on count, so a warning left by an earlier case can't
            // satisfy this one.
            const std::size_t before = log_.lines().size();
            send(groups + a.arguments);
            EXPECT_TRUE(testsupport::waitFor([&] {
                const auto lines = log_.lines();
                for (std::size_t i = before; i < lines.size(); ++i) {
                    if (lines[i].level == ILogger::kWarning && lines[i].message.find(a.refusal) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            })) << a.arguments;
        }
        // A refusal of a kind already written is held back: the valid advert
        // read after it shows that it was read.
        send(groups + "--no-digest --group 'ef 1 239.3.3.3 5000'");
        send(groups);
        // Counts run from the start of the test: two from the second advert and two from this one.
        ASSERT_TRUE(h.listener.waitFor("groupRediscovered", 4));
        h.drain();
        // Two discovered plus four rediscovered make 6; had the advert without a digest been
        // accepted, group 'ef' would have added to them.
        EXPECT_EQ(h.listener.events().size(), 6u) << "refused adverts change nothing";

        // Not heard again within the age time-out (30 s): gone at the next
        // housekeeping pass.
        h.nowMs += 29999;
        h.run([&] { h.manager->performHouseKeeping(); });
        EXPECT_TRUE(h.listener.named("groupUndiscovered").empty());
        h.nowMs += 1;
        h.run([&] { h.manager->performHouseKeeping(); });
        const auto gone = h.listener.named("groupUndiscovered");
        ASSERT_EQ(gone.size(), 2u);
        // Expiry reports in key order, AB before CD, unlike the discovery above.
        EXPECT_EQ(gone[0].id, "AB");
        EXPECT_EQ(gone[1].id, "CD");
        EXPECT_TRUE(log_.mentions("group 'AB' has disappeared (diff=0)"));

        // Heard again, then stopped: reported undiscovered in key order.
        send(groups);
        // Groups that have aged out count as new when heard again: two earlier discoveries plus
        // these two make 4.
        ASSERT_TRUE(h.listener.waitFor("groupDiscovered", 4));
        // Cleared once both discoveries are in, so that what follows comes from stop() alone.
        h.listener.clear();
        h.run([&] { h.manager->stop(); });
        std::vector<std::string> order;
        for (const Event& e : h.listener.events()) {
            order.push_back(e.name + " " + e.id);
        }
        // Comparing the whole list checks the order and also that stop() reports nothing else. The
        // harness destructor calls stop() again, after this check.
        EXPECT_EQ(order, (std::vector<std::string>{"groupUndiscovered AB", "groupUndiscovered CD"}));
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

}  // namespace
