#include "api/HostCallbacks.h"

#include <array>
#include <atomic>
#include <cstring>

namespace OndrixApi {

namespace {

std::array<std::atomic<OndrixReservedCallback>, kCallbackSlots> gSlots{};

}  // namespace

void registerEventCallbacks(const EventCallbackTable* table) {
    std::array<OndrixReservedCallback, kCallbackSlots> copy{};
    if (table != nullptr) {
        std::memcpy(copy.data(), table, sizeof(EventCallbackTable));
    }
    for (std::size_t i = 0; i < kCallbackSlots; ++i) {
        gSlots[i].store(copy[i], std::memory_order_release);
    }
}

OndrixReservedCallback callbackAt(std::size_t index) {
    return index < kCallbackSlots ? gSlots[index].load(std::memory_order_acquire) : nullptr;
}

Shedding sheddingOf(std::size_t slot) {
    switch (slot) {
    // The current talker list and the engine's level meter: state snapshots.
    case decltype(ONDRIX_HOST_EVENT(onGroupRxSpeakersChanged))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onEngineGroupByGroupPcmPowerLevels))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupMembershipCountChanged))::kSlot:
        return Shedding::Latest;
    // Statistics, health and progress reports, refreshes of what the host
    // already knows.
    case decltype(ONDRIX_HOST_EVENT(onGroupHealthReport))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupStatsReport))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onVpLeafRoundtripReport))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupAssetRediscovered))::kSlot:
        return Shedding::Drop;
    // What the network brings: every datagram can raise one. A timeline
    // event stays in the group's timeline, where a report finds it.
    case decltype(ONDRIX_HOST_EVENT(onGroupBlobReceived))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupRtpReceived))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupRawReceived))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupRxDtmf))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupTimelineEventStarted))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupTimelineEventUpdated))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupTimelineEventEnded))::kSlot:
        return Shedding::Data;
    // A group's reception and the nodes of a presence group, which talkers
    // and senders on the network start and end at any rate.
    case decltype(ONDRIX_HOST_EVENT(onGroupRxStarted))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupNodeDiscovered))::kSlot:
        return Shedding::Opens;
    case decltype(ONDRIX_HOST_EVENT(onGroupRxEnded))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupNodeUndiscovered))::kSlot:
        return Shedding::Closes;
    case decltype(ONDRIX_HOST_EVENT(onGroupNodeRediscovered))::kSlot:
        return Shedding::Refreshes;
    default:
        return Shedding::Keep;
    }
}

PairRoom pairRoomOf(std::size_t slot) {
    switch (slot) {
    case decltype(ONDRIX_HOST_EVENT(onGroupNodeDiscovered))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupNodeRediscovered))::kSlot:
    case decltype(ONDRIX_HOST_EVENT(onGroupNodeUndiscovered))::kSlot:
        return PairRoom::Nodes;
    default:
        return PairRoom::Talkers;
    }
}

}  // namespace OndrixApi

extern "C" ONDRIX_API int32_t ondrixRegisterEventCallbacks(const EventCallbackTable* table) {
    OndrixApi::registerEventCallbacks(table);
    return arOk;
}

extern "C" ONDRIX_API int32_t ondrixEnableNotifications(int32_t enable) {
    ProcessFlags::notificationsEnabled.store(enable != 0);
    return arOk;
}
