// Koravel devices announced by SSDP NOTIFY, through the discovery manager:
// the service table (entry, refresh, new configuration version, expiry, cap,
// what one sending address may hold and change) and the interrogation a new
// or changed device asks for (waiting its turn for a slot, made again after
// a failure, dropped when the device has left the table); with stand-in
// connections and a clock of the test's own, and on real connections in a
// network namespace of the test's own against the python3 device peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "discovery/DevicePeer.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/DiscoveryReaderInputs.h"
#include "discovery/DiscoveryTestSupport.h"
#include "discovery/InterrogationTestSupport.h"
#include "discovery/ServiceInterrogations.h"
#include "foundation/ExecutorTestSupport.h"
#include "foundation/RecordingLogger.h"
#include "net/UrlRetriever.h"
#include "support/NetworkNamespace.h"
#include "support/WaitLimits.h"

namespace {

using ConfigurationObjects::DiscoveryConfiguration;
using discoverytest::devicePeer;
using discoverytest::kVethSetup;
using discoverytest::ManagerHarness;
using discoverytest::senderRecord;
using discoverytest::FakeConnection;

// The device's address: loopback, so that an interrogation reaches nothing
// outside the machine.
constexpr const char* kDevice = "127.0.0.1";
const std::string kLocation = "http://127.0.0.1:9/talkgroups";
// Another host of the same network, serving its own document.
constexpr const char* kOtherHost = "127.0.0.2";
const std::string kOtherLocation = "http://127.0.0.2:9/talkgroups";

std::vector<std::uint8_t> notifyOf(const std::string& id, int version, const std::string& cacheControl = "",
                                   const std::string& location = kLocation) {
    std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: " + location +
                       "\r\nX-KORAVEL-ID: " + id + "\r\nX-KORAVEL-CV: " + std::to_string(version) + "\r\n";
    if (!cacheControl.empty()) {
        text += "CACHE-CONTROL: " + cacheControl + "\r\n";
    }
    text += "\r\n";
    return {text.begin(), text.end()};
}

ConfigurationObjects::TalkgroupAsset talkGroup(const std::string& id, const std::string& device) {
    ConfigurationObjects::TalkgroupAsset a;
    a.id = device;
    a.group.id = id;
    a.group.type = ConfigurationObjects::gtAudio;
    return a;
}

// The index of the first log line from `from` on that holds `text`, or -1.
long lineOf(const testsupport::RecordingLogger& log, const std::string& text, std::size_t from = 0) {
    const auto lines = log.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].message.find(text) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// A device's document server that answers only when told: a TCP listener
// on `address`, so a fetch sent to it waits for an answer until the
// connection is answered or closed (or its time limit passes; a connection
// never accepted waits in the backlog as well).
class SilentServer {
public:
    explicit SilentServer(const char* address) : address_(address) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t n = sizeof(a);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            close();
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { close(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    bool listening() const { return fd_ >= 0; }
    std::string location() const { return "http://" + address_ + ":" + std::to_string(port_) + "/talkgroups"; }
    // Takes the next connection (held open, unanswered, until close); false
    // when none came within `waitMs`.
    bool acceptOne(int waitMs = testsupport::kHangLimitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || ::poll(&p, 1, waitMs) != 1) {
            return false;
        }
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            accepted_.push_back(connection);
        }
        return connection >= 0;
    }
    // Closes the last connection taken, unanswered: its fetch fails at once.
    void dropLast() {
        if (!accepted_.empty()) {
            ::close(accepted_.back());
            accepted_.pop_back();
        }
    }
    int fd() const { return fd_; }
    // Answers the last connection taken with a 200 response of `body`.
    bool answer(const std::string& body) { return send(responseOf(body)); }
    // Sends `bytes` on the last connection taken; false when they could not
    // all go (the client has closed it).
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (!accepted_.empty() && sent < bytes.size()) {
            const ssize_t n = ::send(accepted_.back(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return sent == bytes.size();
    }
    static std::string responseOf(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    void close() {
        for (const int connection : accepted_) {
            ::close(connection);
        }
        accepted_.clear();
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    std::string address_;
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};

// A started manager with SSDP on whose fetched documents come back to it,
// as the engine brings them.
struct ForwardingSsdpManager {
    // `firstAskLimitMs`: the short limit of a device's first ask while
    // others wait (0: fetches wait for the test's answers until their time
    // limit); `slots`: the interrogations that run at once; `timeLimitMs`:
    // the fetches' (0: the default).
    explicit ForwardingSsdpManager(std::uint32_t firstAskLimitMs = 0,
                                   std::size_t slots = ServiceInterrogations::kMaxInFlight,
                                   std::uint32_t timeLimitMs = 0)
        : forwarder(h) {
        h.manager->setListener(&forwarder);
        DiscoveryConfiguration c;
        c.ssdp.enabled = true;
        c.ssdp.interfaceName = "s0";
        c.ssdp.address.address = "255.255.255.255";
        c.ssdp.address.port = 1900;
        h.manager->setFirstAskLimitMs(firstAskLimitMs);
        h.manager->setInterrogationSlots(slots);
        h.manager->setFetchTimeLimitMs(timeLimitMs);
        h.run([&] { started = h.manager->configure(&c) && h.manager->start(); });
        ssdp = h.factory.connection("SSDP");
    }
    // Stopped while the forwarder lives.
    ~ForwardingSsdpManager() {
        h.run([&] { h.manager->stop(); });
    }
    std::size_t pending() {
        std::size_t n = 0;
        h.run([&] { n = h.manager->interrogationsInFlight() + h.manager->interrogationsWaiting(); });
        return n;
    }
    void announce(const std::string& id, const SilentServer& server, const char* sender) {
        ssdp->deliverFrom(notifyOf(id, 1, "max-age=1800", server.location()), senderRecord(sender));
        h.drain();
    }
    // Whether the talk group `id` has been discovered, once every
    // interrogation has ended and what it brought has been recorded.
    bool discoveredWhenDone(const std::string& id) {
        EXPECT_TRUE(testsupport::waitFor([&] { return pending() == 0; }));
        h.drain();
        const auto found = h.listener.named("assetDiscovered");
        return std::any_of(found.begin(), found.end(), [&](const discoverytest::Event& e) { return e.id == id; });
    }

    ManagerHarness h;
    discoverytest::ForwardingListener forwarder;
    bool started = false;
    FakeConnection* ssdp = nullptr;
};

class KoravelDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        DiscoveryConfiguration c;
        c.ssdp.enabled = true;
        c.ssdp.interfaceName = "s0";
        c.ssdp.address.address = "255.255.255.255";
        c.ssdp.address.port = 1900;
        bool ok = false;
        // Fetches wait for the test's answers, however long it takes.
        h_.manager->setFirstAskLimitMs(0);
        h_.manager->setInterrogationHook([this](const std::string& id) {
            std::lock_guard<std::mutex> lock(askedMutex_);
            ++asked_[id];
        });
        h_.run([&] { ok = h_.manager->configure(&c) && h_.manager->start(); });
        ASSERT_TRUE(ok);
        ssdp_ = h_.factory.connection("SSDP");
        ASSERT_NE(ssdp_, nullptr);
    }
    void announce(const std::vector<std::uint8_t>& datagram, const char* sender = kDevice) {
        ssdp_->deliverFrom(datagram, senderRecord(sender));
        h_.drain();
    }
    void housekeep() {
        h_.run([&] { h_.manager->performHouseKeeping(); });
    }
    // Interrogations asked for `id`, or for every id that begins with
    // `prefix`.
    std::size_t interrogations(const std::string& id) const {
        std::lock_guard<std::mutex> lock(askedMutex_);
        const auto it = asked_.find(id);
        return it != asked_.end() ? it->second : 0;
    }
    std::size_t interrogationsOfIds(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(askedMutex_);
        std::size_t n = 0;
        for (const auto& [id, times] : asked_) {
            n += id.rfind(prefix, 0) == 0 ? times : 0;
        }
        return n;
    }
    bool interrogationsEnd() {
        return testsupport::waitFor([&] { return h_.manager->interrogationsInFlight() == 0; });
    }

    testsupport::RecordingLogger log_;
    mutable std::mutex askedMutex_;
    std::map<std::string, std::size_t> asked_;
    ManagerHarness h_;
    FakeConnection* ssdp_ = nullptr;
};

TEST_F(KoravelDiscoveryTest, ANewDeviceIsEnteredAndInterrogatedAndARepeatOnlyMovesItsExpiry) {
    const std::uint64_t t0 = h_.nowMs;
    announce(notifyOf("dev-1", 3, "max-age=60"));
    EXPECT_EQ(h_.manager->serviceCount(), 1u);
    EXPECT_TRUE(log_.mentions("ssdp koravel device dev-1, cv=3, location=" + kLocation + ", validAgeSecs=60"));
    ASSERT_EQ(interrogations("dev-1"), 1u);
    const std::string line = log_.lines()[lineOf(log_, "platformServiceDiscovered dev-1, ")].message;
    // The record is quoted as the compact JSON it is.
    const nlohmann::json service = nlohmann::json::parse(line.substr(line.find('{', 2)), nullptr, false);
    EXPECT_EQ(service, nlohmann::json::parse(R"({"id":"dev-1","type":"_vklkoravelcore._tcp","name":"SSDP Device",
        "address":{"address":"","port":0},"uri":"http://127.0.0.1:9/talkgroups","configurationVersion":3})"));

    // Its talk groups, as a fetched document brings them.
    h_.run([&] {
        h_.manager->recordAssets({talkGroup("TG-1", "dev-1"), talkGroup("TG-2", "dev-1")},
                                 DiscoveryManager::kNeverExpires, "dev-1");
    });
    h_.listener.clear();

    // The same version, and a lower one, 30 s later: the entry lives 60 s
    // from then; nothing is reported or fetched.
    h_.nowMs = t0 + 30000;
    announce(notifyOf("dev-1", 3, "max-age=60"));
    announce(notifyOf("dev-1", 2, "max-age=60"));
    EXPECT_EQ(interrogations("dev-1"), 1u);
    EXPECT_TRUE(h_.listener.events().empty());
    h_.nowMs = t0 + 89999;
    housekeep();
    EXPECT_EQ(h_.manager->serviceCount(), 1u);
    h_.nowMs = t0 + 90000;
    housekeep();
    EXPECT_EQ(h_.manager->serviceCount(), 0u);
    EXPECT_TRUE(log_.mentions("service 'dev-1' has disappeared (diff=0)"));
    EXPECT_EQ(h_.listener.named("assetUndiscovered").size(), 2u) << "its assets leave with it";

    // A device's own text reaches its line escaped (its record holds it
    // with U+FFFD for the invalid byte).
    announce(notifyOf("d\xE2\x80\xAE\xC2\x9B\"\xFF", 1));
    EXPECT_TRUE(log_.mentions("ssdp koravel device d\\u202e\\u009b\\\"\xEF\xBF\xBD, cv=1"));
}

// A device's id is its own text: the debug line that starts its
// interrogation shows it escaped, in the line and in the record it quotes,
// where an ordinary id reads as it is (above).
TEST_F(KoravelDiscoveryTest, ADevicesIdReachesItsInterrogationLineEscaped) {
    // The head of a NOTIFY admits no C0 control; C1 and bidirectional
    // controls and separators pass it.
    announce(notifyOf("dev\xc2\x9b\xe2\x80\xae\xe2\x80\xa8", 1));
    ASSERT_EQ(h_.manager->serviceCount(), 1u);
    const long at = lineOf(log_, "platformServiceDiscovered dev\\u009b\\u202e\\u2028, {");
    ASSERT_GE(at, 0);
    const std::string line = log_.lines()[static_cast<std::size_t>(at)].message;
    for (const char* raw : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x80\xa8"}) {
        EXPECT_EQ(line.find(raw), std::string::npos) << line;
    }
}

TEST_F(KoravelDiscoveryTest, AHigherVersionDropsTheDevicesAssetsBeforeItIsInterrogatedAgain) {
    announce(notifyOf("dev-1", 3));
    h_.run([&] {
        h_.manager->recordAssets({talkGroup("TG-1", "dev-1"), talkGroup("TG-2", "dev-1")},
                                 DiscoveryManager::kNeverExpires, "dev-1");
        h_.manager->recordAssets({talkGroup("TG-9", "dev-9")}, DiscoveryManager::kNeverExpires, "dev-9");
    });
    const std::size_t before = log_.lines().size();
    // After the interval of the lines of the first version.
    const std::uint64_t t1 = h_.nowMs += RateLimitedLog::kDefaultIntervalMs;
    announce(notifyOf("dev-1", 4));

    const auto gone = h_.listener.named("assetUndiscovered");
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0].id, "TG-1");
    EXPECT_EQ(gone[1].id, "TG-2");
    EXPECT_EQ(h_.manager->assetCount(), 1u) << "another device's assets stay";
    // One line for the assets that go: a device can change its version at will.
    const long removed = lineOf(log_, "asset 'TG-1' has removed due to it's hosting service being removed", before);
    EXPECT_EQ(log_.count("has removed due to it's hosting service being removed"), 1u);
    const long entered = lineOf(log_, "ssdp koravel device dev-1, cv=4", before);
    const long interrogated = lineOf(log_, "platformServiceDiscovered dev-1, ", before);
    ASSERT_GE(removed, 0);
    EXPECT_LT(removed, entered);
    EXPECT_LT(entered, interrogated);
    EXPECT_TRUE(log_.mentions(R"("configurationVersion":4)"));
    EXPECT_EQ(h_.manager->serviceCount(), 1u);

    // Without CACHE-CONTROL the new entry is valid for 900 s.
    h_.nowMs = t1 + 899999;
    housekeep();
    EXPECT_EQ(h_.manager->serviceCount(), 1u);
    h_.nowMs = t1 + 900000;
    housekeep();
    EXPECT_EQ(h_.manager->serviceCount(), 0u);
}

TEST_F(KoravelDiscoveryTest, RefusedAnnouncementsChangeNothingAndAFloodOfNewDevicesIsSharedAtTheCap) {
    struct Refused {
        const char* what;
        std::vector<std::uint8_t> datagram;
        const char* sender;
    };
    const Refused refused[] = {
        {"location on another host", notifyOf("dev-2", 1, "", "http://127.0.0.2:9/talkgroups"), kDevice},
        {"location named by host name", notifyOf("dev-3", 1, "", "http://localhost:9/talkgroups"), kDevice},
        {"no sender recorded", notifyOf("dev-4", 1), ""},
        {"version 0", notifyOf("dev-5", 0), kDevice},
        {"not a NOTIFY", {'M', '-', 'S', 'E', 'A', 'R', 'C', 'H'}, kDevice},
    };
    for (const Refused& r : refused) {
        announce(r.datagram, r.sender);
        EXPECT_EQ(h_.manager->serviceCount(), 0u) << r.what;
    }
    EXPECT_TRUE(log_.mentions("ssdp notify of dev-2 from 127.0.0.1 names location http://127.0.0.2:9/talkgroups"));
    EXPECT_EQ(interrogationsOfIds(""), 0u);
    EXPECT_TRUE(h_.listener.events().empty());

    // Sixteen senders fill the table with 64 devices each; a device of a
    // seventeenth takes the place of the oldest, and the sender that gave
    // it up may not take one back from the others.
    constexpr std::size_t kEach = 64;
    auto flood = [&](std::size_t sender, const std::string& id) {
        const std::string from = "127.0.1." + std::to_string(sender + 1);
        ssdp_->deliverFrom(notifyOf(id, 1, "", "http://" + from + ":9/talkgroups"), senderRecord(from.c_str()));
    };
    for (std::size_t s = 0; s < DiscoveryManager::kMaxTableEntries / kEach; ++s) {
        for (std::size_t i = 0; i < kEach; ++i) {
            flood(s, "flood-" + std::to_string(s * kEach + i));
        }
        h_.drain();  // datagrams in flight are bounded by the manager's buffer pool
    }
    flood(16, "newcomer");
    flood(0, "more");
    h_.drain();
    EXPECT_EQ(h_.manager->serviceCount(), DiscoveryManager::kMaxTableEntries);
    EXPECT_EQ(interrogations("newcomer"), 1u);
    EXPECT_EQ(interrogationsOfIds("flood-"), DiscoveryManager::kMaxTableEntries)
        << "a device not entered is not interrogated";
    EXPECT_TRUE(
        log_.mentions("service table full - service 'flood-0' of 127.0.1.1 (holding 64) gave way to service "
                      "'newcomer' of 127.0.1.17 (1 services given way so far)"));
    EXPECT_TRUE(log_.mentions(
        "service table full (1024) - service 'more' of 127.0.1.1 dropped: it holds 63, the most any holds 64"));
}

TEST_F(KoravelDiscoveryTest, OneAddressFillsOnlyRoomNobodyNeedsAndCannotLockOtherDevicesOut) {
    // More made-up devices from one address than the table holds.
    const std::uint64_t t0 = h_.nowMs;
    auto fakes = [&] {
        for (std::size_t i = 0; i <= DiscoveryManager::kMaxTableEntries; ++i) {
            ssdp_->deliverFrom(notifyOf("fake-" + std::to_string(i), 1, "max-age=1800"), senderRecord(kDevice));
            if (i % 64 == 0) {
                h_.drain();
            }
        }
        h_.drain();
    };
    fakes();
    EXPECT_EQ(h_.manager->serviceCount(), DiscoveryManager::kMaxTableEntries);
    EXPECT_EQ(interrogationsOfIds("fake-"), DiscoveryManager::kMaxTableEntries);
    EXPECT_EQ(log_.count("service 'fake-1024' of 127.0.0.1 dropped: it holds 1024, the most any holds 1024"), 1u);

    // A device on another host is entered, in the place of the oldest, and
    // interrogated; the address's repeats take nothing back.
    announce(notifyOf("dev-2", 1, "max-age=1800", kOtherLocation), kOtherHost);
    EXPECT_EQ(interrogations("dev-2"), 1u);
    EXPECT_EQ(h_.manager->serviceCount(), DiscoveryManager::kMaxTableEntries);
    EXPECT_TRUE(log_.mentions("service 'fake-0' of 127.0.0.1 (holding 1024) gave way to service 'dev-2' of 127.0.0.2"));
    fakes();
    EXPECT_EQ(interrogations("fake-0"), 1u) << "the device that gave way is not entered again";
    EXPECT_EQ(log_.count("of 127.0.0.1 dropped"), 1u) << "the line is rate-limited";

    // The line comes again after its interval, with what it held back (the
    // repeats of the two devices not entered).
    h_.nowMs = t0 + RateLimitedLog::kDefaultIntervalMs;
    announce(notifyOf("fake-x", 1), kDevice);
    EXPECT_TRUE(
        log_.mentions("service 'fake-x' of 127.0.0.1 dropped: it holds 1023, the most any holds 1023 (2 more "
                      "suppressed)"));

    // Once the address's devices have aged out, it may record new ones.
    h_.nowMs = t0 + 1800 * 1000;
    housekeep();
    EXPECT_EQ(h_.manager->serviceCount(), 0u);
    announce(notifyOf("fake-y", 1), kDevice);
    EXPECT_EQ(interrogations("fake-y"), 1u);
    EXPECT_EQ(h_.manager->serviceCount(), 1u);
}

TEST_F(KoravelDiscoveryTest, OnlyTheAddressThatRecordedADeviceRefreshesOrReplacesIt) {
    const std::uint64_t t0 = h_.nowMs;
    announce(notifyOf("dev-1", 3, "max-age=60"));
    h_.run([&] {
        h_.manager->recordAssets({talkGroup("TG-1", "dev-1"), talkGroup("TG-2", "dev-1")},
                                 DiscoveryManager::kNeverExpires, "dev-1");
    });
    h_.listener.clear();

    // Another host names the device with higher versions and its own
    // document: ignored, with one line.
    announce(notifyOf("dev-1", 9, "max-age=1800", kOtherLocation), kOtherHost);
    announce(notifyOf("dev-1", 10, "max-age=1800", kOtherLocation), kOtherHost);
    EXPECT_TRUE(h_.listener.events().empty()) << "the device keeps its talk groups";
    EXPECT_EQ(interrogations("dev-1"), 1u);
    EXPECT_EQ(log_.count("ssdp notify of dev-1 from 127.0.0.2 ignored: the device was recorded from 127.0.0.1"), 1u);

    // The device's own repeat still moves its expiry (60 s from then), and
    // its own higher version replaces it from its own location.
    h_.nowMs = t0 + 30000;
    announce(notifyOf("dev-1", 3, "max-age=60"));
    h_.nowMs = t0 + 60000;
    housekeep();
    EXPECT_EQ(h_.manager->serviceCount(), 1u);
    announce(notifyOf("dev-1", 4, "max-age=60"));
    EXPECT_EQ(h_.listener.named("assetUndiscovered").size(), 2u);
    EXPECT_EQ(interrogations("dev-1"), 2u);
    EXPECT_TRUE(log_.mentions("ssdp koravel device dev-1, cv=4, location=" + kLocation + ", validAgeSecs=60"));

    // Once its validity has run out, before housekeeping comes to it, the
    // id is free: another host records it, and from then on it is that
    // host's.
    h_.nowMs = t0 + 120000;
    announce(notifyOf("dev-1", 1, "", kOtherLocation), kOtherHost);
    EXPECT_TRUE(log_.mentions("service 'dev-1' has disappeared (diff=0)"));
    EXPECT_EQ(interrogations("dev-1"), 3u);
    EXPECT_TRUE(log_.mentions("ssdp koravel device dev-1, cv=1, location=" + kOtherLocation));
    announce(notifyOf("dev-1", 5));
    EXPECT_EQ(interrogations("dev-1"), 3u);
    EXPECT_EQ(h_.manager->serviceCount(), 1u);

    // A service the host reported belongs to no address.
    h_.nowMs = t0 + 120000 + RateLimitedLog::kDefaultIntervalMs;
    h_.run([&] {
        h_.manager->platformServiceDiscovered(
            "rep-1", R"({"id":"rep-1","type":"_vklkoravelcore._tcp","uri":")" + kLocation +
                         R"(","configurationVersion":2})");
    });
    announce(notifyOf("rep-1", 9));
    EXPECT_EQ(interrogations("rep-1"), 1u);
    EXPECT_TRUE(log_.mentions("ssdp notify of rep-1 from 127.0.0.1 ignored: the device was recorded from the host"));
}

// A host that keeps every interrogation in flight (made-up devices whose
// document server never answers) does not keep a device announced meanwhile
// from its talk groups: its interrogation waits and is made once a slot is
// free, with no further NOTIFY. One that failed is made again at a NOTIFY
// once its wait after the failure has passed (doubling with each failure in
// a row), never before, nor while it runs.
TEST_F(KoravelDiscoveryTest, AnInterrogationWaitsForAFreeSlotAndOneThatFailedIsMadeAgainLater) {
    SilentServer stalling(kDevice);
    SilentServer device(kOtherHost);
    ASSERT_TRUE(stalling.listening() && device.listening());
    const std::size_t cap = ServiceInterrogations::kMaxInFlight;
    for (std::size_t i = 0; i < cap; ++i) {
        ssdp_->deliverFrom(notifyOf("stall-" + std::to_string(i), 1, "max-age=1800", stalling.location()),
                           senderRecord(kDevice));
    }
    const std::vector<std::uint8_t> repeat = notifyOf("dev-2", 1, "max-age=1800", device.location());
    announce(repeat, kOtherHost);
    EXPECT_EQ(h_.manager->interrogationsInFlight(), cap);
    EXPECT_EQ(h_.manager->interrogationsWaiting(), 1u);
    EXPECT_EQ(h_.manager->serviceCount(), cap + 1);

    // Every stalled fetch has reached the server; closing ends them, and
    // the waiting one runs.
    for (std::size_t i = 0; i < cap; ++i) {
        ASSERT_TRUE(stalling.acceptOne());
    }
    stalling.close();
    ASSERT_TRUE(device.acceptOne()) << "the fetch reaches the device";
    announce(repeat, kOtherHost);
    EXPECT_EQ(interrogations("dev-2"), 1u) << "not asked again while it runs";

    device.dropLast();
    ASSERT_TRUE(interrogationsEnd());
    h_.drain();  // the failure is noted on the engine thread, at this time
    const std::uint64_t failed = h_.nowMs;
    struct Step {
        std::uint64_t afterMs;
        std::size_t interrogations;
    };
    const std::uint64_t first = DiscoveryManager::kFirstRetryAfterFailureMs;
    for (const Step& step : {Step{first - 1, 1}, Step{first, 2}, Step{first + first, 2}, Step{first * 3, 3}}) {
        const std::size_t before = interrogations("dev-2");
        h_.nowMs = failed + step.afterMs;
        announce(repeat, kOtherHost);
        EXPECT_EQ(interrogations("dev-2"), step.interrogations) << step.afterMs;
        if (step.interrogations > before) {
            ASSERT_TRUE(device.acceptOne());
            device.dropLast();
        }
        ASSERT_TRUE(interrogationsEnd());
        h_.drain();
    }
    EXPECT_EQ(DiscoveryManager::retryDelayAfterFailuresMs(1), first);
    EXPECT_EQ(DiscoveryManager::retryDelayAfterFailuresMs(3), first * 4);
    EXPECT_EQ(DiscoveryManager::retryDelayAfterFailuresMs(1000), DiscoveryManager::kLastRetryAfterFailureMs);
}

// Spoofed addresses, each announcing more devices than its share, whose
// document fetches stall until their time limit or fail at once, and
// announce them all again and again (each failed one due again every
// round): a device of another address announced meanwhile is still fetched
// at the next free slot, and its talk groups are discovered.
TEST(KoravelSharingTest, SpoofedAddressesWhoseFetchesStallOrFailCannotKeepADeviceFromItsTalkGroups) {
    const std::size_t cap = ServiceInterrogations::kMaxInFlight;
    for (const bool stall : {true, false}) {
        for (const std::size_t attackers : {std::size_t{16}, std::size_t{256}}) {
            SCOPED_TRACE(std::string(stall ? "stalling " : "failing ") + std::to_string(attackers));
            ForwardingSsdpManager m;
            ASSERT_TRUE(m.started);
            // The device answers every fetch of its document as soon as it
            // comes, as a device does: an answer given only between rounds
            // could come after the fetch's time limit on a slow machine.
            SilentServer device(kOtherHost);
            ASSERT_TRUE(device.listening());
            const std::string document = discoverytest::koravelDocument("legit-dev", {"tg-legit-1", "tg-legit-2"});
            std::atomic<std::size_t> asked{0};
            // Loopback addresses, each with a server that never accepts
            // (its fetches wait until their time limit) or closes every
            // connection at once.
            std::vector<std::string> addresses;
            std::vector<std::unique_ptr<SilentServer>> servers;
            std::vector<pollfd> listening{{device.fd(), POLLIN, 0}};
            for (std::size_t a = 0; a < attackers; ++a) {
                addresses.push_back("127.1." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1));
                servers.push_back(std::make_unique<SilentServer>(addresses.back().c_str()));
                ASSERT_TRUE(servers.back()->listening());
                listening.push_back({servers.back()->fd(), POLLIN, 0});
            }
            std::atomic<bool> serving{true};
            std::thread peers([&] {
                // Stalling servers are never polled: their backlogs stay full.
                const std::size_t polled = stall ? 1 : listening.size();
                while (serving) {
                    if (::poll(listening.data(), polled, 10) <= 0) {
                        continue;
                    }
                    if ((listening[0].revents & POLLIN) != 0 && device.acceptOne(0)) {
                        device.answer(document);
                        ++asked;
                    }
                    for (std::size_t p = 1; p < polled; ++p) {
                        const int connection =
                            (listening[p].revents & POLLIN) != 0 ? ::accept4(listening[p].fd, nullptr, nullptr, 0) : -1;
                        if (connection >= 0) {
                            ::close(connection);
                        }
                    }
                }
            });
            struct Joined {
                std::atomic<bool>& flag;
                std::thread& thread;
                ~Joined() {
                    flag = false;
                    thread.join();
                }
            } joined{serving, peers};
            const std::vector<std::uint8_t> legit = notifyOf("legit-dev", 1, "max-age=1800", device.location());
            const std::size_t each = DiscoveryManager::kMaxTableEntries / attackers + 4;
            auto round = [&] {
                for (std::size_t a = 0; a < attackers; ++a) {
                    for (std::size_t i = 0; i < each; ++i) {
                        m.ssdp->deliverFrom(notifyOf(std::string("D").append(std::to_string(a)).append("x").append(std::to_string(i)), 1,
                                                     "max-age=1800", servers[a]->location()),
                                            senderRecord(addresses[a].c_str()));
                    }
                    if (a % 16 == 15 || each > 16) {
                        m.h.drain();  // datagrams in flight are bounded by the manager's buffer pool
                    }
                }
                m.ssdp->deliverFrom(legit, senderRecord(kOtherHost));
                m.h.drain();
                m.h.nowMs += DiscoveryManager::kLastRetryAfterFailureMs;
            };
            auto discovered = [&] {
                const auto found = m.h.listener.named("assetDiscovered");
                return std::count_if(found.begin(), found.end(), [](const discoverytest::Event& e) {
                           return e.id.rfind("tg-legit-", 0) == 0;
                       }) == 2;
            };
            round();
            bool reached = false;
            const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
            while (!reached && std::chrono::steady_clock::now() < deadline) {
                // Again once a slot is free (or the talk groups have come).
                testsupport::waitFor([&] {
                    reached = discovered();
                    return reached || m.h.manager->interrogationsInFlight() < cap;
                });
                if (!reached) {
                    round();
                }
            }
            ASSERT_TRUE(reached) << (asked == 0 ? "the device's document was never asked for"
                                                : "the device's talk groups never came");
        }
    }
}

// A device's first ask has the fetch's whole time limit while slots are
// free: one whose head comes late (a loaded gateway) or whose body trickles
// is fetched on its first ask. While another device waits for the one
// slot, a first ask that has run its short limit is given up, whatever its
// fetch is doing, and the slot goes to the waiting device while the
// answer is still unfinished (completed later, it brings nothing). Once it
// has failed, the device is asked again with the whole time limit, which
// it keeps even while another device waits.
TEST(KoravelSharingTest, AFirstAskHasTheWholeLimitWhileSlotsAreFreeAndItsShortOneWhileOthersWait) {
    constexpr std::uint32_t kLimitMs = 200;
    // Well past the short limit (and its wait step), well within the time
    // limit.
    constexpr auto kLate = std::chrono::milliseconds(3 * kLimitMs);
    constexpr auto kVeryLate = std::chrono::milliseconds(1500);
    struct Kind {
        const char* what;
        bool headFirst;
    };
    for (const Kind kind : {Kind{"a late head", false}, Kind{"a prompt head and a trickled body", true}}) {
        SCOPED_TRACE(kind.what);
        ForwardingSsdpManager m(kLimitMs, 1);
        ASSERT_TRUE(m.started);
        SilentServer slow(kDevice);
        SilentServer other(kOtherHost);
        SilentServer third("127.0.0.3");
        ASSERT_TRUE(slow.listening() && other.listening() && third.listening());
        // The fetch that reaches `slow` gets the head (and a part of the
        // body) at once or nothing, the rest `after` its connection came.
        auto answerSlowly = [&](const std::string& device, std::chrono::milliseconds after) {
            EXPECT_TRUE(slow.acceptOne());
            const auto accepted = std::chrono::steady_clock::now();
            const std::string response =
                SilentServer::responseOf(discoverytest::koravelDocument(device, {"tg-" + device}));
            const std::size_t prompt = kind.headFirst ? response.find("\r\n\r\n") + 4 + 8 : 0;
            EXPECT_TRUE(slow.send(response.substr(0, prompt)));
            return std::thread([&slow, rest = response.substr(prompt), at = accepted + after] {
                std::this_thread::sleep_until(at);
                slow.send(rest);
            });
        };

        // Alone: the slot is free, the answer comes late and is taken.
        m.announce("slow-1", slow, kDevice);
        answerSlowly("slow-1", kLate).join();
        EXPECT_TRUE(m.discoveredWhenDone("tg-slow-1")) << "fetched on its first ask";

        // Another device waits: the first ask is given up at its short
        // limit, and the waiting device is fetched meanwhile.
        m.announce("slow-2", slow, kDevice);
        std::thread rest = answerSlowly("slow-2", kVeryLate);
        m.announce("other", other, kOtherHost);
        EXPECT_TRUE(other.acceptOne()) << "the slot comes free";
        EXPECT_TRUE(other.answer(discoverytest::koravelDocument("other", {"tg-other"})));
        rest.join();
        EXPECT_TRUE(m.discoveredWhenDone("tg-other"));
        EXPECT_FALSE(m.discoveredWhenDone("tg-slow-2")) << "given up before its answer was complete";

        // Asked again after its wait: the whole time limit, though another
        // device waits.
        m.h.nowMs += DiscoveryManager::kFirstRetryAfterFailureMs;
        m.announce("slow-2", slow, kDevice);
        rest = answerSlowly("slow-2", kLate);
        m.announce("third", third, "127.0.0.3");
        rest.join();
        EXPECT_TRUE(third.acceptOne());
        EXPECT_TRUE(third.answer(discoverytest::koravelDocument("third", {"tg-third"})));
        EXPECT_TRUE(m.discoveredWhenDone("tg-slow-2"));
        EXPECT_TRUE(m.discoveredWhenDone("tg-third"));
    }
}

// The lines of failed fetches are rate-limited like every line a NOTIFY
// sets off: a device's single failure is logged at once, a flood of
// addresses whose fetches go unanswered or are refused adds one line of
// each kind, and the next line of a kind after the interval says how many
// were held back.
TEST(KoravelSharingTest, FailedFetchesOfAFloodAreLoggedOncePerKindWithTheirCount) {
    constexpr std::uint32_t kLimitMs = 300;
    // Fetches that run while none waits have their whole time limit: a
    // short one keeps the test quick.
    constexpr std::uint32_t kTimeLimitMs = 1000;
    const std::string kUnanswered = "HTTP read timeout waiting for response data";
    const std::string kRefused = "connect() failed/timed out";
    const std::string kFailed = "koravel interrogation failed";
    testsupport::RecordingLogger log;
    ForwardingSsdpManager m(kLimitMs, ServiceInterrogations::kMaxInFlight, kTimeLimitMs);
    ASSERT_TRUE(m.started);
    SilentServer device(kDevice);
    ASSERT_TRUE(device.listening());
    m.ssdp->deliverFrom(notifyOf("dev-1", 1, "max-age=1800", device.location()), senderRecord(kDevice));
    m.h.drain();
    ASSERT_TRUE(testsupport::waitFor([&] { return m.pending() == 0; }));
    EXPECT_EQ(log.count(kUnanswered), 1u) << "a device's failure is logged at once";
    EXPECT_EQ(log.count(kFailed), 1u);

    // Each address announces one device: half of them leave the fetch
    // unanswered, half refuse its connection (nothing listens on port 9).
    constexpr std::size_t kAddresses = 96;
    std::vector<std::unique_ptr<SilentServer>> servers;
    const std::size_t before = log.lines().size();
    auto announce = [&](std::size_t a) {
        const std::string address = "127.3." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
        std::string location = "http://" + address + ":9/talkgroups";
        if (a % 2 == 0) {
            servers.push_back(std::make_unique<SilentServer>(address.c_str()));
            ASSERT_TRUE(servers.back()->listening());
            location = servers.back()->location();
        }
        m.ssdp->deliverFrom(notifyOf("F" + std::to_string(a), 1, "max-age=1800", location),
                            senderRecord(address.c_str()));
        m.h.drain();
    };
    for (std::size_t a = 0; a < kAddresses; ++a) {
        announce(a);
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return m.pending() == 0; }));
    EXPECT_EQ(log.count(kUnanswered), 1u);
    EXPECT_EQ(log.count(kRefused), 1u);
    EXPECT_EQ(log.count(kFailed), 1u);
    EXPECT_LE(log.lines().size() - before, 12u) << "a line of each kind, not of each device";

    m.h.nowMs += RateLimitedLog::kDefaultIntervalMs;
    announce(kAddresses);
    announce(kAddresses + 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return m.pending() == 0; }));
    EXPECT_TRUE(log.mentions(kUnanswered + " (" + std::to_string(kAddresses / 2) + " more suppressed)"));
    EXPECT_TRUE(log.mentions(kRefused + " after " + std::to_string(kTimeLimitMs) + " ms (" +
                             std::to_string(kAddresses / 2 - 1) + " more suppressed)"));
    EXPECT_TRUE(log.mentions(kFailed + " (" + std::to_string(kAddresses) + " more suppressed)"));
}

// A device that leaves the table while its document is fetched (its
// validity run out), or once the document has come back but before its
// talk groups are recorded: what the document brings is dropped, not
// counted against the device's id. A device that stays has its talk groups.
TEST(KoravelSharingTest, TheDocumentOfADeviceThatLeftTheTableIsDropped) {
    enum When { kStays, kWhileFetched, kOnceForwarded };
    for (const When when : {kStays, kWhileFetched, kOnceForwarded}) {
        SCOPED_TRACE(when);
        testsupport::RecordingLogger log;
        ForwardingSsdpManager m;
        ASSERT_TRUE(m.started);
        SilentServer device(kDevice);
        ASSERT_TRUE(device.listening());
        m.ssdp->deliverFrom(notifyOf("dev-1", 1, "max-age=60", device.location()), senderRecord(kDevice));
        m.h.drain();
        ASSERT_TRUE(device.acceptOne());
        auto leave = [&] {
            m.h.nowMs += 60000;
            m.h.manager->performHouseKeeping();
        };
        const std::string document = discoverytest::koravelDocument("dev-1", {"tg-a", "tg-b"});
        testsupport::Gate gate;  // outlives the task that waits at it
        if (when == kWhileFetched) {
            m.h.run(leave);
            ASSERT_TRUE(device.answer(document));
        } else if (when == kOnceForwarded) {
            m.h.executor.submit("hold", [&] { gate.pass(); });
            ASSERT_TRUE(gate.waitArrived());
            ASSERT_TRUE(device.answer(document));
            ASSERT_TRUE(m.h.listener.waitFor("koravelQuery", 1));
            m.h.executor.submit("leave", leave);  // before the document's talk groups
            gate.open();
        } else {
            ASSERT_TRUE(device.answer(document));
        }
        ASSERT_TRUE(testsupport::waitFor([&] { return m.pending() == 0; }));
        m.h.drain();
        m.h.drain();
        if (when == kStays) {
            EXPECT_EQ(m.h.listener.named("assetDiscovered").size(), 2u);
            continue;
        }
        EXPECT_TRUE(m.h.listener.named("assetDiscovered").empty());
        EXPECT_EQ(m.h.manager->assetCount(), 0u);
        EXPECT_TRUE(log.mentions(when == kWhileFetched
                                     ? "documents of 'dev-1' dropped: the service has gone since it was asked"
                                     : "2 document assets of 'dev-1' dropped: the service has gone since"));
    }
}

// A device whose talk groups gave way to others' (the asset table full) is
// interrogated again at its next NOTIFY once some would be filed, and only
// then.
TEST_F(KoravelDiscoveryTest, ADeviceWhoseTalkGroupsGaveWayIsInterrogatedAgainOnceThereIsRoom) {
    constexpr std::size_t kEach = 64;
    SilentServer server(kDevice);
    ASSERT_TRUE(server.listening());
    const std::vector<std::uint8_t> repeat = notifyOf("dev-1", 1, "max-age=1800", server.location());
    announce(repeat);
    ASSERT_EQ(interrogations("dev-1"), 1u);
    // Its document comes below, not from the fetch.
    ASSERT_TRUE(server.acceptOne());
    server.dropLast();
    ASSERT_TRUE(interrogationsEnd());
    // Its document fills the table: nobody else needs the room.
    std::vector<ConfigurationObjects::TalkgroupAsset> own;
    for (std::size_t i = 0; i < DiscoveryManager::kMaxTableEntries; ++i) {
        own.push_back(talkGroup("TG-" + std::to_string(i), "dev-1"));
    }
    h_.run([&] { h_.manager->recordAssets(own, DiscoveryManager::kNeverExpires, "dev-1"); });
    ASSERT_EQ(h_.listener.named("assetDiscovered").size(), DiscoveryManager::kMaxTableEntries);
    // Fifteen other services take their share, the device's oldest giving way.
    h_.run([&] {
        for (std::size_t s = 0; s < DiscoveryManager::kMaxTableEntries / kEach - 1; ++s) {
            std::vector<ConfigurationObjects::TalkgroupAsset> groups;
            for (std::size_t i = 0; i < kEach; ++i) {
                groups.push_back(talkGroup("other-" + std::to_string(s * kEach + i), "other"));
            }
            h_.manager->recordAssets(groups, DiscoveryManager::kNeverExpires, "other-" + std::to_string(s));
        }
    });
    ASSERT_EQ(h_.manager->assetCount(), DiscoveryManager::kMaxTableEntries);
    const auto gone = h_.listener.named("assetUndiscovered");
    ASSERT_EQ(gone.size(), DiscoveryManager::kMaxTableEntries - kEach);
    EXPECT_EQ(gone.front().id, "TG-0");
    EXPECT_TRUE(
        log_.mentions("asset 'TG-0' of 127.0.0.1 (holding 1024) gave way to asset 'other-0' of service other-0"));

    // Shares even: a repeat fetches nothing.
    announce(repeat);
    EXPECT_EQ(interrogations("dev-1"), 1u);
    // Room made: the next NOTIFY interrogates it, once.
    h_.run([&] { h_.manager->removeAssetsOfService("other-0"); });
    announce(repeat);
    EXPECT_EQ(interrogations("dev-1"), 2u);
    ASSERT_TRUE(server.acceptOne());
    h_.listener.clear();
    h_.run([&] { h_.manager->recordAssets(own, DiscoveryManager::kNeverExpires, "dev-1"); });
    EXPECT_EQ(h_.listener.named("assetDiscovered").size(), kEach);
    EXPECT_EQ(h_.manager->assetCount(), DiscoveryManager::kMaxTableEntries);
    announce(repeat);
    EXPECT_EQ(interrogations("dev-1"), 2u);
}

// Real connections in a namespace: the Koravel multicast and broadcast
// connections on port 1900, the python3 peer announcing from 10.9.0.1 (both
// connections hear every NOTIFY; the second reading is a repeat).
TEST(KoravelDiscoveryNetworkTest, NotifiesFromThePeerAreEnteredRefreshedAndRenewed) {
    const std::string failure = testsupport::runInNetworkNamespace(kVethSetup, [&] {
        testsupport::RecordingLogger log;
        ManagerHarness h;
        h.factory.real = true;
        // The test follows both readers by their lines: every one is written.
        h.manager->setLineIntervalMs(0);
        DiscoveryConfiguration c;
        c.koravel.enabled = true;
        c.koravel.interfaceName = "v0";
        c.koravel.security.certificate = "client certificate";
        c.koravel.security.key = "client key";
        bool started = false;
        h.run([&] { started = h.manager->configure(&c) && h.manager->start(); });
        ASSERT_TRUE(started);
        ASSERT_TRUE(testsupport::waitFor([&] { return log.count("packet receiver is connected") >= 2; }));

        auto send = [&](const std::string& arguments, const char* to = "239.255.255.250") {
            const auto sent = testsupport::runShell(
                devicePeer("notify", arguments + " --send --ifaddr 10.9.0.1 --to " + std::string(to) + " --port 1900"));
            ASSERT_EQ(sent.output.substr(0, 5), "sent\n") << sent.output;
        };
        // Both connections hear every NOTIFY, on reader threads of their
        // own: once both have read a NOTIFY of another host's document
        // (which logs at each reading), both have read all sent before it.
        int marks = 0;
        auto settle = [&] {
            const std::string mark = "mark-" + std::to_string(++marks);
            send("--id " + mark + " --cv 1 --location http://10.9.0.2:8080/tg");
            ASSERT_TRUE(
                testsupport::waitFor([&] { return log.count("ssdp notify of " + mark + " from 10.9.0.1") == 2; }));
        };
        const std::uint64_t t0 = h.nowMs;
        send("--lower --id dev-1 --cv 3 --location http://10.9.0.1:8080/tg --cache-control max-age=60");
        settle();
        EXPECT_EQ(log.count("platformServiceDiscovered dev-1, "), 1u);
        EXPECT_TRUE(log.mentions("ssdp koravel device dev-1, cv=3, location=http://10.9.0.1:8080/tg, validAgeSecs=60"));

        // Another host's document is not fetched for it.
        send("--id dev-2 --cv 1 --location http://10.9.0.2:8080/tg");
        settle();
        EXPECT_TRUE(log.mentions("ssdp notify of dev-2 from 10.9.0.1 names location http://10.9.0.2:8080/tg"));
        EXPECT_FALSE(log.mentions("platformServiceDiscovered dev-2"));

        // A repeat with a shorter max-age moves the expiry (to 5 s from
        // then). A new device announced by broadcast is entered too.
        h.nowMs = t0 + 1000;
        send("--id dev-1 --cv 3 --location http://10.9.0.1:8080/tg --cache-control 'max-age=5'");
        send("--id dev-3 --cv 1 --location http://10.9.0.1:8080/tg", "255.255.255.255");
        settle();
        EXPECT_TRUE(log.mentions("platformServiceDiscovered dev-3, "));
        EXPECT_EQ(log.count("platformServiceDiscovered dev-1, "), 1u);
        h.nowMs = t0 + 5999;
        h.run([&] { h.manager->performHouseKeeping(); });
        EXPECT_FALSE(log.mentions("service 'dev-1' has disappeared"));
        h.nowMs = t0 + 6000;
        h.run([&] { h.manager->performHouseKeeping(); });
        EXPECT_TRUE(log.mentions("service 'dev-1' has disappeared (diff=0)"));

        // A new configuration version is interrogated again.
        send("--id dev-3 --cv 4 --location http://10.9.0.1:8080/tg");
        ASSERT_TRUE(testsupport::waitFor([&] { return log.count("platformServiceDiscovered dev-3, ") == 2; }));
        EXPECT_TRUE(
            log.mentions("ssdp koravel device dev-3, cv=4, location=http://10.9.0.1:8080/tg, validAgeSecs=900"));
        EXPECT_EQ(h.manager->serviceCount(), 1u);
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

}  // namespace
