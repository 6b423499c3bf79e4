// UdpSocketConnection over real sockets. A python3 peer (udp_peer.py) is the
// far end: it reports what arrived on the wire (bytes, sender, DSCP, TTL)
// and sends datagrams of its own. Multicast and broadcast run inside a
// network namespace made by the test (a veth pair, v0 = 10.9.0.1 and
// fd00:9::1), skipped where namespaces are not allowed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/NetworkNamespace.h"
#include "foundation/RecordingLogger.h"
#include "group/IPooledPacket.h"
#include "net/NetTestSupport.h"
#include "net/UdpSocketConnection.h"
#include "support/ProcessThreads.h"

namespace {

using nettest::PythonUdpReceiver;
using nettest::RecordingReceiver;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kVethSetup =
    "ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
    "ip addr add 10.9.0.1/24 dev v0 && ip -6 addr add fd00:9::1/64 dev v0 nodad && ip route add default dev v0";

// A buffer from `pool` holding `text`, with the caller's reference.
ReferencedBuffer* bufferOf(BufferPool& pool, const std::string& text) {
    // enqueue() takes a reference of its own: a queued buffer counts 2 and falls back to 1 once it
    // is sent or dropped. The caller therefore still owes one release(), whatever the connection
    // did with the buffer.
    return pool.allocate(text.data(), text.size());
}

// Puts the sbin folders first in PATH, where ip is often installed, and folds error text into the
// result. The exit code is dropped, so a failing command shows up only as unexpected text in the
// comparison that follows.
std::string shell(const std::string& command) {
    return testsupport::runShell("PATH=/usr/sbin:/sbin:$PATH; " + command + " 2>&1").output;
}

// The number in the first log line that matches `pattern` (one capture), -1
// when there is none.
int numberFromLog(const testsupport::RecordingLogger& log, const std::string& pattern) {
    // The search is not anchored, so the pattern may match anywhere in a line: "selectSecs
    // finalized to (\d+) seconds" on a line with 37 gives 37. The capture must be digits, since
    // std::stoi throws on anything else. After a restart this still finds the line of the first
    // start.
    const std::regex re(pattern);
    for (const auto& line : log.lines()) {
        std::smatch m;
        if (std::regex_search(line.message, m, re)) {
            return std::stoi(m[1]);
        }
    }
    return -1;
}

// A packet of a pool the test watches: release() counts instead of pooling.
class CountedPacket final : public IPooledPacket {
public:
    explicit CountedPacket(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint8_t* data() override { return reinterpret_cast<std::uint8_t*>(bytes_.data()); }
    const std::uint8_t* data() const override { return reinterpret_cast<const std::uint8_t*>(bytes_.data()); }
    std::uint64_t size() const override { return bytes_.size(); }
    void assign(const std::uint8_t* bytes, std::uint64_t n) override {
        bytes_.assign(reinterpret_cast<const char*>(bytes), n);
    }
    // Reports that nothing was transformed and leaves the bytes as they are.
    bool transform(Crypto::Transformer*, SmartBuffer<std::uint8_t>&) override { return false; }
    void reset() override {}
    std::uint64_t footprint() const override { return bytes_.size(); }
    // Frees nothing: the test owns the object and must keep it alive until the connection has
    // handed it back. A count of exactly 1 shows that the packet was neither lost nor returned
    // twice.
    void release() override { releases.fetch_add(1); }

    // Atomic because the connection's sender thread may release a packet while the test thread
    // reads the count.
    std::atomic<int> releases{0};

private:
    std::string bytes_;
};

// Shared base of the tests here. Each test builds its connection as a local of its own body, sets
// it up, and calls start() and stop() itself; the fixture supplies the log, the receiver and the
// buffer pool that the connection works with.
class UdpConnectionTest : public testing::Test {
protected:
    // A connection on "lo" receiving on 127.0.0.1:rxPort and sending to
    // 127.0.0.1:txPort (no TX when txPort is 0).
    std::unique_ptr<UdpSocketConnection> loopbackConnection(int rxPort, int txPort) {
        // The last argument, 5, is the context that the receiver gets back with its callbacks;
        // tests compare it with lastContext.
        auto c = std::make_unique<UdpSocketConnection>("GRP:loop", 1, &receiver_, 5);
        c->setNicName("lo");
        c->setRxAddress("127.0.0.1");
        c->setRxPort(rxPort);
        // With txPort 0 no TX address is set, so no sender runs and whatever is enqueued stays in
        // the queue. The overflow test depends on that.
        if (txPort > 0) {
            c->setTxAddress("127.0.0.1");
            c->setTxPort(txPort);
        }
        return c;
    }

    // These outlive the connections, which are locals of the test bodies. Among themselves they
    // are destroyed in reverse order: the pool first, the log last.
    testsupport::RecordingLogger log_;
    RecordingReceiver receiver_;
    BufferPool pool_;
};

// ---------------------------------------------------------------------------
// Unicast on loopback

TEST_F(UdpConnectionTest, UnicastSendsInOrderWithOffsetToEveryDestinationAndReceives) {
    PythonUdpReceiver peer("--bind 127.0.0.1 --count 20");
    PythonUdpReceiver copy("--bind 127.0.0.1 --count 20");
    ASSERT_GT(peer.port(), 0);
    ASSERT_GT(copy.port(), 0);
    const int rxPort = nettest::freeUdpPort();
    auto c = loopbackConnection(rxPort, peer.port());
    // The first three bytes of each payload are skipped on sending: "XYZmessage-0" leaves as
    // "message-0". The comparisons below expect the text without XYZ at both destinations.
    c->setTxPayloadOffset(3);
    c->setTxTtl(7);
    c->addAdditionalTxDestination("127.0.0.1", copy.port());
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 1));
    EXPECT_EQ(receiver_.lastContext.load(), 5u);

    std::vector<ReferencedBuffer*> sent;
    for (int i = 0; i < 20; ++i) {
        // The test keeps its reference to each buffer, so the counts can still be read after the
        // connection has let go of its own.
        sent.push_back(bufferOf(pool_, "XYZmessage-" + std::to_string(i)));
        c->enqueue(sent.back());
    }
    const auto atPeer = peer.datagrams();
    const auto atCopy = copy.datagrams();
    ASSERT_EQ(atPeer.size(), 20u);
    ASSERT_EQ(atCopy.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        const std::string expected = nettest::hex("message-" + std::to_string(i));
        EXPECT_EQ(atPeer[i]["data"], expected);
        EXPECT_EQ(atCopy[i]["data"], expected);
        EXPECT_EQ(atPeer[i]["ttl"], 7);
    }
    // The peer's datagram comes in with its sender's address.
    const int from = nettest::pythonSend("--to 127.0.0.1 --port " + std::to_string(rxPort) + " --data 7065657221");
    // pythonSend gives the port it sent from, which must match the sender address reported with
    // the datagram. The hex 7065657221 is "peer!".
    ASSERT_GT(from, 0);
    ASSERT_TRUE(receiver_.waitForDatagrams(1));
    EXPECT_EQ(receiver_.datagrams()[0].bytes, "peer!");
    EXPECT_EQ(nettest::endpointText(receiver_.datagrams()[0].sender), "127.0.0.1:" + std::to_string(from));

    // Stopping comes before the reference counts are read, so no sender thread can still hold one
    // of the buffers.
    EXPECT_TRUE(c->stop());
    // Sent items were released once: only the test's reference is left.
    for (ReferencedBuffer* b : sent) {
        EXPECT_EQ(b->getReferenceCount(), 1);
        b->release();
    }
}

TEST_F(UdpConnectionTest, DscpFollowsThePriority) {
    struct Case {
        int priority;
        int dscp;
    };
    // Priorities 2 and 3 share one code point. Each case has its own peer and connection, as the
    // priority is set before start().
    for (const Case& k : {Case{0, 0}, Case{1, 38}, Case{2, 46}, Case{3, 46}}) {
        PythonUdpReceiver peer("--bind 127.0.0.1 --count 1");
        auto c = loopbackConnection(nettest::freeUdpPort(), peer.port());
        c->setTxPriority(k.priority);
        ASSERT_TRUE(c->start());
        ReferencedBuffer* b = bufferOf(pool_, "dscp");
        c->enqueue(b);
        // Releasing right after enqueue() is allowed: the queue's own reference keeps the buffer
        // alive until it has been sent.
        b->release();
        const auto got = peer.datagrams();
        ASSERT_EQ(got.size(), 1u) << "priority " << k.priority;
        // DSCP is the upper six bits of the TOS byte, and the lower two belong to ECN. A TOS of
        // 152 gives 152 >> 2 = 38, and 184 gives 46.
        EXPECT_EQ(got[0]["tos"].get<int>() >> 2, k.dscp) << "priority " << k.priority;
        c->stop();
    }
}

TEST_F(UdpConnectionTest, ThreadsAreNamedAndGoneAfterAPromptStop) {
    // Only a destination: nothing is sent to it, so it need not wait long.
    PythonUdpReceiver peer("--bind 127.0.0.1 --count 1 --timeout 1");
    auto c = loopbackConnection(nettest::freeUdpPort(), peer.port());
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 1));
    // The sender starts right after the receiver has heard of the connection.
    EXPECT_TRUE(testsupport::waitFor([] { return testsupport::threadNames().count("udpSocketSender") == 1; }));
    EXPECT_EQ(testsupport::threadNames().count("udpSocketReader"), 1u);
    // The second start() must return true and leave the running threads alone. The connected count
    // of 2 awaited further down then comes from the restart and not from this call.
    EXPECT_TRUE(c->start()) << "a running connection starts again as a no-op";

    // The wait is not a fixed number, so the test reads the chosen value from the log, checks its
    // range and uses it for the time limit below.
    const int unicast = numberFromLog(log_, "selectSecs finalized to (\\d+) seconds");
    EXPECT_TRUE(log_.mentions("due to unicast operation"));
    EXPECT_GE(unicast, 30);
    EXPECT_LE(unicast, 44);

    // The reader waits half a minute or more for datagrams; the wake-up
    // datagram ends that wait at once, long before half of it has passed.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(c->stop());
    // The bound follows the value read above: with a wait of 30 s the stop must take less than 15
    // s, with 44 s less than 22 s.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(unicast) / 2);
    const auto stopped = testsupport::threadNames();
    EXPECT_EQ(stopped.count("udpSocketReader"), 0u);
    EXPECT_EQ(stopped.count("udpSocketSender"), 0u);
    // End of the read loop and end of the thread.
    EXPECT_EQ(receiver_.disconnected.load(), 2);
    EXPECT_TRUE(log_.mentions("sent kill packet"));

    // And it starts again after a stop.
    ASSERT_TRUE(c->start());
    // The receiver's counts add up over restarts, so the second start is awaited as 2.
    EXPECT_TRUE(receiver_.waitFor(receiver_.connected, 2));
    c->stop();
}

TEST_F(UdpConnectionTest, EmptyAndOversizedDatagramsAreDroppedWithoutReconnecting) {
    const int rxPort = nettest::freeUdpPort();
    auto c = loopbackConnection(rxPort, 0);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 1));
    const std::string to = "--to 127.0.0.1 --port " + std::to_string(rxPort);
    ASSERT_GT(nettest::pythonSend(to + " --data ''"), 0);
    // Two hex digits make one byte, so 10000 times 'a' is a datagram of 5000 bytes of 0xaa, above
    // the limit of 4096.
    ASSERT_GT(nettest::pythonSend(to + " --data " + std::string(2 * 5000, 'a')), 0);
    // 6f6b is "ok". Sent last, its arrival shows that the reader got past the two bad datagrams
    // and still delivers.
    ASSERT_GT(nettest::pythonSend(to + " --data 6f6b"), 0);
    ASSERT_TRUE(receiver_.waitForDatagrams(1));
    // Leaves time for a wrongly delivered datagram to turn up before the exact count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(receiver_.datagrams().size(), 1u);
    EXPECT_EQ(receiver_.datagrams()[0].bytes, "ok");
    // One connect and no disconnect mean that the read loop was never left: bad input costs the
    // datagram, not the sockets.
    EXPECT_EQ(receiver_.connected.load(), 1);
    EXPECT_EQ(receiver_.disconnected.load(), 0);
    c->stop();
}

// Anyone can send oversized datagrams, and they are dropped before any
// decryption: whatever their rate, the drop is logged once per 30 s, and the
// next line says how many were held back.
TEST_F(UdpConnectionTest, OversizedDatagramsAreLoggedOncePerIntervalWithTheCountHeldBack) {
    // Time for the log interval moves only when the test moves it, so the edge at 30 s can be
    // tried to the millisecond without waiting. It is atomic because the connection's threads read
    // it.
    std::atomic<std::uint64_t> clockMs{1000};
    const int rxPort = nettest::freeUdpPort();
    auto c = loopbackConnection(rxPort, 0);
    c->setLogClock([&clockMs] { return clockMs.load(); });
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 1));
    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(rxPort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An ASSERT_ inside a lambda returns from the lambda alone, and needs it to return void. A
    // failure here is recorded, but the calling code carries on.
    const auto sendTo = [&](const std::string& bytes) {
        ASSERT_EQ(::sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(bytes.size()));
    };
    // Each small batch is followed by a marker the receiver waits for, so
    // no datagram is lost to a full socket buffer.
    const std::string oversized(5000, 'x');
    std::size_t markers = 0;
    // Sends a marker after every tenth datagram and after the last one, for counts that are not a
    // multiple of ten. burst(1000) sends 100 markers and each burst(1) one more, 102 in all. The
    // wait uses the running total, as the receiver keeps what came earlier.
    const auto burst = [&](int count) {
        for (int i = 1; i <= count; ++i) {
            sendTo(oversized);
            if (i % 10 == 0 || i == count) {
                sendTo("ok");
                ASSERT_TRUE(receiver_.waitForDatagrams(++markers));
            }
        }
    };
    const std::string line = "dropped a datagram of 5000 bytes (more than 4096)";
    // The first datagram is logged and the other 999 are held back.
    burst(1000);
    EXPECT_EQ(nettest::countLines(log_, line), 1u);
    // The clock stands at 30999, 29999 ms after the logged line, so one more datagram is still
    // held back and the count reaches 1000.
    clockMs += 29999;
    burst(1);
    EXPECT_EQ(nettest::countLines(log_, line), 1u);
    // Now exactly 30000 ms have passed, which is enough for a new line. It reports 999 + 1 = 1000
    // held back and starts a new interval.
    clockMs += 1;
    burst(1);
    EXPECT_EQ(nettest::countLines(log_, line), 2u);
    EXPECT_EQ(nettest::countLines(log_, line + " (1000 more suppressed)"), 1u);
    // Only the markers were delivered; an oversized datagram let through would make this number
    // larger.
    EXPECT_EQ(receiver_.datagrams().size(), markers);
    ::close(sender);
    c->stop();
}

TEST_F(UdpConnectionTest, RxDisabledDropsDatagrams) {
    const int rxPort = nettest::freeUdpPort();
    auto c = loopbackConnection(rxPort, 0);
    c->setRxEnabled(false);
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 1));
    const std::string to = "--to 127.0.0.1 --port " + std::to_string(rxPort);
    ASSERT_GT(nettest::pythonSend(to + " --data 6f6e65"), 0);
    // An empty datagram behind it is logged when read: by then the first
    // one has been read (and dropped) too.
    ASSERT_GT(nettest::pythonSend(to + " --data ''"), 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return log_.mentions("dropped an empty datagram"); }));
    // Receiving is switched back on while the connection runs, and it takes effect without a
    // restart. "one" (6f6e65) must stay lost, so the first datagram delivered is "two" (74776f).
    c->setRxEnabled(true);
    ASSERT_GT(nettest::pythonSend(to + " --data 74776f"), 0);
    ASSERT_TRUE(receiver_.waitForDatagrams(1));
    EXPECT_EQ(receiver_.datagrams()[0].bytes, "two");
    c->stop();
}

// ---------------------------------------------------------------------------
// The outbound queue

TEST_F(UdpConnectionTest, EnqueueWhileStoppedOrWithTxOffIgnoresBuffersAndReturnsPackets) {
    auto c = loopbackConnection(nettest::freeUdpPort(), nettest::freeUdpPort());
    ReferencedBuffer* b = bufferOf(pool_, "unsent");
    CountedPacket packet("unsent");
    c->enqueue(b);
    // The two calls differ in ownership. enqueue() adds a reference only when it queues, so a
    // refused buffer is left alone; enqueuePacket() takes the packet over, so a refusal has to
    // give it back.
    EXPECT_EQ(b->getReferenceCount(), 1) << "neither queued nor released";
    c->enqueuePacket(&packet);
    EXPECT_EQ(packet.releases.load(), 1) << "a packet handed over and not queued goes back to its pool";
    EXPECT_TRUE(c->isQueueEmpty());

    ASSERT_TRUE(c->start());
    c->setTxEnabled(false);
    c->enqueue(b);
    EXPECT_EQ(b->getReferenceCount(), 1);
    c->setTxEnabled(true);
    CountedPacket empty("");
    c->enqueuePacket(&empty);
    // Read without waiting, so an empty packet has to be returned inside the call even though
    // sending is on.
    EXPECT_EQ(empty.releases.load(), 1);
    c->stop();
    b->release();
}

TEST_F(UdpConnectionTest, OverflowDropsTheOldestAndStopReleasesTheRest) {
    // Without a TX address no sender drains the queue.
    auto c = loopbackConnection(nettest::freeUdpPort(), 0);
    ASSERT_TRUE(c->start());
    std::vector<ReferencedBuffer*> items;
    // The <= makes one item more than the queue holds, so exactly one is dropped. items[1] is then
    // the oldest still queued and keeps its count of 2.
    for (std::size_t i = 0; i <= UdpSocketConnection::kMaxQueuedItems; ++i) {
        items.push_back(bufferOf(pool_, "item"));
        c->enqueue(items.back());
    }
    EXPECT_EQ(items.front()->getReferenceCount(), 1) << "the oldest was dropped and released";
    EXPECT_EQ(items[1]->getReferenceCount(), 2);
    EXPECT_EQ(items.back()->getReferenceCount(), 2);
    EXPECT_EQ(nettest::countLines(log_, "queue overflowing - discarding a packet"), 1u);
    EXPECT_FALSE(c->isQueueEmpty());
    c->stop();
    // stop() has given up the queue's references, so every item, the dropped one included, is back
    // to the test's own.
    for (ReferencedBuffer* b : items) {
        EXPECT_EQ(b->getReferenceCount(), 1);
        b->release();
    }
}

TEST_F(UdpConnectionTest, TenFailedSendsRestartTheConnection) {
    PythonUdpReceiver peer("--bind 127.0.0.1 --count 1");
    auto c = loopbackConnection(nettest::freeUdpPort(), peer.port());
    CountedPacket tooLarge(std::string(70000, 'x'));  // above the largest UDP payload
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 1));
    std::vector<ReferencedBuffer*> items;
    // One buffer fewer than the limit, then a packet as the last failure: both kinds of item count
    // towards the same limit. Only the size matters here, as 70000 bytes cannot go out as one UDP
    // datagram.
    for (int i = 0; i < UdpSocketConnection::kSendFailureLimit - 1; ++i) {
        items.push_back(pool_.allocate(nullptr, 70000));
        c->enqueue(items.back());
    }
    c->enqueuePacket(&tooLarge);
    // A second connect can come only from the restart. An idle unicast read may wait 30 s or more,
    // so the restart has to break into it.
    ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 2)) << "the sockets are rebuilt without waiting out the read";
    EXPECT_EQ(receiver_.sendFailed.load(), UdpSocketConnection::kSendFailureLimit);
    EXPECT_EQ(nettest::countLines(log_, "failed: Message too long"), 1u) << "once per interval";
    EXPECT_EQ(nettest::countLines(log_, "send failures exceeded limit - scheduling object restart"), 1u);
    EXPECT_TRUE(log_.mentions("restart has been requested - exiting read loop"));
    EXPECT_EQ(tooLarge.releases.load(), 1);

    // Goes out through the rebuilt sockets. It is the one datagram the peer receives, since none
    // of the oversized ones left the host.
    ReferencedBuffer* ok = bufferOf(pool_, "after");
    c->enqueue(ok);
    const auto got = peer.datagrams();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["data"], nettest::hex("after"));
    c->stop();
    items.push_back(ok);
    for (ReferencedBuffer* b : items) {
        EXPECT_EQ(b->getReferenceCount(), 1);
        b->release();
    }
}

// A send that fails is told to the receiver each time and logged with its
// reason and both ends, once per 30 s, the next line saying how many were
// held back.
TEST_F(UdpConnectionTest, FailedSendsAreToldAndLoggedWithReasonAndAddressesOncePerInterval) {
    std::atomic<std::uint64_t> clockMs{1000};
    const int txPort = nettest::freeUdpPort();
    auto c = loopbackConnection(nettest::freeUdpPort(), txPort);
    c->setLogClock([&clockMs] { return clockMs.load(); });
    ASSERT_TRUE(c->start());
    ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 1));
    std::vector<std::unique_ptr<CountedPacket>> packets;
    const auto sendTooLarge = [&](int count) {
        // The failure count is never reset, so each batch waits for the value before it plus its
        // own size.
        const int before = receiver_.sendFailed.load();
        for (int i = 0; i < count; ++i) {
            // The connection gets a plain pointer. Keeping the packets in the vector until the end
            // of the test leaves them valid until released, and lets each be checked for exactly
            // one release.
            packets.push_back(std::make_unique<CountedPacket>(std::string(70000, 'x')));
            c->enqueuePacket(packets.back().get());
        }
        ASSERT_TRUE(receiver_.waitFor(receiver_.sendFailed, before + count));
    };
    // Requires a source port that is not zero, so the line must name the port really bound. Error
    // 90 is EMSGSIZE on Linux, and the wording is that of its error text.
    const std::regex line("^\\{0x[0-9a-f]+\\} send from 127\\.0\\.0\\.1:[1-9][0-9]* to 127\\.0\\.0\\.1:" +
                          std::to_string(txPort) + " failed: Message too long \\(errno 90\\)");
    const auto matching = [&] {
        std::vector<std::string> found;
        for (const auto& l : log_.lines()) {
            if (std::regex_search(l.message, line)) {
                found.push_back(l.message);
            }
        }
        return found;
    };

    // Of the five failures one is logged and four are held back. The sixth comes 29999 ms later
    // and makes five, and the seventh, at 30000 ms, is logged with "(5 more suppressed)".
    sendTooLarge(5);
    ASSERT_EQ(matching().size(), 1u);
    clockMs += 29999;
    sendTooLarge(1);
    EXPECT_EQ(matching().size(), 1u);
    clockMs += 1;
    sendTooLarge(1);
    const auto found = matching();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_THAT(found[1], HasSubstr("(5 more suppressed)"));
    EXPECT_EQ(receiver_.lastContext.load(), 5u);
    c->stop();
    for (const auto& packet : packets) {
        EXPECT_EQ(packet->releases.load(), 1);
    }
}

// ---------------------------------------------------------------------------
// Start and set-up failures

TEST_F(UdpConnectionTest, StartRefusesBadAddressesWithoutTellingTheReceiver) {
    // A null extra adds no further destination, while an empty string is passed on as an address
    // and has to be refused.
    struct Case {
        const char* rx;
        const char* tx;
        const char* extra;
        int extraPort;
        const char* failure;
    };
    // The "::1" rows are valid addresses, but of another family than the IPv4 receive address,
    // which is enough to be refused. An extra destination needs both an address and a port, so
    // leaving out either gives the same message.
    const Case cases[] = {
        {"not-an-ip", "", nullptr, 0, "invalid ip address family"},
        {"127.0.0.1", "", "", 5000, "invalid additional TX address and/or port"},
        {"127.0.0.1", "", "127.0.0.1", 0, "invalid additional TX address and/or port"},
        {"127.0.0.1", "", "not-an-ip", 5000, "invalid additional TX address"},
        {"127.0.0.1", "", "::1", 5000, "invalid additional TX address"},
        {"127.0.0.1", "::1", nullptr, 0, "invalid target ip address"},
    };
    for (const Case& k : cases) {
        UdpSocketConnection c("bad", 1, &receiver_, 0);
        c.setNicName("lo");
        c.setRxAddress(k.rx);
        c.setRxPort(nettest::freeUdpPort());
        c.setTxAddress(k.tx);
        c.setTxPort(5000);
        if (k.extra != nullptr) {
            c.addAdditionalTxDestination(k.extra, k.extraPort);
        }
        EXPECT_FALSE(c.start()) << k.failure;
        EXPECT_TRUE(
            log_.has(ILogger::kFatal, "udp.bad", std::string("exception encountered in start() [") + k.failure + "]"))
            << k.failure;
        EXPECT_TRUE(c.isQueueEmpty());
        EXPECT_TRUE(c.stop());
    }
    // None of the counts can be negative, so a sum of 0 means each is 0. These failures are told
    // through the return value of start() and the log alone.
    EXPECT_EQ(receiver_.connected.load() + receiver_.connectFailed.load() + receiver_.disconnected.load(), 0);
    EXPECT_EQ(testsupport::threadNames().count("udpSocketReader"), 0u);
}

TEST_F(UdpConnectionTest, UnknownInterfaceRetriesWithGrowingPausesUntilStopped) {
    UdpSocketConnection c("nic", 1, &receiver_, 0);
    c.setNicName("no-such-nic0");
    c.setRxAddress("127.0.0.1");
    c.setRxPort(nettest::freeUdpPort());
    const auto started = std::chrono::steady_clock::now();
    // start() succeeds although the interface does not exist: the lookup fails later, while
    // connecting, and is told through connectFailed and tried again.
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(receiver_.waitFor(receiver_.connectFailed, 2));
    // Waits until the second, longer pause has begun, so that stop() falls into it. The time check
    // below would fail if stop() sat out the remaining 3000 ms.
    ASSERT_TRUE(testsupport::waitFor([&] { return log_.mentions("pause for 3000 before connection"); }));
    EXPECT_TRUE(log_.mentions("pause for 1500 before connection"));
    EXPECT_TRUE(log_.mentions("getFirstIpForNicByName('no-such-nic0', 2) failed, errno="));
    c.stop();
    // Sat out, the two pauses would have ended no sooner than 4.5 s after the
    // start.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500 + 3000))
        << "stop ends a pause at once";
    EXPECT_EQ(receiver_.connected.load(), 0);
    EXPECT_EQ(receiver_.disconnected.load(), 1) << "only the end of the thread";
}

// ---------------------------------------------------------------------------
// Multicast and broadcast, in a namespace of the test's own

struct McCase {
    const char* name;
    const char* family;  // udp_peer.py's --family
    const char* group;
    // A second group on the same port, which the connection does not join.
    const char* otherGroup;
    const char* peerInterface;  // the peer's interface option
};

// googletest finds this by argument-dependent lookup and uses it to print the parameter; without
// it the struct would appear as raw bytes.
void PrintTo(const McCase& c, std::ostream* os) {
    *os << c.name;
}

class UdpMulticastTest : public UdpConnectionTest, public testing::WithParamInterface<McCase> {};

TEST_P(UdpMulticastTest, JoinsOnTheNamedInterfaceSendsMarkedAndFiltersOwnAndForeignGroups) {
    const McCase& k = GetParam();
    // The body runs as a lambda, so an ASSERT_ in it ends only the lambda. A non-empty result says
    // why the namespace could not be used and becomes the skip message at the end.
    const std::string failure = testsupport::runInNetworkNamespace(kVethSetup, [&] {
        // A fixed port is fine here, because a network namespace has its own ports. Receiving and
        // sending share group and port, so the connection's own datagrams could come back to it,
        // and the test can show that they do not.
        const int port = 5004;
        const std::string peerArgs =
            std::string("--family ") + k.family + " --port 5004 " + k.peerInterface + " --group " + k.group;
        UdpSocketConnection c("GRP:mc", 1, &receiver_, 9);
        c.setNicName("v0");
        c.setRxAddress(k.group);
        c.setRxPort(port);
        c.setTxAddress(k.group);
        c.setTxPort(port);
        c.setTxTtl(3);
        c.setTxPriority(1);
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 1));
        // Asks the kernel for the groups joined on v0, which also shows that the join went to the
        // named interface.
        EXPECT_THAT(shell("ip maddr show dev v0"), HasSubstr(k.group));
        const int selectSecs = numberFromLog(log_, "selectSecs finalized to (\\d+) seconds");
        EXPECT_TRUE(log_.mentions("based on multicast rejoin"));
        EXPECT_GE(selectSecs, 29);
        EXPECT_LE(selectSecs, 42);

        // Ours reaches a listener of the group, marked; it does not come back
        // to the connection itself.
        {
            PythonUdpReceiver peer(peerArgs + " --count 1");
            ASSERT_GT(peer.port(), 0);
            ReferencedBuffer* b = bufferOf(pool_, "from-engine");
            c.enqueue(b);
            b->release();
            const auto got = peer.datagrams();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0]["data"], nettest::hex("from-engine"));
            EXPECT_EQ(got[0]["ttl"], 3);
            EXPECT_EQ(got[0]["tos"].get<int>() >> 2, 38);
        }
        // A datagram for another group on the same port (which another
        // socket of the host joined) is not delivered; the group's is.
        {
            PythonUdpReceiver other(std::string("--family ") + k.family + " --port 5004 " + k.peerInterface +
                                    " --group " + k.otherGroup + " --count 1");
            const std::string send = std::string("--family ") + k.family + " --port 5004 " + k.peerInterface;
            ASSERT_GT(nettest::pythonSend(send + " --to " + k.otherGroup + " --data 6f74686572"), 0);
            // Proves that the foreign datagram (6f74686572, "other") really arrived at a socket of
            // this host. Otherwise its absence at the receiver would prove nothing.
            EXPECT_EQ(other.datagrams().size(), 1u);
            ASSERT_GT(nettest::pythonSend(send + " --to " + k.group + " --data 67726f7570"), 0);
        }
        ASSERT_TRUE(receiver_.waitForDatagrams(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // One datagram in all: neither the connection's own "from-engine" nor "other" may be among
        // those delivered.
        ASSERT_EQ(receiver_.datagrams().size(), 1u);
        EXPECT_EQ(receiver_.datagrams()[0].bytes, "group");
        EXPECT_EQ(receiver_.lastContext.load(), 9u);

        c.stop();
        EXPECT_THAT(shell("ip maddr show dev v0"), Not(HasSubstr(k.group)));
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

// The last argument names the cases Ipv4 and Ipv6 in the test names, which googletest requires to
// be unique and free of special characters. The peer picks its interface by address for IPv4 and
// by name for IPv6.
INSTANTIATE_TEST_SUITE_P(Families, UdpMulticastTest,
                         testing::Values(McCase{"Ipv4", "4", "239.1.2.3", "239.1.2.4", "--ifaddr 10.9.0.1"},
                                         McCase{"Ipv6", "6", "ff15::1234", "ff15::1235", "--ifname v0"}),
                         [](const testing::TestParamInfo<McCase>& info) { return std::string(info.param.name); });

TEST_F(UdpConnectionTest, IdleMulticastLeavesAndRejoinsItsGroup) {
    const std::string failure = testsupport::runInNetworkNamespace(kVethSetup, [&] {
        UdpSocketConnection c("GRP:rejoin", 1, &receiver_, 0);
        c.setNicName("v0");
        c.setRxAddress("239.1.2.5");
        c.setRxPort(5008);
        // A rejoin time this short sets the read wait itself, to 5 or 6 s, so the test sees a
        // rejoin without a long wait.
        c.setMulticastRejoinSecs(5);
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 1));
        const int selectSecs = numberFromLog(log_, "selectSecs finalized to (\\d+) seconds");
        EXPECT_TRUE(log_.mentions("due to multicast rejoin being too short"));
        EXPECT_GE(selectSecs, 5);
        EXPECT_LE(selectSecs, 6);
        // Without traffic the first wait that ends 5 to 6 s after the join
        // leaves and joins again.
        EXPECT_TRUE(testsupport::waitFor([&] { return log_.mentions("rejoined multicast group 239.1.2.5"); }));
        EXPECT_THAT(shell("ip maddr show dev v0"), HasSubstr("239.1.2.5"));
        // The rejoin happens on the running connection: the receiver hears of no second connect.
        EXPECT_EQ(receiver_.connected.load(), 1);
        c.stop();
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

TEST_F(UdpConnectionTest, BroadcastReceivesAndSendsWithoutJoining) {
    const std::string failure = testsupport::runInNetworkNamespace(kVethSetup, [&] {
        UdpSocketConnection c("bc", 1, &receiver_, 0);
        c.setNicName("v0");
        c.setRxAddress("255.255.255.255");
        c.setRxPort(5006);
        c.setTxAddress("255.255.255.255");
        c.setTxPort(5007);
        // Taken before start(), because the interface has memberships of its own. An unchanged
        // list afterwards shows that broadcast joins nothing.
        const std::string membersBefore = shell("ip maddr show dev v0");
        ASSERT_TRUE(c.start());
        ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 1));
        EXPECT_EQ(shell("ip maddr show dev v0"), membersBefore);

        PythonUdpReceiver peer("--port 5007 --count 1");
        ReferencedBuffer* b = bufferOf(pool_, "to-all");
        c.enqueue(b);
        b->release();
        const auto got = peer.datagrams();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]["data"], nettest::hex("to-all"));
        // A broadcast destination names no interface, so the source address shows that the
        // datagram left with v0's address.
        EXPECT_EQ(got[0]["src"], "10.9.0.1");

        // Sent to the receive port, 5006. The connection itself sends to 5007, so its own
        // broadcast cannot be taken for this one (6869 is "hi").
        ASSERT_GT(nettest::pythonSend("--broadcast --to 255.255.255.255 --port 5006 --data 6869"), 0);
        ASSERT_TRUE(receiver_.waitForDatagrams(1));
        EXPECT_EQ(receiver_.datagrams()[0].bytes, "hi");
        c.stop();
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

}  // namespace
