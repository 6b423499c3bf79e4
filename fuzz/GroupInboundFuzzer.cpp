// A received datagram through a group's packet entry and its dispatch:
// decryption, the RTP layout, TX-start notifications, RTCP names, RFC 4733
// events, talker audio into the receive processors, blobs (in RTP and behind
// the presence blob header), application RTP and presence descriptors, as
// raw, presence or audio group, plain or encrypted.
//
// Input: byte 0 selects the group (low two bits: 0 audio, 1 presence, 2 raw,
// 3 encrypted presence; bit 2: an application RTP payload type is
// registered); byte 1 the connection kind (0 main, 1 RTCP, 2 priority
// translation, by its low two bits, 3 read as 0); the rest is the datagram.
//
// The groups live on a stand-in engine whose "engineMainQ" runs their tasks;
// each input is handed in as the transport's thread would and the executor
// drained. What the groups report is checked for what it promises.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "FuzzSupport.h"
#include "config/EnginePolicy.h"
#include "config/Identity.h"
#include "foundation/BufferPool.h"
#include "foundation/FileUtils.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/TaskExecutor.h"
#include "foundation/Uuid.h"
#include "group/Group.h"
#include "group/IDatagramSocketConnection.h"
#include "group/IGroupEngine.h"
#include "group/IGroupNotifications.h"
#include "group/PacketAllocator.h"
#include "group/RtpPayloadManager.h"
#include "timeline/Timeline.h"

namespace {

// Keeps nothing it is given to send.
class NullConnection : public IDatagramSocketConnection {
public:
    NullConnection(const char* name, std::int32_t kind, IPacketReceiver* owner, std::uint64_t context)
        : IDatagramSocketConnection(name, kind, owner, context) {}
    bool start() override { return true; }
    bool stop() override { return true; }
    void enqueue(ReferencedBuffer*) override {}
    void enqueuePacket(IPooledPacket* packet) override { packet->release(); }
    bool isQueueEmpty() override { return true; }
};

// Takes every group event and does nothing with it.
class IgnoringEvents : public IGroupNotifications {
public:
#define FUZZ_IGNORE(event, shape, ...)                                       \
    void event(const char* id, ONDRIX_GROUP_EVENT_PARAMS_##shape) override { \
        ignore(id, ONDRIX_GROUP_EVENT_ARGS_##shape);                         \
    }
    ONDRIX_GROUP_EVENTS(FUZZ_IGNORE)
#undef FUZZ_IGNORE

    template <typename... Args>
    static void ignore(const Args&...) {}
};

// Checks every delivery against what the input could hold.
class CheckingEvents : public IgnoringEvents {
public:
    std::size_t inputSize = 0;
    std::atomic<int> deliveries{0};

    void onGroupNodeDiscovered(const char*, const char* json, const char*) override { checkText(json); }
    void onGroupNodeRediscovered(const char*, const char* json, const char*) override { checkText(json); }
    void onGroupNodeUndiscovered(const char*, const char* json, const char*) override { checkText(json); }
    void onGroupBlobReceived(const char*, const char* json, const std::uint8_t* bytes, std::uint64_t size,
                             const char*) override {
        checkText(json);
        if (std::strstr(json, "\"payloadType\":6,") != nullptr && std::strstr(json, "\"source\":\"\"") != nullptr) {
            // RFC 4733 events (blobs from peers name their source): the
            // bytes are a JSON array text of one record per 4 bytes.
            ++deliveries;
            FUZZ_CHECK(size >= 2 && bytes[0] == '[' && bytes[size - 1] == ']', "events are a JSON array");
            FUZZ_CHECK(size <= 2 + (inputSize / 4) * 80, "at most one record per event");
            return;
        }
        checkPayload(bytes, size);
    }
    void onGroupRtpReceived(const char*, const char* json, const std::uint8_t* bytes, std::uint64_t size,
                            const char*) override {
        checkText(json);
        checkPayload(bytes, size);
    }
    void onGroupRawReceived(const char*, const std::uint8_t* bytes, std::uint64_t size, const char*) override {
        checkPayload(bytes, size);
    }

private:
    void checkText(const char* json) {
        FUZZ_CHECK(json != nullptr && json[0] == '{', "an event text is a JSON object");
    }
    void checkPayload(const std::uint8_t* bytes, std::uint64_t size) {
        ++deliveries;
        FUZZ_CHECK(size <= inputSize, "a delivered payload lies within the datagram");
        FUZZ_CHECK(size == 0 || bytes != nullptr, "payload bytes exist");
    }
};

class FuzzEngine : public IGroupEngine {
public:
    FuzzEngine() : payloads_(8000, 1) {
        policy_.audio.enabled = false;
        identity_.nodeId = "{00112233-4455-6677-8899-aabbccddeeff}";
        Utils::uuidFromString(identity_.nodeId.c_str(), nodeId_);
        payloads_.loadCodecDefinitions(ConfigurationObjects::builtInRtpMap());
        executor_.setName("engineMainQ");
        executor_.start();
    }

    void run(UniqueFunction<void()> body) { executor_.submitAndWait("fuzz", std::move(body)); }

    TaskExecutor* mainExecutor() const override { return const_cast<TaskExecutor*>(&executor_); }
    IGroupNotifications& groupNotifications() override { return events; }
    const ConfigurationObjects::EnginePolicy& policy() const override { return policy_; }
    const ConfigurationObjects::Identity& identity() const override { return identity_; }
    const std::uint8_t* nodeIdBytes() const override { return nodeId_; }
    Utils::OwnFolder openDataFolder() const override { return Utils::OwnFolder::open(policy_.dataDirectory, false); }
    IPooledPacket* allocatePacket(std::int32_t kind) override { return packets_.allocate(kind); }
    ReferencedBuffer* allocatePacketBuffer(const void* data, std::size_t length) override {
        return buffers_.allocate(data, length);
    }
    ReferencedBuffer* allocateAudioBuffer(const std::int16_t* samples, std::size_t count) override {
        return buffers_.allocate(samples, count * 2);
    }
    RtpPayloadManager& payloadManager() override { return payloads_; }
    IDatagramSocketConnection* createDatagramSocketConnection(const char*, const char* name, std::int32_t kind,
                                                              IPacketReceiver* owner, std::uint64_t context) override {
        return new NullConnection(name, kind, owner, context);
    }
    void destroyDatagramSocketConnection(IDatagramSocketConnection* connection) override { delete connection; }
    void registerCoreTimerNotification(IHighResTimerNotification*, std::uint64_t) override {}
    void unregisterCoreTimerNotification(IHighResTimerNotification*, std::uint64_t) override {}
    AudioInput* createAudioInput(std::int32_t) override { return nullptr; }
    AudioInput* createFileAudioInput(const std::string&, std::int32_t, IAudioEntityNotification*) override {
        return nullptr;
    }
    void releaseAudioInput(AudioInput*) override {}
    AudioOutput* createAudioOutput(std::int32_t) override { return nullptr; }
    void releaseAudioOutput(AudioOutput*) override {}
    bool subscribeToAudioInput(AudioInput*, Group&) override { return false; }
    void unsubscribeFromAudioInput(AudioInput*, Group&) override {}
    void acquireUnicastLeaf(IRelayLink*) override {}
    void releaseUnicastLeaf(IRelayLink*) override {}
    void endGroupTx(const std::string&) override {}
    void updatePresenceForGroup(const std::string&) override {}
    void advertiseGroup(const std::string&, std::int32_t, const std::string&, std::int32_t, const std::string&,
                        std::int32_t) override {}
    void unadvertiseGroup(const std::string&) override {}
    std::uint64_t getNextHousekeepingTimeMs() const override { return 0; }
    std::uint64_t systemFlags() const override { return 0; }
    RefPtr<Timeline> getOrCreateGroupTimeline(const std::string&, const std::string&, std::string&) override {
        return {};
    }
    std::uint64_t timelineAudioEventByteLimit() const override { return 0; }

    CheckingEvents events;

private:
    TaskExecutor executor_;
    ConfigurationObjects::EnginePolicy policy_;
    ConfigurationObjects::Identity identity_;
    std::uint8_t nodeId_[16] = {};
    RtpPayloadManager payloads_;
    PacketAllocator packets_;
    BufferPool buffers_;
};

// A joined, connected group of `definition`, kept for the process.
Group* makeGroup(FuzzEngine& engine, const char* definition, bool registerPayload) {
    ConfigurationObjects::Group configuration;
    configuration.deserialize(definition);
    configuration.txAudio.internalEncoderId = static_cast<std::int32_t>(
        engine.payloadManager().resolveEncoderId(configuration.txAudio.encoder, configuration.txAudio.encoderName));
    auto* group = new Group(engine, configuration.id, 1);
    group->addRef();
    engine.run([&] {
        std::int32_t code = 0;
        group->configure(configuration, code);
        group->join();
        if (registerPayload) {
            group->registerPayloadId(101);
        }
    });
    group->onPacketReceiverConnected(Group::ckMain);
    engine.run([] {});
    return group;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    static FuzzEngine* engine = new FuzzEngine();
    static Group* groups[8] = {};
    if (size < 2) {
        return 0;
    }
    const int selector = data[0] & 0x07;
    static const char* const kDefinitions[4] = {
        R"({"type":1,"id":"a","txAudio":{"encoder":1},"audio":{"enabled":false},"timeline":{"enabled":false},
            "rfc4733RtpPayloadId":101})",
        R"({"type":2,"id":"p","timeline":{"enabled":false}})",
        R"({"type":3,"id":"r","timeline":{"enabled":false}})",
        R"({"type":2,"id":"s","cryptoPassword":"00112233445566778899aabbccddeeff","timeline":{"enabled":false}})",
    };
    if (groups[selector] == nullptr) {
        groups[selector] = makeGroup(*engine, kDefinitions[selector & 3], (selector & 4) != 0);
    }
    const std::uint64_t kind = (data[1] & 3) == 3 ? 0 : data[1] & 3;
    engine->events.inputSize = size - 2;
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(engine->allocatePacketBuffer(data + 2, size - 2));
    if (!buffer) {
        return 0;
    }
    groups[selector]->onPacketReceived(kind, std::move(buffer));
    engine->run([] {});
    return 0;
}
