// The discovery manager's surroundings in tests: an executor standing in for
// "engineMainQ", a datagram factory (real UDP connections, or stand-ins that
// record what is sent), a listener that records every event, and a clock
// the test moves.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "discovery/DiscoveryManager.h"
#include "discovery/IDiscoveryListener.h"
#include "foundation/RefPtr.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/TaskExecutor.h"
#include "group/IDatagramFactory.h"
#include "group/IDatagramSocketConnection.h"
#include "group/IPooledPacket.h"
#include "group/PacketAllocator.h"
#include "net/UdpSocketConnection.h"
#include "support/ProcessThreads.h"

namespace discoverytest {

// Links for the tests that use fixed multicast and broadcast addresses, made
// in a network namespace of the test's own: a veth pair whose end v0 holds
// 10.9.0.1/24 and carries multicast.
inline constexpr const char* kVethSetup =
    "ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
    "ip addr add 10.9.0.1/24 dev v0 && ip route add 224.0.0.0/4 dev v0";

// A connection without sockets: keeps what is sent, starts unless told not
// to.
class StandInConnection final : public IDatagramSocketConnection {
public:
    StandInConnection(const char* name, std::uint64_t context, IPacketReceiver* receiver, bool startable)
        : IDatagramSocketConnection(name, kPooledPackets, receiver, context), startable_(startable) {}
    ~StandInConnection() override = default;
    bool start() override { return running_ = startable_; }
    bool stop() override {
        running_ = false;
        return true;
    }
    void enqueue(ReferencedBuffer*) override {}
    void enqueuePacket(IPooledPacket* packet) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.emplace_back(packet->data(), packet->data() + packet->size());
        packet->release();
    }
    bool isQueueEmpty() override { return true; }
    std::vector<std::vector<std::uint8_t>> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    bool running() const { return running_; }
    std::string rx() const { return rxAddress_ + ":" + std::to_string(rxPort_); }
    std::string tx() const { return txAddress_ + ":" + std::to_string(txPort_); }
    std::string nic() const { return nicName_; }
    std::int32_t rejoinSecs() const { return multicastRejoinSecs_; }
    // A datagram as a reader thread hands it over.
    void deliver(const std::vector<std::uint8_t>& bytes) {
        receiver_->onPacketReceived(context(), receiver_->allocateBuffer(context(), bytes.data(), bytes.size()));
    }
    // The same with the sender's address record kept beside it, as a UDP
    // connection keeps it.
    void deliverFrom(const std::vector<std::uint8_t>& bytes, const std::vector<unsigned char>& senderRecord) {
        ReferencedBuffer* buffer = receiver_->allocateBuffer(context(), bytes.data(), bytes.size());
        if (buffer != nullptr) {
            buffer->peerAddress().assign(senderRecord.data(), senderRecord.size());
        }
        receiver_->onPacketReceived(context(), buffer);
    }

private:
    const bool startable_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> sent_;
};

// The datagram factory: stand-in connections, or real UDP ones with `real`.
// Connections whose name is in `failing` do not start.
class TestDatagramFactory final : public IDatagramFactory {
public:
    IPooledPacket* allocatePacket(std::int32_t kind) override { return packets.allocate(kind); }
    IDatagramSocketConnection* createDatagramSocketConnection(const char*, const char* name, std::int32_t,
                                                              IPacketReceiver* owner, std::uint64_t context) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++made;
        if (real) {
            return new UdpSocketConnection(name, IDatagramSocketConnection::kPooledPackets, owner, context);
        }
        auto* connection = new StandInConnection(name, context, owner, failing.count(name) == 0);
        live_.push_back(connection);
        return connection;
    }
    void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            live_.erase(std::remove(live_.begin(), live_.end(), connection), live_.end());
        }
        connection->stop();
        delete connection;
    }
    // The live stand-in of `name`, or null.
    StandInConnection* connection(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (StandInConnection* c : live_) {
            if (c->name() == name) {
                return c;
            }
        }
        return nullptr;
    }
    std::vector<std::string> liveNames() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> names;
        for (StandInConnection* c : live_) {
            names.push_back(c->name());
        }
        return names;
    }

    bool real = false;
    std::set<std::string> failing;
    int made = 0;
    PacketAllocator packets;

private:
    std::mutex mutex_;
    std::vector<StandInConnection*> live_;
};

struct Event {
    std::string name;
    std::string id;
    std::string json;
};

class RecordingListener final : public IDiscoveryListener {
public:
    void onAssetDiscovered(const char* id, const char* json) override { add("assetDiscovered", id, json); }
    void onAssetRediscovered(const char* id, const char* json) override { add("assetRediscovered", id, json); }
    void onAssetUndiscovered(const char* id, const char* json) override { add("assetUndiscovered", id, json); }
    void onGroupDiscovered(const char* id, const char* json) override { add("groupDiscovered", id, json); }
    void onGroupRediscovered(const char* id, const char* json) override { add("groupRediscovered", id, json); }
    void onGroupUndiscovered(const char* id, const char* json) override { add("groupUndiscovered", id, json); }
    void onForwardKoravelQueryToActiveDiscoveryManager(const char* document) override {
        add("koravelQuery", document, "");
    }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* configuration, const char*) override {
        add("trelliswareQuery", configuration, "");
    }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event> named(const std::string& name) const {
        std::vector<Event> out;
        for (const Event& e : events()) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }
    bool waitFor(const std::string& name, std::size_t count, int timeoutMs = 10000) const {
        return testsupport::waitFor([&] { return named(name).size() >= count; }, timeoutMs);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    void add(const char* name, const char* id, const char* json) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({name, id, json});
    }
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// A manager wired as the engine wires it, on an executor of the test's own,
// with a clock the test sets (nowMs).
class ManagerHarness {
public:
    ManagerHarness() {
        executor.setName("engineMainQ");
        executor.start();
        manager = RefPtr<DiscoveryManager>(new DiscoveryManager);
        manager->setExecutor(&executor);
        manager->setDatagramFactory(&factory);
        manager->setListener(&listener);
        manager->setClock([this] { return nowMs.load(); });
        manager->setNodeId("{NODE-1}");
        manager->setToolName("Ondrix Engine test");
    }
    ~ManagerHarness() {
        run([this] { manager->stop(); });
        manager.reset();
        executor.stop();
    }
    // Runs `body` on the executor, as the engine calls the manager.
    template <typename Body>
    void run(Body body) {
        executor.submitAndWait("test", [&] { body(); });
    }
    // Every task posted so far has run.
    void drain() {
        run([] {});
    }

    TaskExecutor executor;
    TestDatagramFactory factory;
    RecordingListener listener;
    std::atomic<std::uint64_t> nowMs{1000000};
    RefPtr<DiscoveryManager> manager;
};

}  // namespace discoverytest
