// The host's callback table as the library keeps it, and the delivery of one
// event to it.
//
// ondrixRegisterEventCallbacks copies the host's 70 pointers here; the
// notification thread ("apiNotificationQ") reads one slot per event, once,
// when the event comes due. Slots are atomic, so a table replaced while
// events are delivered gives each event the old or the new pointer, and
// every event after the replacement the new one.
#pragma once

#include <ondrix/ondrix.h>

#include <cstddef>
#include <cstdint>

#include "api/ApiResult.h"
#include "api/GlobalVars.h"
#include "foundation/Logger.h"
#include "foundation/ThreadOwnership.h"

namespace OndrixApi {

inline constexpr std::size_t kCallbackSlots = 70;
static_assert(sizeof(EventCallbackTable) == kCallbackSlots * sizeof(OndrixReservedCallback),
              "the host's table is 70 pointers with nothing between them");

// Replaces every slot with the host's pointer; null clears them all. Any
// thread, no lock.
void registerEventCallbacks(const EventCallbackTable* table);

// Slot `index` as registered now (null: the host does not want the event).
OndrixReservedCallback callbackAt(std::size_t index);

// One event of the table: its callback type, its slot and its name (the
// member's name, which is also the event's task name and log name).
template <typename CallbackType, std::size_t SlotIndex>
struct HostEvent {
    using Callback = CallbackType;
    static constexpr std::size_t kSlot = SlotIndex;
    const char* name;
};

// Runs on "apiNotificationQ". While the library is ready and notifications
// are on, calls the event's callback, when set, with `args`; otherwise logs
// "abort notifyConsumer(%s)" and the event is lost.
template <typename Event, typename... Args>
void deliverToHost(const Event& event, Args... args) {
    ONDRIX_DCHECK_ON_NAMED("apiNotificationQ");
    if (ProcessFlags::libraryReady.load() && ProcessFlags::notificationsEnabled.load()) {
        if (const OndrixReservedCallback slot = callbackAt(Event::kSlot); slot != nullptr) {
            reinterpret_cast<typename Event::Callback>(slot)(args...);
        }
        return;
    }
    if (processLogger() != nullptr) {
        LOGW(kInterfaceTag, "abort notifyConsumer(%s)", event.name);
    }
}

// How an event fares when the host falls behind and the notification queue
// holds its most (HostEventQueue.h):
//   Keep    never dropped: lifecycle, results of the host's requests, engine
//           events.
//   Drop    a report of state or statistics that a later one repeats; the
//           oldest queued ones are dropped first.
//   Latest  as Drop, and a newer event of the same slot and id replaces the
//           one still queued (the host only ever needs the latest).
//   Data    data received from the network and timeline events: the oldest
//           queued ones are dropped first.
//   Opens   the start of something the network starts and ends at any
//           rate, a talker's reception or a node's presence: never dropped
//           once queued; not queued, together with the Closes event that
//           ends it, when its room is full.
//   Closes  the end that follows an Opens event of the same subject.
//   Refreshes  news of a subject between its Opens and Closes events: as
//           Drop, and not queued either while that Opens event is withheld
//           (the host hears of no subject it was not told started).
enum class Shedding : std::uint8_t { Keep, Drop, Latest, Data, Opens, Closes, Refreshes };

// The rooms of the paired kinds (Opens, Closes, Refreshes). A talker event's
// subject is its group's reception; a node event's is the node its presence
// descriptor names, within its group.
enum class PairRoom : std::uint8_t { Talkers, Nodes };

// The one list of events that may be shed; every other slot is Keep.
Shedding sheddingOf(std::size_t slot);

// The room of a paired event (meaningless for the other kinds).
PairRoom pairRoomOf(std::size_t slot);

}  // namespace OndrixApi

// The HostEvent of a member of EventCallbackTable.
#define ONDRIX_HOST_EVENT(member)                                                                  \
    ::OndrixApi::HostEvent<decltype(EventCallbackTable::member),                                   \
                           offsetof(EventCallbackTable, member) / sizeof(OndrixReservedCallback)> { \
        #member                                                                                    \
    }
