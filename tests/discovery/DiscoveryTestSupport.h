// The discovery manager's surroundings in tests: an executor standing in for
// "engineMainQ", a datagram factory (real UDP connections, or stand-ins that
// record what is sent), a listener that records every event (and one that
// also hands fetched documents back, as the engine does), and a clock the
// test moves.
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
#include "foundation/TaskExecutor.h"
#include "group/IDatagramFactory.h"
#include "group/IDatagramSocketConnection.h"
#include "group/IPooledPacket.h"
#include "group/PacketAllocator.h"
#include "net/UdpSocketConnection.h"
#include "support/EventLog.h"
#include "support/FakeConnection.h"
#include "support/ProcessThreads.h"
#include "support/WaitLimits.h"

namespace discoverytest {

// Links for the tests that use fixed multicast and broadcast addresses, made
// in a network namespace of the test's own: a veth pair whose end v0 holds
// 10.9.0.1/24 and carries multicast.
inline constexpr const char* kVethSetup =
    "ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
    "ip addr add 10.9.0.1/24 dev v0 && ip route add 224.0.0.0/4 dev v0";

using testsupport::FakeConnection;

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
        auto* connection = new FakeConnection(name, IDatagramSocketConnection::kPooledPackets, owner, context,
                                              failing.count(name) == 0);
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
    FakeConnection* connection(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (FakeConnection* c : live_) {
            if (c->name() == name) {
                return c;
            }
        }
        return nullptr;
    }
    std::vector<std::string> liveNames() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> names;
        for (FakeConnection* c : live_) {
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
    std::vector<FakeConnection*> live_;
};

struct Event {
    std::string name;
    std::string id;
    std::string json;
};

class RecordingListener final : public IDiscoveryListener, public testsupport::EventLog<Event> {
public:
    void onAssetDiscovered(const char* id, const char* json) override { add("assetDiscovered", id, json); }
    void onAssetRediscovered(const char* id, const char* json) override { add("assetRediscovered", id, json); }
    void onAssetUndiscovered(const char* id, const char* json) override { add("assetUndiscovered", id, json); }
    void onGroupDiscovered(const char* id, const char* json) override { add("groupDiscovered", id, json); }
    void onGroupRediscovered(const char* id, const char* json) override { add("groupRediscovered", id, json); }
    void onGroupUndiscovered(const char* id, const char* json) override { add("groupUndiscovered", id, json); }
    void onForwardKoravelQueryToActiveDiscoveryManager(const char* document, const char* serviceId) override {
        add("koravelQuery", document, serviceId);
    }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* configuration, const char*,
                                                           const char* serviceId) override {
        add("trelliswareQuery", configuration, serviceId);
    }

    bool waitFor(const std::string& name, std::size_t count, int timeoutMs = testsupport::kHangLimitMs) const {
        return testsupport::waitFor([&] { return named(name).size() >= count; }, timeoutMs);
    }

private:
    void add(const char* name, const char* id, const char* json) { append({name, id, json}); }
};

// A manager wired as the engine wires it, on executors of the test's own
// (documents are read on `documents`), with a clock the test sets (nowMs).
class ManagerHarness {
public:
    ManagerHarness() {
        executor.setName("engineMainQ");
        executor.start();
        documents.setName("slowIo");
        documents.start();
        manager = RefPtr<DiscoveryManager>(new DiscoveryManager);
        manager->setExecutor(&executor);
        manager->setDocumentExecutor(&documents);
        manager->setDatagramFactory(&factory);
        manager->setListener(&listener);
        manager->setClock([this] { return nowMs.load(); });
        manager->setNodeId("{NODE-1}");
        manager->setToolName("Ondrix Engine test");
    }
    ~ManagerHarness() {
        run([this] { manager->stop(); });
        manager.reset();
        documents.stop();
        executor.stop();
    }
    // Runs `body` on the executor, as the engine calls the manager.
    template <typename Body>
    void run(Body body) {
        executor.submitAndWait("test", [&] { body(); });
    }
    // Every task posted so far has run, and every document handed over so
    // far has been read and its assets recorded.
    void drain() {
        run([] {});
        documents.submitAndWait("test", [] {});
        run([] {});
    }

    TaskExecutor executor;
    TaskExecutor documents;
    TestDatagramFactory factory;
    RecordingListener listener;
    std::atomic<std::uint64_t> nowMs{1000000};
    RefPtr<DiscoveryManager> manager;
};

// Records through the harness's listener and hands fetched documents to the
// manager in a task, as the engine does.
class ForwardingListener final : public IDiscoveryListener {
public:
    explicit ForwardingListener(ManagerHarness& harness) : h_(harness) {}
    void onAssetDiscovered(const char* id, const char* text) override { h_.listener.onAssetDiscovered(id, text); }
    void onAssetRediscovered(const char* id, const char* text) override { h_.listener.onAssetRediscovered(id, text); }
    void onAssetUndiscovered(const char* id, const char* text) override { h_.listener.onAssetUndiscovered(id, text); }
    void onGroupDiscovered(const char* id, const char* text) override { h_.listener.onGroupDiscovered(id, text); }
    void onGroupRediscovered(const char* id, const char* text) override { h_.listener.onGroupRediscovered(id, text); }
    void onGroupUndiscovered(const char* id, const char* text) override { h_.listener.onGroupUndiscovered(id, text); }
    void onForwardKoravelQueryToActiveDiscoveryManager(const char* document, const char* serviceId) override {
        h_.listener.onForwardKoravelQueryToActiveDiscoveryManager(document, serviceId);
        h_.executor.submit("onForwardKoravelQueryToActiveDiscoveryManager",
                           [this, text = std::string(document), id = std::string(serviceId)] {
                               h_.manager->processKoravelQuery(text, id);
                           });
    }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* configuration, const char* voiceGateway,
                                                           const char* serviceId) override {
        h_.listener.onForwardTrelliswareQueryToActiveDiscoveryManager(configuration, voiceGateway, serviceId);
        h_.executor.submit("onForwardTrelliswareQueryToActiveDiscoveryManager",
                           [this, first = std::string(configuration), second = std::string(voiceGateway),
                            id = std::string(serviceId)] { h_.manager->processTrelliswareQuery(first, second, id); });
    }

private:
    ManagerHarness& h_;
};

}  // namespace discoverytest
