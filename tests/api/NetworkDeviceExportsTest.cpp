// The network device exports at the C boundary: a device registered through
// ondrixNetworkDeviceRegister carries the datagrams of a connection the
// engine makes for it, through the host's function as the header declares
// it; unregistering leaves the engine without it.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "api/ApiLayer.h"
#include "engine/Engine.h"
#include "engine/EngineTestSupport.h"
#include "foundation/RecordingLogger.h"
#include "foundation/TaskExecutor.h"
#include "group/IPooledPacket.h"
#include "group/IDatagramSocketConnection.h"
#include "net/RecordingReceiver.h"
#include "support/WaitLimits.h"

namespace {

constexpr const char* kTag = "====OndrixInterface====";

// The host's side: a loop where every datagram sent is received back.
struct HostLoop {
    // Guards the members below, which the engine's calls and the test's thread both reach.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> air;
    std::uint64_t lastDeviceId = 0;
    int starts = 0;
    int stops = 0;
};
// The host function has no context argument, so it finds its loop through this pointer.
HostLoop* gHost = nullptr;

// Operation 0 starts, 1 stops, 2 sends and 3 receives; any other gives -1. A receive returns the
// number of bytes copied, or 0 when there is nothing to hand over. The lock is taken before the
// switch, so the counters and the queue change together.
int64_t hostTransport(uint64_t deviceId, int32_t operation, const char* /*json*/, uint8_t* data, uint64_t length,
                      int64_t parameter, int64_t /*reserved1*/, int64_t /*reserved2*/) {
    std::unique_lock<std::mutex> lock(gHost->mutex);
    gHost->lastDeviceId = deviceId;
    switch (operation) {
        case 0:
            gHost->starts++;
            return 0;
        case 1:
            gHost->stops++;
            return 0;
        case 2:
            gHost->air.emplace_back(reinterpret_cast<const char*>(data), length);
            gHost->changed.notify_all();
            return 0;
        case 3:
            // The wait gives up the mutex while it sleeps, which lets a send add to the queue.
            // Here `parameter` is the time limit in milliseconds.
            gHost->changed.wait_for(lock, std::chrono::milliseconds(parameter), [] { return !gHost->air.empty(); });
            // A datagram longer than the caller's buffer is left in the queue, and the result is
            // the same 0 as after a timeout.
            if (gHost->air.empty() || gHost->air.front().size() > length) {
                return 0;
            }
            std::memcpy(data, gHost->air.front().data(), gHost->air.front().size());
            {
                // The size is taken before pop_front destroys the string it comes from.
                const auto n = static_cast<int64_t>(gHost->air.front().size());
                gHost->air.pop_front();
                return n;
            }
        default:
            return -1;
    }
}

class NetworkDeviceExportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_EQ(ondrixWin32LibraryInit(), 1);
        log_ = std::make_unique<testsupport::RecordingLogger>();
        gHost = &host_;
    }
    // The engine is shut down first and gHost cleared last, because closing a connection still
    // calls hostTransport, which dereferences gHost without a check.
    void TearDown() override {
        ondrixShutdown();
        log_.reset();
        ondrixWin32LibraryDeinit();
        gHost = nullptr;
    }

    // Makes the connection on the engine's main executor and waits for it, so the lambda may
    // capture locals by reference. Returns null when the engine makes no connection, as for a
    // device name it does not know.
    IDatagramSocketConnection* connectionFor(const char* deviceName, nettest::RecordingReceiver& owner) {
        Engine* engine = OndrixApi::engine();
        IDatagramSocketConnection* made = nullptr;
        EXPECT_TRUE(engine->mainExecutor()->submitAndWait("createDatagramSocketConnection", [&] {
            made = engine->createDatagramSocketConnection(deviceName, "GRP:api", 0, &owner, 4);
        }));
        return made;
    }

    testsupport::ScopedTempDir folder_;
    std::unique_ptr<testsupport::RecordingLogger> log_;
    HostLoop host_;
};

TEST_F(NetworkDeviceExportsTest, RegisteredDeviceCarriesTheDatagramsOfAConnection) {
    EXPECT_EQ(ondrixNetworkDeviceRegister(R"({"name":"Mesh"})", &hostTransport), ONDRIX_NOT_INITIALIZED);
    const std::string policy = enginetest::testPolicy(folder_.path());
    ASSERT_EQ(ondrixInitialize(policy.c_str(), R"({"userId":"t"})", nullptr), ONDRIX_OK);

    // One return value carries both outcomes: a positive number is the device id, a negative one a
    // failure, such as the -2 for text that is not JSON.
    const int32_t id = ondrixNetworkDeviceRegister(R"({"name":"Mesh","model":"m1"})", &hostTransport);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(log_->has(ILogger::kDebug, kTag, R"(ondrixNetworkDeviceRegister({"name":"Mesh","model":"m1"}))"));
    EXPECT_EQ(ondrixNetworkDeviceRegister("not json", &hostTransport), -2);

    nettest::RecordingReceiver owner;
    // Registered as "Mesh" and asked for as "mesh": the lookup does not depend on case.
    IDatagramSocketConnection* c = connectionFor("mesh", owner);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->start());
    IPooledPacket* packet = OndrixApi::engine()->allocate(IPooledPacket::kBlob);
    packet->assign(reinterpret_cast<const std::uint8_t*>("hello mesh"), 10);
    c->enqueuePacket(packet);
    ASSERT_TRUE(owner.waitForDatagrams(1, testsupport::kHangLimitMs));
    EXPECT_EQ(owner.datagrams()[0].bytes, "hello mesh");
    // The 4 is the context that connectionFor passed when it made the connection, handed back with
    // the datagram.
    EXPECT_EQ(owner.lastContext.load(), 4u);
    // The host's counters are read below without its mutex, so the connection is destroyed first;
    // the single stop must have arrived by the time this returns.
    OndrixApi::engine()->destroyDatagramSocketConnection(c);
    EXPECT_EQ(host_.starts, 1);
    EXPECT_EQ(host_.stops, 1);
    EXPECT_EQ(host_.lastDeviceId, static_cast<std::uint64_t>(id));

    EXPECT_EQ(ondrixNetworkDeviceUnregister(static_cast<uint16_t>(id)), ONDRIX_OK);
    EXPECT_TRUE(log_->has(ILogger::kDebug, kTag, "ondrixNetworkDeviceUnregister(" + std::to_string(id) + ")"));
    // The same name that gave a connection above now gives null, so the unregistration took effect
    // before the export returned.
    EXPECT_EQ(connectionFor("mesh", owner), nullptr);
}

}  // namespace
