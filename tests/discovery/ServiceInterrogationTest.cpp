// The discovery manager interrogating reported services over HTTP and HTTPS
// against the python3 document server (document_server.py), which requires
// the client certificate of make_certs.py where the service speaks TLS. The
// documents come back through a listener that forwards them to the manager
// as the engine does (a task on the manager's executor).
//
// Trellisware radios are always asked on port 443, so those tests run in a
// network namespace of their own, where the server may bind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/CaCache.h"
#include "discovery/DevicePeer.h"
#include "discovery/DiscoveryTestSupport.h"
#include "discovery/InterrogationTestSupport.h"
#include "discovery/ServiceInterrogations.h"
#include "foundation/ExecutorTestSupport.h"
#include "foundation/RecordingLogger.h"
#include "support/NetworkNamespace.h"
#include "support/WaitLimits.h"

namespace discoverytest {
namespace {

using nlohmann::json;

// A started manager with Koravel (trusting the test CA) and Trellisware on,
// both presenting the test client certificate.
struct InterrogatingManager {
    InterrogatingManager() : forwarder(harness) {
        ConfigurationObjects::DiscoveryConfiguration c;
        c.clear();
        c.koravel.enabled = true;
        c.koravel.interfaceName = "lo";
        c.koravel.security.certificate = testsupport::readFile(certificate("client.pem"));
        c.koravel.security.key = testsupport::readFile(certificate("client.key"));
        c.koravel.tls.caCertificates = {testsupport::readFile(certificate("ca.pem"))};
        c.trellisware.enabled = true;
        c.trellisware.security = c.koravel.security;
        harness.manager->setListener(&forwarder);
        harness.run([&] {
            configured = harness.manager->configure(&c);
            started = harness.manager->start();
        });
    }
    // Stopped while the forwarder lives.
    ~InterrogatingManager() {
        harness.run([&] { harness.manager->stop(); });
    }
    void report(const std::string& id, const std::string& text) {
        harness.run([&] { harness.manager->platformServiceRediscovered(id, text); });
    }
    // Interrogations running or waiting.
    std::size_t pending() {
        std::size_t n = 0;
        harness.run([&] { n = harness.manager->interrogationsInFlight() + harness.manager->interrogationsWaiting(); });
        return n;
    }
    // The last fetch of every interrogation has completed and its document
    // (if any) has been applied.
    bool settled() {
        const bool done = testsupport::waitFor([&] { return pending() == 0; });
        harness.drain();
        return done;
    }
    std::vector<std::string> ids(const std::string& event) {
        std::vector<std::string> out;
        for (const Event& e : harness.listener.named(event)) {
            out.push_back(e.id);
        }
        return out;
    }

    ManagerHarness harness;
    ForwardingListener forwarder;
    bool configured = false;
    bool started = false;
};

std::size_t linesWith(const testsupport::RecordingLogger& log, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) {
        n += line.message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

class ServiceInterrogationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (certificateFolder().empty()) {
            GTEST_SKIP() << "python3-cryptography could not make the test certificates";
        }
    }
    testsupport::ScopedTempDir folder_;
};

// Runs `body` in a network namespace whose process CA roots are the test
// CA's (Trellisware fetches verify the radio against the roots).
void inRadioNamespace(const std::function<void()>& body) {
    const std::vector<std::string> roots = {certificate("ca.pem")};
    Crypto::processCaCache().reset();
    Crypto::processCaCache().setLocations(&roots);
    const std::string failure = testsupport::runInNetworkNamespace("true", body);
    Crypto::processCaCache().reset();
    Crypto::processCaCache().setLocations(nullptr);
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

TEST_F(ServiceInterrogationTest, RadioDocumentsOverHttpsWithTheClientCertificateBecomeAssets) {
    inRadioNamespace([&] {
        testsupport::RecordingLogger log;
        InterrogatingManager m;
        ASSERT_TRUE(m.configured && m.started);
        testsupport::PeerProcess radio(documentServer(
            "--port 443 --count 2 " + tlsRequiringClientCertificate() +
            route(folder_, "/raw/tww/configuration", kRadioConfiguration) +
            route(folder_, "/raw/voice_gateway/configuration", kRadioVoiceGateway)));
        ASSERT_TRUE(radio.ready());
        m.harness.run([&] { m.harness.manager->platformServiceDiscovered("radio-1", radioReport("127.0.0.1")); });
        ASSERT_TRUE(m.harness.listener.waitFor("assetDiscovered", 2));

        // Both documents were asked for with the client certificate.
        std::vector<std::string> paths;
        for (const std::string& line : radio.lines()) {
            const json request = json::parse(line, nullptr, false);
            EXPECT_EQ(request.value("client", json()), "client") << line;
            paths.push_back(request.value("path", ""));
        }
        EXPECT_EQ(paths.size(), 2u);
        EXPECT_NE(std::find(paths.begin(), paths.end(), "/raw/tww/configuration"), paths.end());
        EXPECT_NE(std::find(paths.begin(), paths.end(), "/raw/voice_gateway/configuration"), paths.end());

        const std::vector<Event> found = m.harness.listener.named("assetDiscovered");
        std::vector<std::string> names;
        for (const Event& e : found) {
            const json group = json::parse(e.json);
            EXPECT_EQ(group["id"], e.id);
            EXPECT_EQ(group["source"], "com.veskalab.ondrix.koravel.trellisware");
            EXPECT_EQ(group["rx"], group["tx"]);
            EXPECT_EQ(group["txAudio"]["encoder"], 12);
            names.push_back(group["name"]);
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Bravo"}));
        EXPECT_EQ(linesWith(log, "trellisware interrogation succeeded"), 1u);
        EXPECT_TRUE(m.settled());
        EXPECT_FALSE(log.mentions(kComsecKey));

        // A radio whose configuration is missing (404): one failure line once
        // both fetches are done, nothing forwarded, the assets unchanged.
        testsupport::PeerProcess broken(documentServer(
            "--port 443 --count 2 " + tlsRequiringClientCertificate() +
            route(folder_, "/raw/voice_gateway/configuration", kRadioVoiceGateway)));
        ASSERT_TRUE(broken.ready());
        m.report("radio-1", radioReport("127.0.0.1"));
        EXPECT_TRUE(m.settled());
        EXPECT_EQ(broken.lines().size(), 2u);
        EXPECT_EQ(linesWith(log, "trellisware interrogation failed"), 1u);
        EXPECT_EQ(m.harness.listener.named("trelliswareQuery").size(), 1u);
        EXPECT_TRUE(m.harness.listener.named("assetRediscovered").empty());
        m.harness.run([&] { EXPECT_EQ(m.harness.manager->assetCount(), 2u); });
    });
}

TEST_F(ServiceInterrogationTest, KoravelDocumentOverHttpAndHttpsIsHostedByItsDeviceUntilUndiscovered) {
    struct Case {
        const char* scheme;
        bool tls;
    };
    for (const Case& c : {Case{"http", false}, Case{"https", true}}) {
        SCOPED_TRACE(c.scheme);
        InterrogatingManager m;
        ASSERT_TRUE(m.started);
        testsupport::PeerProcess device(documentServer(std::string("--count 1") +
                                                       (c.tls ? " " + tlsRequiringClientCertificate() : "") +
                                                       route(folder_, "/tg", koravelDocument("D1", {"tg-a", "tg-b"}))));
        ASSERT_TRUE(device.ready());
        const std::string uri = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(device.port()) + "/tg?x=1";
        m.report("D1", koravelReport("D1", uri, 1));
        ASSERT_TRUE(m.settled());
        ASSERT_EQ(device.lines().size(), 1u);
        const json request = json::parse(device.lines()[0]);
        EXPECT_EQ(request["path"], "/tg");
        EXPECT_EQ(request["client"], c.tls ? json("client") : json());
        EXPECT_EQ(m.ids("assetDiscovered"), (std::vector<std::string>{"tg-a", "tg-b"}));

        // Another service does not host them; the device does (any case).
        m.harness.run([&] { m.harness.manager->platformServiceUndiscovered("D2"); });
        EXPECT_TRUE(m.ids("assetUndiscovered").empty());
        m.harness.run([&] { m.harness.manager->platformServiceUndiscovered("d1"); });
        EXPECT_EQ(m.ids("assetUndiscovered"), (std::vector<std::string>{"tg-a", "tg-b"}));
        m.harness.run([&] { EXPECT_EQ(m.harness.manager->assetCount(), 0u); });
    }
}

TEST_F(ServiceInterrogationTest, ANewerConfigurationVersionReplacesTheDevicesTalkGroups) {
    InterrogatingManager m;
    ASSERT_TRUE(m.started);
    const std::string routeArgument = route(folder_, "/tg", koravelDocument("D1", {"tg-a", "tg-b"}));
    testsupport::PeerProcess device(documentServer("--count 3" + routeArgument));
    ASSERT_TRUE(device.ready());
    const std::string uri = "http://127.0.0.1:" + std::to_string(device.port()) + "/tg";
    m.report("D1", koravelReport("D1", uri, 1));
    ASSERT_TRUE(m.settled());
    ASSERT_EQ(m.ids("assetDiscovered"), (std::vector<std::string>{"tg-a", "tg-b"}));

    // The same version again only refreshes.
    m.report("D1", koravelReport("D1", uri, 1));
    ASSERT_TRUE(m.settled());
    EXPECT_EQ(m.ids("assetRediscovered"), (std::vector<std::string>{"tg-a", "tg-b"}));
    EXPECT_TRUE(m.ids("assetUndiscovered").empty());

    // Version 2 serves other talk groups: the old ones go before the fetch.
    route(folder_, "/tg", koravelDocument("D1", {"tg-c"}));
    m.report("D1", koravelReport("D1", uri, 2));
    ASSERT_TRUE(m.settled());
    EXPECT_EQ(m.ids("assetUndiscovered"), (std::vector<std::string>{"tg-a", "tg-b"}));
    EXPECT_EQ(m.ids("assetDiscovered"), (std::vector<std::string>{"tg-a", "tg-b", "tg-c"}));
    m.harness.run([&] { EXPECT_EQ(m.harness.manager->assetCount(), 1u); });
    EXPECT_EQ(device.lines().size(), 3u);
}

TEST_F(ServiceInterrogationTest, FailedFetchesAndUnreadableDocumentsChangeNothing) {
    testsupport::RecordingLogger log;
    InterrogatingManager m;
    ASSERT_TRUE(m.started);
    testsupport::PeerProcess device(
        documentServer("--count 2" + route(folder_, "/bad", R"({"talkGroups":[],"thingInfo":{"id":"D1"}})")));
    ASSERT_TRUE(device.ready());
    const std::string base = "http://127.0.0.1:" + std::to_string(device.port());
    m.report("D1", koravelReport("D1", base + "/missing", 1));  // 404
    ASSERT_TRUE(m.settled());
    EXPECT_EQ(linesWith(log, "koravel interrogation failed"), 1u);
    EXPECT_TRUE(m.harness.listener.named("koravelQuery").empty());

    m.report("D1", koravelReport("D1", base + "/bad", 1));  // no talk groups
    ASSERT_TRUE(m.settled());
    EXPECT_EQ(m.harness.listener.named("koravelQuery").size(), 1u);
    EXPECT_TRUE(log.has(ILogger::kError, "DiscoveryManager", "failed to parse koravel configuration"));
    m.harness.run([&] { EXPECT_EQ(m.harness.manager->assetCount(), 0u); });
    EXPECT_EQ(device.lines().size(), 2u);

    // Nothing is fetched for an unsupported type or while stopped.
    m.report("X", R"({"type":"_other._tcp"})");
    EXPECT_TRUE(log.mentions("platformServiceRediscovered does not support '_other._tcp'"));
    m.harness.run([&] { m.harness.manager->stop(); });
    m.report("D1", koravelReport("D1", base + "/bad", 1));
    EXPECT_EQ(m.pending(), 0u);
}

// Beyond the cap an interrogation waits for its turn; stop forgets it.
TEST_F(ServiceInterrogationTest, InterrogationsAreCappedAndStopJoinsTheFetchesInFlight) {
    testsupport::RecordingLogger log;
    const std::string requests = folder_.file("requests");
    const std::size_t cap = ServiceInterrogations::kMaxInFlight;
    // The server holds every connection for longer than the test runs.
    testsupport::PeerProcess device(documentServer("--hold " + std::to_string(testsupport::kHangLimitMs / 1000) +
                                                   " --count " + std::to_string(cap) + " --log " +
                                                   testsupport::shellQuote(requests)));
    ASSERT_TRUE(device.ready());
    const std::string uri = "http://127.0.0.1:" + std::to_string(device.port()) + "/tg";
    {
        InterrogatingManager m;
        ASSERT_TRUE(m.started);
        for (std::size_t i = 0; i <= cap; ++i) {
            const std::string id = std::string("D").append(std::to_string(i));
            m.report(id, koravelReport(id, uri, 1));
        }
        EXPECT_EQ(m.pending(), cap + 1);
        m.harness.run([&] { EXPECT_EQ(m.harness.manager->interrogationsWaiting(), 1u); });
        EXPECT_TRUE(log.mentions(std::to_string(cap) + " interrogations in flight - interrogation of 'D" +
                                 std::to_string(cap) + "' waits its turn (1 waiting)"));
        // Every admitted fetch is waiting for its answer when discovery stops.
        EXPECT_TRUE(testsupport::waitFor([&] {
            const std::string text = testsupport::readFile(requests);
            return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == cap;
        }));
        m.harness.run([&] { m.harness.manager->stop(); });
        EXPECT_EQ(m.pending(), 0u);
        m.harness.drain();
        EXPECT_TRUE(m.harness.listener.named("koravelQuery").empty());
    }
    // The server saw every held connection closed by the client.
    EXPECT_EQ(device.lines().size(), cap);
}

// A device whose document never ends: one that announces a length above the
// cap is refused once the head is in, one of unknown length (chunked) is not
// read. Either way the fetch fails with its line while the device is still
// sending, and nothing reaches the manager.
TEST_F(ServiceInterrogationTest, ADocumentAboveTheCapOrOfUnknownLengthFailsTheFetch) {
    struct Case {
        const char* kind;
        std::string line;
    };
    const Case cases[] = {
        {"sized", "response body of " + std::to_string(Discovery::kMaxDocumentBytes + 1) +
                      " bytes from '127.0.0.1' is above the limit of " + std::to_string(Discovery::kMaxDocumentBytes) +
                      " bytes: refused"},
        {"chunked", "response from '127.0.0.1' names no Content-Length: its body is not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        testsupport::RecordingLogger log;
        InterrogatingManager m;
        ASSERT_TRUE(m.started);
        testsupport::PeerProcess device(documentServer(std::string("--count 1 --flood /tg=") + c.kind));
        ASSERT_TRUE(device.ready());
        m.report("D1", koravelReport("D1", "http://127.0.0.1:" + std::to_string(device.port()) + "/tg", 1));
        ASSERT_TRUE(m.settled());
        EXPECT_TRUE(log.mentions(c.line));
        EXPECT_EQ(linesWith(log, "koravel interrogation failed"), 1u);
        EXPECT_TRUE(m.harness.listener.named("koravelQuery").empty());
        m.harness.run([&] { EXPECT_EQ(m.harness.manager->assetCount(), 0u); });
        // The client closed the connection while the device still sent.
        const std::vector<std::string>& lines = device.lines();
        ASSERT_EQ(lines.size(), 2u);
        const json flood = json::parse(lines[1], nullptr, false);
        EXPECT_EQ(flood.value("cut", false), true) << lines[1];
    }
}

// A document of 2000 talk groups: the first 1024 are read, with a warning,
// and become assets, the device alone needing the asset table. The document is
// read on the document executor while the main one is held, and its assets
// wait there in tasks of at most kAssetBatchSize.
TEST_F(ServiceInterrogationTest, ADocumentGivesAtMost1024TalkGroupsReadOffTheMainQueueAndRecordedInBatches) {
    testsupport::RecordingLogger log;
    InterrogatingManager m;
    ASSERT_TRUE(m.started);
    std::vector<std::string> ids;
    for (int i = 0; i < 2000; ++i) {
        ids.push_back("tg-" + std::to_string(100000 + i));
    }
    testsupport::PeerProcess device(documentServer("--count 1" + route(folder_, "/tg", koravelDocument("D1", ids))));
    ASSERT_TRUE(device.ready());
    m.report("D1", koravelReport("D1", "http://127.0.0.1:" + std::to_string(device.port()) + "/tg", 1));
    ASSERT_TRUE(testsupport::waitFor([&] { return m.pending() == 0; }));
    m.harness.run([] {});  // the forwarded document is handed to the document executor

    testsupport::Gate gate;
    m.harness.executor.submit("hold", [&] { gate.pass(); });
    ASSERT_TRUE(gate.waitArrived());
    m.harness.documents.submitAndWait("read", [] {});
    EXPECT_TRUE(log.mentions("koravel document names 2000 talk groups: the first 1024 are taken"));
    EXPECT_TRUE(m.harness.listener.named("assetDiscovered").empty());
    constexpr std::size_t kBatch = DiscoveryManager::kAssetBatchSize;
    const std::size_t batches = (Discovery::kMaxTalkGroupsPerDocument + kBatch - 1) / kBatch;
    EXPECT_EQ(m.harness.executor.queueDepth(), batches);
    gate.open();

    m.harness.drain();
    const std::vector<std::string> discovered = m.ids("assetDiscovered");
    EXPECT_EQ(discovered, std::vector<std::string>(ids.begin(), ids.begin() + Discovery::kMaxTalkGroupsPerDocument));
    EXPECT_FALSE(log.mentions("asset table full"));
}

// The whole Koravel path on real sockets in a namespace: a device's NOTIFY
// (from the python3 device peer) makes the manager fetch the talk-group
// document from the python3 document server at the LOCATION it names, on
// the device's own address, and the talk groups become assets hosted by
// the device; a NOTIFY naming another host's document fetches nothing.
TEST_F(ServiceInterrogationTest, ANotifyMakesTheManagerFetchTheDevicesDocument) {
    const std::string failure = testsupport::runInNetworkNamespace(kVethSetup, [&] {
        testsupport::RecordingLogger log;
        ManagerHarness h;
        h.factory.real = true;
        // The test follows both readers by their lines: every one is written.
        h.manager->setLineIntervalMs(0);
        ForwardingListener forwarder(h);
        h.manager->setListener(&forwarder);
        ConfigurationObjects::DiscoveryConfiguration c;
        c.clear();
        c.koravel.enabled = true;
        c.koravel.interfaceName = "v0";
        c.koravel.security.certificate = testsupport::readFile(certificate("client.pem"));
        c.koravel.security.key = testsupport::readFile(certificate("client.key"));
        bool started = false;
        h.run([&] { started = h.manager->configure(&c) && h.manager->start(); });
        ASSERT_TRUE(started);
        ASSERT_TRUE(testsupport::waitFor([&] { return log.count("packet receiver is connected") >= 2; }));

        testsupport::PeerProcess device(documentServer(
            "--host 10.9.0.1 --count 1" + route(folder_, "/tg", koravelDocument("dev-9", {"tg-a", "tg-b"}))));
        ASSERT_TRUE(device.ready());
        const std::string location = "http://10.9.0.1:" + std::to_string(device.port()) + "/tg";
        auto notify = [&](const std::string& id, const std::string& where) {
            const auto sent = testsupport::runShell(devicePeer(
                "notify", "--id " + id + " --cv 1 --location " + where +
                              " --send --ifaddr 10.9.0.1 --to 239.255.255.250 --port 1900"));
            ASSERT_EQ(sent.output.substr(0, 5), "sent\n") << sent.output;
        };
        notify("dev-other", "http://10.9.0.2:" + std::to_string(device.port()) + "/tg");
        notify("dev-9", location);
        ASSERT_TRUE(h.listener.waitFor("assetDiscovered", 2));
        h.run([&] { h.manager->stop(); });

        std::vector<std::string> ids;
        for (const Event& e : h.listener.named("assetDiscovered")) {
            ids.push_back(e.id);
        }
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::string>{"tg-a", "tg-b"}));
        // One request, for the device's own document.
        ASSERT_EQ(device.lines().size(), 1u);
        EXPECT_EQ(json::parse(device.lines()[0], nullptr, false).value("path", ""), "/tg");
        EXPECT_FALSE(log.mentions("platformServiceDiscovered dev-other"));
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

}  // namespace
}  // namespace discoverytest
