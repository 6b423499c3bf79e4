// The engine's network devices and its datagram-connection factory, without
// any group: an engine sends and receives through an AppTransport whose host
// transport is an in-memory radio written here, and through a
// UdpSocketConnection on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "engine/AppTransport.h"
#include "engine/EngineFixture.h"
#include "foundation/TaskExecutor.h"
#include "group/IPooledPacket.h"
#include "net/RecordingReceiver.h"
#include "net/UdpSocketConnection.h"
#include "support/FreePort.h"

namespace {

using nettest::RecordingReceiver;

// One call of a host transport function.
struct HostCall {
    // The id that networkDeviceRegister returned for the device, so a test can tell which of
    // several devices was used.
    std::uint64_t deviceId;
    std::int32_t operation;
    // A null pointer is stored as "<null>", which keeps it distinct from an empty string.
    std::string json;
    // For a send this is the size of the datagram, for a receive the size of the buffer offered.
    std::uint64_t length;
    std::int64_t parameter;
    // The calling thread's name as the kernel reports it, with its trailing newline.
    std::string thread;
};

// A host's radio in memory: what is sent comes back on the next receive.
struct Radio {
    // Guards the queue and the call list, which the connection's threads and the test thread both
    // touch.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> air;
    std::vector<HostCall> calls;
    std::int64_t startResult = 0;
    int oversizedAnswers = 0;  // receives that report more bytes than fit

    // Returns a copy made under the lock, so a test can walk the result while a reader thread
    // keeps adding calls. It takes the mutex itself, so the caller must not already hold it.
    std::vector<HostCall> callsOf(std::int32_t operation) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<HostCall> out;
        for (const HostCall& c : calls) {
            if (c.operation == operation) {
                out.push_back(c);
            }
        }
        return out;
    }
};

// The transport functions are free functions with no argument for the fixture, so they reach its
// radios through these pointers. They must be set before any host call is made.
Radio* gRadio = nullptr;
Radio* gOtherRadio = nullptr;

// Plays the host for one radio. The call is recorded before it is answered, so refused starts and
// timed-out receives show up in the list too. The lock is held throughout, except while a receive
// waits.
std::int64_t serve(Radio& radio, std::uint64_t deviceId, std::int32_t operation, const char* json, std::uint8_t* data,
                   std::uint64_t length, std::int64_t parameter) {
    std::unique_lock<std::mutex> lock(radio.mutex);
    radio.calls.push_back({deviceId, operation, json != nullptr ? json : "<null>", length, parameter,
                           testsupport::readFile("/proc/thread-self/comm")});
    switch (operation) {
        case kHostTransportStart:
            return radio.startResult;
        case kHostTransportSend:
            // The bytes are copied, so the queued datagram does not depend on the sender's buffer
            // after this returns.
            radio.air.emplace_back(reinterpret_cast<const char*>(data), length);
            radio.changed.notify_all();
            return static_cast<std::int64_t>(length);
        case kHostTransportReceive: {
            // For a receive the parameter is the longest wait in milliseconds. Waiting releases
            // the mutex, which lets a send from another thread get in. The predicate is checked
            // first, so a datagram already queued is returned without waiting, and an empty queue
            // after the timeout answers 0.
            radio.changed.wait_for(lock, std::chrono::milliseconds(parameter), [&] { return !radio.air.empty(); });
            if (radio.air.empty()) {
                return 0;
            }
            if (radio.oversizedAnswers > 0) {
                // The datagram is used up and nothing is written to the buffer, so each such
                // answer loses exactly one datagram.
                radio.oversizedAnswers--;
                radio.air.pop_front();
                return static_cast<std::int64_t>(length) + 904;  // claims more than was offered
            }
            const std::string datagram = radio.air.front();
            radio.air.pop_front();
            // The copy is capped at the buffer, but the full size is returned. A 20-byte datagram
            // offered 10 bytes would copy 10 and report 20.
            std::memcpy(data, datagram.data(), std::min<std::size_t>(datagram.size(), length));
            return static_cast<std::int64_t>(datagram.size());
        }
        // Other operations, such as a stop, are only recorded.
        default:
            return 0;
    }
}

std::int64_t radioTransport(std::uint64_t deviceId, std::int32_t operation, const char* json, std::uint8_t* data,
                            std::uint64_t length, std::int64_t parameter, std::int64_t, std::int64_t) {
    return serve(*gRadio, deviceId, operation, json, data, length, parameter);
}

std::int64_t otherRadioTransport(std::uint64_t deviceId, std::int32_t operation, const char* json, std::uint8_t* data,
                                 std::uint64_t length, std::int64_t parameter, std::int64_t, std::int64_t) {
    return serve(*gOtherRadio, deviceId, operation, json, data, length, parameter);
}

class EngineNetworkDevicesTest : public enginetest::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // Both pointers are set before the engine starts, so no transport call can find them null.
        gRadio = &radio_;
        gOtherRadio = &otherRadio_;
        startEngine();
    }
    void TearDown() override {
        // The base teardown runs first, so a host call made during it still finds its radio.
        EngineFixture::TearDown();
        gRadio = nullptr;
        gOtherRadio = nullptr;
    }

    // The factory, run on "engineMainQ" as its callers do.
    IDatagramSocketConnection* create(const char* transportName, RecordingReceiver& owner, std::uint64_t context) {
        // The task writes to this local by reference, which is sound because submitAndWait blocks
        // until it has run. If the task is not run, the result stays null.
        IDatagramSocketConnection* made = nullptr;
        EXPECT_TRUE(engine_->mainExecutor()->submitAndWait("createDatagramSocketConnection", [&] {
            made = engine_->createDatagramSocketConnection(transportName, "GRP:g1", 0, &owner, context);
        }));
        return made;
    }
    // Connections are started, stopped and destroyed by their owner's
    // thread, the engine's main executor, as groups do.
    bool start(IDatagramSocketConnection* connection) {
        bool started = false;
        EXPECT_TRUE(engine_->mainExecutor()->submitAndWait("startDatagramSocketConnection",
                                                           [&] { started = connection->start(); }));
        return started;
    }
    void destroy(IDatagramSocketConnection* connection) {
        EXPECT_TRUE(engine_->mainExecutor()->submitAndWait(
            "destroyDatagramSocketConnection", [&] { engine_->destroyDatagramSocketConnection(connection); }));
    }

    // A blob packet of the engine's pools holding `text`.
    IPooledPacket* packetOf(const std::string& text) {
        // The tests do not release the packet after enqueuePacket, which takes it over.
        IPooledPacket* packet = engine_->allocate(IPooledPacket::kBlob);
        packet->assign(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        return packet;
    }

    Radio radio_;
    Radio otherRadio_;
};

TEST_F(EngineNetworkDevicesTest, DevicesAreNumberedAndFoundByNameWithoutRegardToCase) {
    // Ids count up from 1, and a name differing only in case still gets an entry of its own.
    EXPECT_EQ(engine_->networkDeviceRegister(R"({"name":"Radio-A","type":"vhf"})", &radioTransport), 1);
    EXPECT_EQ(engine_->networkDeviceRegister(R"({"name":"radio-a"})", &otherRadioTransport), 2);
    EXPECT_EQ(engine_->networkDeviceRegister("{", &radioTransport), -2);
    EXPECT_EQ(countLines("cannot parse network device descriptor JSON configuration"), 1u);
    EXPECT_EQ(engine_->networkDeviceRegister(R"({"name":"x"})", nullptr), -2);
    EXPECT_EQ(countLines("networkDeviceRegister returning an id of 2"), 1u);

    RecordingReceiver owner;
    // The lower id serves every connection that names the device.
    IDatagramSocketConnection* first = create("RADIO-A", owner, 1);
    // The cast of a null pointer is null as well, so this also catches a failed create.
    ASSERT_NE(dynamic_cast<AppTransport*>(first), nullptr);
    ASSERT_TRUE(start(first));
    ASSERT_EQ(radio_.callsOf(kHostTransportStart).size(), 1u);
    EXPECT_EQ(radio_.callsOf(kHostTransportStart)[0].deviceId, 1u);
    destroy(first);

    EXPECT_EQ(engine_->networkDeviceUnregister(1), 0);
    // An id that was never given out is answered with 0 too, so the result does not tell whether a
    // device was removed.
    EXPECT_EQ(engine_->networkDeviceUnregister(77), 0);
    // With device 1 gone, the same name now resolves to device 2, registered as "radio-a".
    IDatagramSocketConnection* second = create("Radio-A", owner, 1);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(start(second));
    ASSERT_EQ(otherRadio_.callsOf(kHostTransportStart).size(), 1u);
    EXPECT_EQ(otherRadio_.callsOf(kHostTransportStart)[0].deviceId, 2u);
    destroy(second);
    // Id 1 is free by now, yet the next is 3. The two refused registrations used up no number
    // either.
    EXPECT_EQ(engine_->networkDeviceRegister(R"({"name":"third"})", &radioTransport), 3) << "ids are not reused";

    // An unknown name yields no connection at all, while an empty or null name selects UDP.
    EXPECT_EQ(create("no such device", owner, 1), nullptr);
    IDatagramSocketConnection* udp = create("", owner, 1);
    EXPECT_NE(dynamic_cast<UdpSocketConnection*>(udp), nullptr);
    destroy(udp);
    udp = create(nullptr, owner, 1);
    EXPECT_NE(dynamic_cast<UdpSocketConnection*>(udp), nullptr);
    destroy(udp);
}

TEST_F(EngineNetworkDevicesTest, GrouplessEngineSendsAndReceivesThroughTheHostTransport) {
    ASSERT_EQ(engine_->networkDeviceRegister(R"({"name":"radio"})", &radioTransport), 1);
    RecordingReceiver owner;
    IDatagramSocketConnection* c = create("radio", owner, 7);
    ASSERT_NE(c, nullptr);
    // Kept, never handed to the host.
    c->setRxAddress("239.0.0.1");
    c->setRxPort(5000);
    // No transmit address or port was set, so the part after the slash is an empty address and -1.
    EXPECT_EQ(c->describe(), "239.0.0.1:5000/:-1");
    ASSERT_TRUE(start(c));
    ASSERT_TRUE(owner.waitFor(owner.connected, 1, testsupport::kHangLimitMs));
    EXPECT_EQ(owner.lastContext.load(), 7u);
    EXPECT_TRUE(enginetest::waitFor([] { return enginetest::threadCount("appTransRdr") == 1; }));

    // The packet goes out as a host send, lands in the radio's queue and comes back through the
    // reader thread's next receive.
    c->enqueuePacket(packetOf("over the air"));
    ASSERT_TRUE(owner.waitForDatagrams(1, testsupport::kHangLimitMs));
    EXPECT_EQ(owner.datagrams()[0].bytes, "over the air");

    // Buffers are not carried; the caller's reference stays its own.
    ReferencedBuffer* buffer = engine_->inboundPacketBufferPool().allocate("x", 1);
    c->enqueue(buffer);
    EXPECT_EQ(buffer->getReferenceCount(), 1);
    buffer->release();
    EXPECT_TRUE(c->isQueueEmpty());

    destroy(c);
    EXPECT_EQ(owner.disconnected.load(), 1);
    EXPECT_TRUE(enginetest::waitFor([] { return enginetest::threadCount("appTransRdr") == 0; }));

    // The connection is destroyed and its reader thread gone, so the call list no longer grows.
    const auto sends = radio_.callsOf(kHostTransportSend);
    ASSERT_EQ(sends.size(), 1u);
    // "over the air" is 12 bytes long.
    EXPECT_EQ(sends[0].length, 12u);
    EXPECT_EQ(sends[0].parameter, 0);
    const auto receives = radio_.callsOf(kHostTransportReceive);
    ASSERT_FALSE(receives.empty());
    for (const HostCall& r : receives) {
        EXPECT_EQ(r.length, AppTransport::kReceiveBufferBytes);
        EXPECT_EQ(r.parameter, AppTransport::kReceiveTimeoutMs);
        EXPECT_EQ(r.thread, "appTransRdr\n");
    }
    // The test never stops the connection itself: destroying a started one stops the host device,
    // and does so once.
    EXPECT_EQ(radio_.callsOf(kHostTransportStop).size(), 1u);
    // Taken only after the last callsOf, which locks the same non-recursive mutex and would
    // deadlock here.
    std::lock_guard<std::mutex> lock(radio_.mutex);
    for (const HostCall& call : radio_.calls) {
        // Neither the device's name nor the receive address set above shows up in the JSON.
        EXPECT_EQ(call.json, "{}");
        EXPECT_EQ(call.deviceId, 1u);
    }
}

TEST_F(EngineNetworkDevicesTest, GrouplessEngineSendsAndReceivesThroughUdp) {
    RecordingReceiver owner;
    IDatagramSocketConnection* c = create(nullptr, owner, 3);
    ASSERT_NE(c, nullptr);
    // Sends to its own receive address: a unicast connection hears itself.
    c->setNicName("lo");
    c->setRxAddress("127.0.0.1");
    c->setTxAddress("127.0.0.1");
    const int port = testsupport::freePort(SOCK_DGRAM);
    c->setRxPort(port);
    c->setTxPort(port);
    ASSERT_TRUE(start(c));
    ASSERT_TRUE(owner.waitFor(owner.connected, 1, testsupport::kHangLimitMs));
    c->enqueuePacket(packetOf("through udp"));
    ASSERT_TRUE(owner.waitForDatagrams(1, testsupport::kHangLimitMs));
    EXPECT_EQ(owner.datagrams()[0].bytes, "through udp");
    EXPECT_EQ(owner.lastContext.load(), 3u);
    destroy(c);
    // A UDP connection reports two disconnects here, where the host transport reports one.
    EXPECT_EQ(owner.disconnected.load(), 2);
}

TEST_F(EngineNetworkDevicesTest, HostAnswersThatDoNotFitAreDropped) {
    ASSERT_EQ(engine_->networkDeviceRegister(R"({"name":"radio"})", &radioTransport), 1);
    RecordingReceiver owner;
    IDatagramSocketConnection* c = create("radio", owner, 0);
    {
        std::lock_guard<std::mutex> lock(radio_.mutex);
        // Set before the start, so the first datagram received is the one that gets the oversized
        // answer.
        radio_.oversizedAnswers = 1;
    }
    ASSERT_TRUE(start(c));
    // The order matters: "lost" is first in the queue and is used up by the oversized answer, and
    // "kept" follows intact.
    c->enqueuePacket(packetOf("lost"));
    c->enqueuePacket(packetOf("kept"));
    ASSERT_TRUE(owner.waitForDatagrams(1, testsupport::kHangLimitMs));
    destroy(c);
    // "lost" was ahead of "kept", so an exact count of one shows it was not delivered late or in
    // part.
    ASSERT_EQ(owner.datagrams().size(), 1u);
    EXPECT_EQ(owner.datagrams()[0].bytes, "kept");
    // The radio claims 904 bytes more than it was offered: 4096 + 904 = 5000.
    EXPECT_TRUE(log_.mentions("host transport reported 5000 bytes for a buffer of 4096 - datagram dropped"));

    // A pulled receive checks the same way.
    AppTransport pull("pull", 0, &owner, 0, &radioTransport, 1);
    // This transport is never started, so no reader thread competes for the datagrams queued
    // below.
    SmartBuffer<std::uint8_t> sink;
    {
        std::lock_guard<std::mutex> lock(radio_.mutex);
        radio_.air = {"dropped", "pulled"};
        radio_.oversizedAnswers = 1;
    }
    // The radio claims too much for "dropped", and the caller sees 0. The next call returns the 6
    // bytes of "pulled".
    EXPECT_EQ(pull.receiveInto(sink, 10), 0);
    EXPECT_EQ(pull.receiveInto(sink, 10), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sink.data()), sink.length()), "pulled");
}

TEST_F(EngineNetworkDevicesTest, HostThatRefusesToStartStartsNothing) {
    ASSERT_EQ(engine_->networkDeviceRegister(R"({"name":"radio"})", &radioTransport), 1);
    // Written without the lock, since nothing calls the host before the start below.
    radio_.startResult = -1;
    RecordingReceiver owner;
    IDatagramSocketConnection* c = create("radio", owner, 0);
    EXPECT_FALSE(start(c));
    // Checked once rather than polled, as no reader thread is expected to appear.
    EXPECT_EQ(enginetest::threadCount("appTransRdr"), 0u);
    IPooledPacket* packet = packetOf("not sent");
    c->enqueuePacket(packet);  // stopped: returned to its pool, the host not called
    // A connection whose start failed still has to be destroyed by its owner.
    destroy(c);
    EXPECT_EQ(owner.connected.load() + owner.disconnected.load(), 0);
    EXPECT_TRUE(radio_.callsOf(kHostTransportSend).empty());
    // A device that never started is not stopped either.
    EXPECT_TRUE(radio_.callsOf(kHostTransportStop).empty());
}

}  // namespace
