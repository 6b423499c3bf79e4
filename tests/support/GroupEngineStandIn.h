// A stand-in engine for driving groups without an Engine (the group and
// engine tests, the group benchmark): a real "engineMainQ" executor,
// real packet and buffer pools and payload manager, and recorders in place
// of everything else: datagram connections that keep what is sent, relay
// links driven by the caller, group events, core-timer registrations, and a
// microphone that is only a handle. Callers drive a group on the executor
// (run) and feed its capture side with encoded frames directly.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/EnginePolicy.h"
#include "config/Identity.h"
#include "foundation/BufferPool.h"
#include "foundation/Clock.h"
#include "foundation/FileUtils.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/TaskExecutor.h"
#include "foundation/Uuid.h"
#include "group/Group.h"
#include "group/IDatagramSocketConnection.h"
#include "group/IGroupEngine.h"
#include "group/IGroupNotifications.h"
#include "group/ILeafNotifications.h"
#include "group/IRelayLink.h"
#include "group/PacketAllocator.h"
#include "group/ReceiveBudget.h"
#include "group/RtpPayloadManager.h"
#include "support/EventLog.h"
#include "support/FakeConnection.h"
#include "support/WaitLimits.h"
#include "timeline/Timeline.h"

namespace testsupport {

// The bytes of a hexadecimal text ("" gives none).
inline Bytes fromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// One group event: its name, the group id and the texts it carried.
struct Event {
    std::string name;
    std::string id;
    std::string json;
    Bytes bytes;
};

// Every group event, in order. Thread-safe.
class EventRecorder : public IGroupNotifications, public EventLog<Event> {
public:
#define GROUPTEST_RECORD(event, shape, ...)                                 \
    void event(const char* id, ONDRIX_GROUP_EVENT_PARAMS_##shape) override { \
        record(#event, id, ONDRIX_GROUP_EVENT_ARGS_##shape);                 \
    }
    ONDRIX_GROUP_EVENTS(GROUPTEST_RECORD)
#undef GROUPTEST_RECORD

private:
    // What each shape keeps: the extra text of an (id, extra) event, the
    // record of the others; "left,right" of a volume; the bytes of a payload.
    void record(const char* name, const char* id, const char* extra) { add(name, id, extra); }
    void record(const char* name, const char* id, const char* json, const char*) { add(name, id, json); }
    void record(const char* name, const char* id, std::uint64_t, const char*) { add(name, id, nullptr); }
    void record(const char* name, const char* id, std::int32_t left, std::int32_t right, const char*) {
        add(name, id, (std::to_string(left) + "," + std::to_string(right)).c_str());
    }
    void record(const char* name, const char* id, const char* json, const std::uint8_t* bytes, std::uint64_t size,
                const char*) {
        add(name, id, json, Bytes(bytes, bytes + size));
    }
    void record(const char* name, const char* id, const std::uint8_t* bytes, std::uint64_t size, const char*) {
        add(name, id, nullptr, Bytes(bytes, bytes + size));
    }
    void add(const char* name, const char* id, const char* json, Bytes bytes = {}) {
        append(Event{name, id != nullptr ? id : "", json != nullptr ? json : "", std::move(bytes)});
    }
};

// A relay link the test drives: it registers streams, keeps what is sent,
// counts the management calls and raises connection events through the
// event sink it was made with (a link factory's context.sink).
class FakeRelayLink : public IRelayLink {
public:
    FakeRelayLink() = default;
    explicit FakeRelayLink(ILeafNotifications* eventSink, void* eventContext = nullptr)
        : sinkOfEvents(eventSink), sinkContext(eventContext) {}
    ~FakeRelayLink() override {
        if (onDestroyed) {
            onDestroyed(*this);
        }
    }

    // Raises one ILeafNotifications event (e.g. &ILeafNotifications::onLeafConnected)
    // as the link's own thread would.
    using LeafEvent = void (ILeafNotifications::*)(IRelayLink*, void*, const LeafDetail&);
    void raise(LeafEvent event, const LeafDetail& detail) { (sinkOfEvents->*event)(this, sinkContext, detail); }

    bool setCluster(const ConfigurationObjects::VeskapointCluster& c) override {
        cluster = c;
        return acceptCluster;
    }
    bool isSameCluster(const ConfigurationObjects::VeskapointCluster& c) const override {
        return c.veskapoints.size() == cluster.veskapoints.size() &&
               (c.veskapoints.empty() || c.veskapoints[0].host.address == cluster.veskapoints[0].host.address);
    }
    bool start() override {
        ++starts;
        return true;
    }
    void stop() override {
        ++stops;
        if (onStop) {
            onStop();
        }
    }
    void performHouseKeeping() override { ++housekeepings; }
    void sendRoundtripRequest() override { ++roundtrips; }
    void setNetworkConnected(bool connected) override { networkConnected = connected ? 1 : 0; }
    std::uint16_t registerStream(const RelayStreamRegistration& registration) override {
        sink = registration.sink;
        lastRegistration = registration;
        ++registrations;
        return nextToken;
    }
    void unregisterStream(std::uint16_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sentBeforeUnregistering = sent.size();
        ++unregistrations;
    }
    void sendStreamBlob(std::uint16_t, ReferencedBuffer* buffer, bool) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent.emplace_back(buffer->data().data(), buffer->data().data() + buffer->data().length());
    }
    bool isOutboundQueueEmpty() override {
        ++queueChecks;
        return queueEmpty;
    }
    std::string getCurrentServerAddress() override { return "relay.example:443"; }
    std::string getCurrentServerHost() override { return host; }

    ILeafNotifications* sinkOfEvents = nullptr;
    void* sinkContext = nullptr;
    // Called as the owner deletes the link, with what it saw until then.
    std::function<void(const FakeRelayLink&)> onDestroyed;
    // Called by each stop, on the stopping thread (a link's stop may take
    // its time).
    std::function<void()> onStop;
    std::string host = "relay.example";
    ConfigurationObjects::VeskapointCluster cluster;
    bool acceptCluster = true;
    std::uint16_t nextToken = 7;
    IStreamNotifications* sink = nullptr;
    RelayStreamRegistration lastRegistration;
    std::atomic<int> starts{0}, stops{0}, housekeepings{0}, roundtrips{0}, registrations{0}, unregistrations{0};
    // isOutboundQueueEmpty calls.
    std::atomic<int> queueChecks{0};
    std::atomic<bool> queueEmpty{true};
    // The last setNetworkConnected: -1 none, 0 false, 1 true.
    std::atomic<int> networkConnected{-1};
    std::mutex mutex_;
    std::vector<Bytes> sent;
    // How many of `sent` came before the last unregisterStream.
    std::size_t sentBeforeUnregistering = 0;
};

// A meeting of stops (FakeRelayLink::onStop = meeting.hook()): each stop is
// held until `expected` stops are under way at once, as the stops of links
// whose relays stopped reading take their time together. Stops made one
// after another never meet: the first one held gives up after the hang
// limit, and from then on no stop is held.
class StopMeeting {
public:
    explicit StopMeeting(int expected) : expected_(expected) {}

    std::function<void()> hook() {
        return [this] { arrive(); };
    }
    // Whether `expected` stops were under way at once.
    bool met() {
        std::lock_guard<std::mutex> lock(mutex_);
        return met_;
    }
    // Waits (within the hang limit) until the meeting took place.
    bool waitUntilMet() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, testsupport::kHangLimit, [this] { return met_ || gaveUp_; }) && met_;
    }

private:
    void arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (++underWay_ >= expected_) {
            met_ = true;
        }
        changed_.notify_all();
        if (!changed_.wait_for(lock, testsupport::kHangLimit, [this] { return met_ || gaveUp_; })) {
            gaveUp_ = true;
            changed_.notify_all();
        }
        --underWay_;
    }

    const int expected_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int underWay_ = 0;
    bool met_ = false;
    bool gaveUp_ = false;
};

// The stand-in engine.
class FakeGroupEngine : public IGroupEngine {
public:
    // `internalRate` and `internalChannels`: the engine's audio format.
    explicit FakeGroupEngine(std::int32_t internalRate = 16000, std::int32_t internalChannels = 1)
        : payloads_(internalRate, internalChannels) {
        policy_.audio.internalRate = internalRate;
        policy_.audio.internalChannels = internalChannels;
        policy_.audio.enabled = true;
        policy_.internals.maxTxSecs = 0;
        identity_.nodeId = Utils::newUuidString();
        Utils::uuidFromString(identity_.nodeId.c_str(), nodeId_);
        payloads_.loadCodecDefinitions(ConfigurationObjects::builtInRtpMap());
        executor_.setName("engineMainQ");
        executor_.start();
    }
    ~FakeGroupEngine() override { executor_.stop(); }

    // Runs `body` on "engineMainQ" and waits; false when it did not run.
    bool run(const std::function<void()>& body) { return executor_.submitAndWait("test", [&] { body(); }); }
    // Lets tasks posted so far run, and those they post in turn.
    void drain() {
        do {
            run([] {});
        } while (!executor_.isIdle());
    }

    // A group of this engine, configured from `json` (a Group record text)
    // with its encoder resolved as the engine would. Null, with `code` set,
    // when the text is no group or configure refuses it.
    Group* makeGroup(const std::string& json, std::int32_t* code = nullptr) {
        ConfigurationObjects::Group configuration;
        if (!configuration.deserialize(json.c_str())) {
            return nullptr;
        }
        if (configuration.type == ConfigurationObjects::gtAudio) {
            configuration.txAudio.internalEncoderId = static_cast<std::int32_t>(
                payloads_.resolveEncoderId(configuration.txAudio.encoder, configuration.txAudio.encoderName));
        }
        auto* group = new Group(*this, configuration.id, ++groupNumber_);
        group->addRef();
        bool configured = false;
        std::int32_t result = 0;
        run([&] { configured = group->configure(configuration, result); });
        if (code != nullptr) {
            *code = result;
        }
        if (!configured) {
            group->release();
            return nullptr;
        }
        return group;
    }
    // Leaves (no notification) and drops the test's reference.
    void dispose(Group* group) {
        if (group == nullptr) {
            return;
        }
        run([&] { group->leave(false); });
        drain();
        group->release();
    }

    // IGroupEngine.
    TaskExecutor* mainExecutor() const override { return const_cast<TaskExecutor*>(&executor_); }
    IGroupNotifications& groupNotifications() override { return events; }
    const ConfigurationObjects::EnginePolicy& policy() const override { return policy_; }
    const ConfigurationObjects::Identity& identity() const override { return identity_; }
    const std::uint8_t* nodeIdBytes() const override { return nodeId_; }
    Utils::OwnFolder openDataFolder() const override { return Utils::OwnFolder::open(policy_.dataDirectory, false); }
    IPooledPacket* allocatePacket(std::int32_t kind) override { return packets.allocate(kind); }
    ReferencedBuffer* allocatePacketBuffer(const void* data, std::size_t length) override {
        return buffers.allocate(data, length);
    }
    ReferencedBuffer* allocateAudioBuffer(const std::int16_t* samples, std::size_t count) override {
        return buffers.allocate(samples, count * 2);
    }
    RtpPayloadManager& payloadManager() override { return payloads_; }
    // A FakeConnection; subclasses may make real ones.
    IDatagramSocketConnection* createDatagramSocketConnection(const char* appTransportName, const char* name,
                                                              std::int32_t kind, IPacketReceiver* owner,
                                                              std::uint64_t context) override {
        lastAppTransportName = appTransportName != nullptr ? appTransportName : "";
        auto* connection = new FakeConnection(name, kind, owner, context);
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_back(connection);
        ++connectionsMade;
        return connection;
    }
    void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) override {
        if (dynamic_cast<FakeConnection*>(connection) == nullptr) {
            connection->stop();
            delete connection;
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connections_.erase(std::remove(connections_.begin(), connections_.end(), connection),
                               connections_.end());
            // What it sent stays readable.
            released_.push_back(std::unique_ptr<FakeConnection>(static_cast<FakeConnection*>(connection)));
        }
        connection->stop();
    }
    void registerCoreTimerNotification(IHighResTimerNotification* registrant, std::uint64_t intervalNs) override {
        std::lock_guard<std::mutex> lock(mutex_);
        timers_[registrant] = intervalNs;
        registrant->addRef();
    }
    void unregisterCoreTimerNotification(IHighResTimerNotification* registrant, std::uint64_t) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (timers_.erase(registrant) == 0) {
                return;
            }
        }
        registrant->releaseRef();
    }
    AudioInput* createAudioInput(std::int32_t) override { return microphoneAvailable ? microphone() : nullptr; }
    AudioInput* createFileAudioInput(const std::string& uri, std::int32_t, IAudioEntityNotification* t) override {
        fileTarget = t;
        lastFileUri = uri;
        return fileInputAvailable ? fileInput() : nullptr;
    }
    void releaseAudioInput(AudioInput*) override { ++inputReleases; }
    AudioOutput* createAudioOutput(std::int32_t) override { return nullptr; }
    void releaseAudioOutput(AudioOutput*) override {}
    bool subscribeToAudioInput(AudioInput* input, Group&) override {
        if (input != nullptr && subscribeSucceeds) {
            ++subscriptions;
            return true;
        }
        return false;
    }
    void unsubscribeFromAudioInput(AudioInput*, Group&) override { ++unsubscriptions; }
    void acquireUnicastLeaf(IRelayLink*) override { ++leafUsers; }
    void releaseUnicastLeaf(IRelayLink*) override { --leafUsers; }
    void endGroupTx(const std::string& id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        endTxRequests.push_back(id);
    }
    void updatePresenceForGroup(const std::string&) override { ++presenceUpdates; }
    void advertiseGroup(const std::string&, std::int32_t, const std::string&, std::int32_t, const std::string&,
                        std::int32_t) override {
        ++adverts;
    }
    void unadvertiseGroup(const std::string&) override {}
    std::uint64_t getNextHousekeepingTimeMs() const override { return nextHousekeepingMs; }
    std::uint64_t monotonicMs() const override {
        const std::uint64_t frozen = frozenClockMs_.load();
        return frozen != 0 ? frozen : Utils::monotonicMs();
    }
    // The groups' clock stops at the real time now and moves only with
    // advanceClock; the time it shows.
    std::uint64_t freezeClock() {
        frozenClockMs_ = Utils::monotonicMs();
        return frozenClockMs_;
    }
    std::uint64_t advanceClock(std::uint64_t ms) { return frozenClockMs_ += ms; }
    std::uint64_t systemFlags() const override { return 0; }
    // One budget for every group of this engine, as the engine keeps.
    ReceiveBudget* receiveBudget() override { return &budget_; }
    RefPtr<Timeline> getOrCreateGroupTimeline(const std::string&, const std::string&, std::string& refusal) override {
        if (timeline.get() == nullptr) {
            refusal = "the test keeps no timeline";
        }
        return timeline;
    }
    std::uint64_t timelineAudioEventByteLimit() const override { return 0; }

    // The connections alive now (the first is a group's main connection).
    std::vector<FakeConnection*> connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }
    FakeConnection* mainConnection() {
        auto all = connections();
        return all.empty() ? nullptr : all.front();
    }
    // The registered core timers: registrant to interval.
    std::map<IHighResTimerNotification*, std::uint64_t> timers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timers_;
    }

    ConfigurationObjects::EnginePolicy& mutablePolicy() { return policy_; }

    EventRecorder events;
    PacketAllocator packets;
    BufferPool buffers;
    // What getOrCreateGroupTimeline hands out (none by default).
    RefPtr<Timeline> timeline;
    bool microphoneAvailable = true;
    bool fileInputAvailable = true;
    bool subscribeSucceeds = true;
    IAudioEntityNotification* fileTarget = nullptr;
    std::string lastFileUri;
    std::string lastAppTransportName;
    std::atomic<int> subscriptions{0}, unsubscriptions{0}, inputReleases{0}, presenceUpdates{0}, adverts{0};
    std::atomic<int> leafUsers{0}, connectionsMade{0};
    std::vector<std::string> endTxRequests;
    std::uint64_t nextHousekeepingMs = 0;

private:
    // Handles only: the group never looks inside them.
    AudioInput* microphone() { return reinterpret_cast<AudioInput*>(&microphoneToken_); }
    AudioInput* fileInput() { return reinterpret_cast<AudioInput*>(&fileToken_); }

    TaskExecutor executor_;
    ReceiveBudget budget_;
    ConfigurationObjects::EnginePolicy policy_;
    ConfigurationObjects::Identity identity_;
    std::uint8_t nodeId_[16] = {};
    RtpPayloadManager payloads_;
    std::uint64_t groupNumber_ = 0;
    // 0: the real clock.
    std::atomic<std::uint64_t> frozenClockMs_{0};
    std::mutex mutex_;
    std::vector<FakeConnection*> connections_;
    std::vector<std::unique_ptr<FakeConnection>> released_;
    std::map<IHighResTimerNotification*, std::uint64_t> timers_;
    int microphoneToken_ = 0;
    int fileToken_ = 0;
};

}  // namespace testsupport
