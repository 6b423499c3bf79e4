// IGroupEngine: what a group uses of the engine that owns it. The Engine
// implements it; the group layer sees the engine only through it, so that
// the group stays below the engine layer.
//
// Threads: a group calls these on "engineMainQ" unless an operation says
// otherwise. The engine outlives its groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Clock.h"
#include "foundation/RefPtr.h"
#include "group/IDatagramFactory.h"

class AudioInput;
class AudioOutput;
class Group;
class IAudioEntityNotification;
class IGroupNotifications;
class IHighResTimerNotification;
class IRelayLink;
class ReferencedBuffer;
class ReceiveBudget;
class RtpPayloadManager;
class TaskExecutor;
class Timeline;

namespace ConfigurationObjects {
class EnginePolicy;
class Identity;
}  // namespace ConfigurationObjects

namespace Utils {
class OwnFolder;
}  // namespace Utils

// The datagram connections and pooled packets come from IDatagramFactory.
class IGroupEngine : public IDatagramFactory {
public:
    virtual ~IGroupEngine() = default;

    // "engineMainQ": every task a group posts goes there.
    virtual TaskExecutor* mainExecutor() const = 0;
    // Where groups raise their events (the engine's relay). Any thread.
    virtual IGroupNotifications& groupNotifications() = 0;

    // The effective policy and the identity; they do not change while groups
    // exist. The node id as 16 bytes. Any thread.
    virtual const ConfigurationObjects::EnginePolicy& policy() const = 0;
    virtual const ConfigurationObjects::Identity& identity() const = 0;
    virtual const std::uint8_t* nodeIdBytes() const = 0;
    // The engine's data folder, open as it was checked at initialisation
    // (not open, with the reason, when it cannot be). Any thread.
    virtual Utils::OwnFolder openDataFolder() const = 0;

    // Pooled buffers; null when the pool refuses. Any thread.
    virtual ReferencedBuffer* allocatePacketBuffer(const void* data, std::size_t length) = 0;
    virtual ReferencedBuffer* allocateAudioBuffer(const std::int16_t* samples, std::size_t count) = 0;

    virtual RtpPayloadManager& payloadManager() = 0;

    // Core timers at `intervalNs`; the registration holds a reference on
    // the registrant. Any thread.
    virtual void registerCoreTimerNotification(IHighResTimerNotification* registrant, std::uint64_t intervalNs) = 0;
    virtual void unregisterCoreTimerNotification(IHighResTimerNotification* registrant,
                                                 std::uint64_t intervalNs) = 0;

    // Audio devices, shared by use count. The create operations add one use
    // for the caller (null when the device cannot be had); release drops it.
    virtual AudioInput* createAudioInput(std::int32_t deviceId) = 0;
    virtual AudioInput* createFileAudioInput(const std::string& uri, std::int32_t repeatCount,
                                             IAudioEntityNotification* target) = 0;
    virtual void releaseAudioInput(AudioInput* input) = 0;
    virtual AudioOutput* createAudioOutput(std::int32_t deviceId) = 0;
    virtual void releaseAudioOutput(AudioOutput* output) = 0;
    // Makes `group` a capture target of `input` (started when needed);
    // false when it cannot be.
    virtual bool subscribeToAudioInput(AudioInput* input, Group& group) = 0;
    virtual void unsubscribeFromAudioInput(AudioInput* input, Group& group) = 0;

    // Relay links: a user more or less of a link (the first user starts it;
    // the last one leaves it idle for the housekeeping to stop).
    virtual void acquireUnicastLeaf(IRelayLink* link) = 0;
    virtual void releaseUnicastLeaf(IRelayLink* link) = 0;

    // Each posts the engine operation of that name. Any thread.
    virtual void endGroupTx(const std::string& groupId) = 0;
    virtual void updatePresenceForGroup(const std::string& groupId) = 0;
    virtual void advertiseGroup(const std::string& groupId, std::int32_t type, const std::string& rxAddress,
                                std::int32_t rxPort, const std::string& txAddress, std::int32_t txPort) = 0;
    virtual void unadvertiseGroup(const std::string& groupId) = 0;

    // The group's timeline (created when missing) with a reference for the
    // caller; null while the engine keeps no timelines, for a group id that
    // cannot name a folder, or when the group's timeline folder cannot be
    // used, with `refusal` saying which. The engine saves and drops it when
    // it deletes the group.
    virtual RefPtr<Timeline> getOrCreateGroupTimeline(const std::string& groupId, const std::string& groupName,
                                                      std::string& refusal) = 0;
    // Most bytes of audio one timeline event may hold; 0: no limit. Any
    // thread.
    virtual std::uint64_t timelineAudioEventByteLimit() const = 0;

    // The monotonic clock (ms) of a group's receive side: talker activity,
    // processor and name lifetimes, the spacing of rate-limited lines. Any
    // thread.
    virtual std::uint64_t monotonicMs() const { return Utils::monotonicMs(); }

    // Monotonic ms of the next housekeeping pass.
    virtual std::uint64_t getNextHousekeepingTimeMs() const = 0;

    // The system flags of ONDRIX_SYS_FLAGS_0, as read at initialisation.
    virtual std::uint64_t systemFlags() const = 0;

    // A group asked for a new receive processor and was allowed one or
    // refused at the ceiling; the engine keeps the counts. "engineMainQ".
    virtual void countRtpProcessorAllocation(bool /*allowed*/) {}

    // The ceiling of receive processors shared by the engine's groups (see
    // ReceiveBudget). Null: each group keeps a budget of its own, the whole
    // ceiling for itself. "engineMainQ".
    virtual ReceiveBudget* receiveBudget() { return nullptr; }
};
