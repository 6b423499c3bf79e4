/*
 * Turns each engine event into a task that owns copies of the event's arguments. A subscriber
 * method logs the event, then hands an event tag and the raw arguments to the poster for their
 * shape. The poster checks the shape, copies text and bytes, adds up their size and goes through
 * post() to postHostEvent. When the task runs, it calls deliverToHost with pointers into its own
 * copies. The group methods are generated from a shared event list; the others are written out by
 * hand.
 */
#include "api/NotificationSubscribers.h"

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/ApiLayer.h"
#include "api/HostCallbacks.h"
#include "api/HostEventQueue.h"
#include "config/PresenceDescriptor.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"

namespace OndrixApi {

namespace {

constexpr char kEngineTag[] = "MyEngineNotifications";
constexpr char kGroupTag[] = "MyGroupNotifications";
constexpr char kBridgeTag[] = "MyBridgeNotifications";
constexpr char kVeskapointTag[] = "MyVeskapointNotifications";

// Returns the caller's own pointer, not a copy, so the result is good only while the argument is.
// Null must be replaced because std::string cannot be built from a null pointer.
const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

std::string copyText(const char* text) {
    return std::string(orEmpty(text));
}

// Null or zero length gives an empty vector, and the posters pass on the vector's size instead of
// the caller's: null with size 16 reaches deliverToHost as size 0, never as a length without bytes
// behind it.
std::vector<std::uint8_t> copyPayload(const std::uint8_t* bytes, std::uint64_t size) {
    if (bytes == nullptr || size == 0) {
        return {};
    }
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

// Posts the event's task through the queue's bound: `key` names the event's
// subject (group, bridge or host; empty for engine events), `bytes` is what
// the task holds, `node` the node a presence node event is about.
template <typename Event, typename Task>
void post(Event event, const std::string& key, std::size_t bytes, Task&& task, const std::string& node = {}) {
    postHostEvent(event.name, Event::kSlot, key, node, bytes, std::forward<Task>(task));
}

// The node whose presence the event in `slot` with descriptor `json` reports;
// empty for other events, and for a text that does not parse (a group's node
// events then pair as one).
std::string nodeOf(std::size_t slot, const std::string& json) {
    // Tested first so that only events in the Nodes pair room pay for parsing JSON, which happens
    // on the caller's thread.
    if (pairRoomOf(slot) != PairRoom::Nodes) {
        return {};
    }
    ConfigurationObjects::PresenceDescriptor descriptor;
    descriptor.deserialize(json.c_str());
    return descriptor.identity.nodeId;
}

// A compile-time check with no run-time cost. The types must match exactly: passing postId an
// event whose Callback is OndrixJsonCallback stops the build here, with this message.
template <typename Event, typename Callback>
constexpr void requireShape() {
    static_assert(std::is_same_v<typename Event::Callback, Callback>, "event posted with the wrong shape");
}

// One poster per argument shape of the callback table. Each copies its
// arguments into the task, so nothing the caller passed is used after the
// call returns.

template <typename Event>
void postJson(Event event, const char* json) {
    requireShape<Event, OndrixJsonCallback>();
    std::string text = copyText(json);
    // Measured before the capture moves `text` away; a moved-from string has no dependable size.
    const std::size_t bytes = text.size();
    post(event, std::string(), bytes, [event, json = std::move(text)] { deliverToHost(event, json.c_str()); });
}

template <typename Event>
void postId(Event event, const char* id, const char* extraJson) {
    requireShape<Event, OndrixIdCallback>();
    std::string key = copyText(id);
    std::string extra = copyText(extraJson);
    const std::size_t bytes = key.size() + extra.size();
    // `id = key` has to copy: the lambda is built as an argument of the same call that takes `key`
    // by reference, so moving it could leave post() an emptied key. `extra` is not needed again
    // and can be moved.
    post(event, key, bytes, [event, id = key, extra = std::move(extra)] {
        deliverToHost(event, id.c_str(), extra.c_str());
    });
}

template <typename Event>
void postIdJson(Event event, const char* id, const char* json, const char* extraJson) {
    requireShape<Event, OndrixIdJsonCallback>();
    std::string key = copyText(id);
    std::string text = copyText(json);
    std::string extra = copyText(extraJson);
    const std::size_t bytes = key.size() + text.size() + extra.size();
    // Has to run before the capture below moves `text`, or the descriptor could be parsed from an
    // emptied string and the node lost.
    const std::string node = nodeOf(Event::kSlot, text);
    post(
        event, key, bytes,
        [event, id = key, json = std::move(text), extra = std::move(extra)] {
            deliverToHost(event, id.c_str(), json.c_str(), extra.c_str());
        },
        node);
}

template <typename Event>
void postIdCount(Event event, const char* id, std::uint64_t count, const char* extraJson) {
    requireShape<Event, OndrixIdCountCallback>();
    std::string key = copyText(id);
    std::string extra = copyText(extraJson);
    const std::size_t bytes = key.size() + extra.size();
    post(event, key, bytes, [event, id = key, count, extra = std::move(extra)] {
        deliverToHost(event, id.c_str(), count, extra.c_str());
    });
}

template <typename Event>
void postRoundtrip(Event event, const char* host, std::int32_t rtMs, std::int32_t rating, const char* detailJson) {
    requireShape<Event, OndrixRoundtripCallback>();
    std::string key = copyText(host);
    std::string detail = copyText(detailJson);
    const std::size_t bytes = key.size() + detail.size();
    post(event, key, bytes, [event, host = key, rtMs, rating, detail = std::move(detail)] {
        deliverToHost(event, host.c_str(), rtMs, rating, detail.c_str());
    });
}

template <typename Event>
void postIdVolume(Event event, const char* id, std::int32_t left, std::int32_t right, const char* extraJson) {
    requireShape<Event, OndrixVolumeCallback>();
    std::string key = copyText(id);
    std::string extra = copyText(extraJson);
    const std::size_t bytes = key.size() + extra.size();
    post(event, key, bytes, [event, id = key, left, right, extra = std::move(extra)] {
        // The table carries the low 16 bits of each volume.
        deliverToHost(event, id.c_str(), static_cast<std::uint16_t>(left), static_cast<std::uint16_t>(right),
                      extra.c_str());
    });
}

template <typename Event>
void postIdJsonData(Event event, const char* id, const char* json, const std::uint8_t* bytes, std::uint64_t size,
                    const char* extraJson) {
    requireShape<Event, OndrixIdJsonDataCallback>();
    std::string key = copyText(id);
    std::string text = copyText(json);
    std::vector<std::uint8_t> payload = copyPayload(bytes, size);
    std::string extra = copyText(extraJson);
    // Sums all four copies before they are moved: a 2-byte id, a 2-byte json, 160 payload bytes
    // and no extra text make 164. `bytes` is already the caller's pointer here, hence the other
    // name.
    const std::size_t held = key.size() + text.size() + payload.size() + extra.size();
    post(event, key, held, [event, id = key, json = std::move(text), payload = std::move(payload),
                            extra = std::move(extra)] {
        // data() of an empty vector may or may not be null; the zero size is what says there is
        // nothing to read.
        deliverToHost(event, id.c_str(), json.c_str(), payload.data(), static_cast<std::uint64_t>(payload.size()),
                      extra.c_str());
    });
}

template <typename Event>
void postIdData(Event event, const char* id, const std::uint8_t* bytes, std::uint64_t size, const char* extraJson) {
    requireShape<Event, OndrixIdDataCallback>();
    std::string key = copyText(id);
    std::vector<std::uint8_t> payload = copyPayload(bytes, size);
    std::string extra = copyText(extraJson);
    const std::size_t held = key.size() + payload.size() + extra.size();
    post(event, key, held, [event, id = key, payload = std::move(payload), extra = std::move(extra)] {
        deliverToHost(event, id.c_str(), payload.data(), static_cast<std::uint64_t>(payload.size()), extra.c_str());
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// MyEngineNotifications

void MyEngineNotifications::onEngineStarted(const char* json) {
    LOGD(kEngineTag, "onEngineStarted");
    postJson(ONDRIX_HOST_EVENT(onEngineStarted), json);
}

void MyEngineNotifications::onEngineStopped(const char* json) {
    LOGD(kEngineTag, "onEngineStopped");
    postJson(ONDRIX_HOST_EVENT(onEngineStopped), json);
}

void MyEngineNotifications::onEngineAudioDevicesRefreshed(const char* json) {
    LOGD(kEngineTag, "onEngineAudioDevicesRefreshed");
    postJson(ONDRIX_HOST_EVENT(onEngineAudioDevicesRefreshed), json);
}

void MyEngineNotifications::onEngineGroupByGroupPcmPowerLevels(const char* json) {
    LOGD(kEngineTag, "onEngineGroupByGroupPcmPowerLevels");
    postJson(ONDRIX_HOST_EVENT(onEngineGroupByGroupPcmPowerLevels), json);
}

void MyEngineNotifications::onEngineAudioDeviceEvent(const char* json) {
    LOGD(kEngineTag, "onEngineAudioDeviceEvent");
    postJson(ONDRIX_HOST_EVENT(onEngineAudioDeviceEvent), json);
}

// ---------------------------------------------------------------------------
// MyGroupNotifications

// The debug line of each hostLog value of GroupEventList.h.
#define ONDRIX_HOST_LOG_Id(event) LOGD(kGroupTag, #event " '%s'", Utils::escapedForLog(orEmpty(id)).c_str())
// These macros expand inside the generated method and use its parameters by name, so a hostLog
// value fits only a shape that has them: this one needs extraJson. The escaped strings must
// outlive the c_str() pointers taken from them, so both stay within the one logging statement.
#define ONDRIX_HOST_LOG_IdExtra(event)                                               \
    LOGD(kGroupTag, #event " '%s', [%s]", Utils::escapedForLog(orEmpty(id)).c_str(), \
         Utils::jsonForLog(orEmpty(extraJson)).c_str())
// The cast matches %zu. Where size_t has 32 bits the logged number keeps only the low 32 bits of a
// 64-bit count; the posted count is not affected.
#define ONDRIX_HOST_LOG_IdCount(event)                                                    \
    LOGD(kGroupTag, #event " '%s', count=%zu", Utils::escapedForLog(orEmpty(id)).c_str(), \
         static_cast<std::size_t>(count))
#define ONDRIX_HOST_LOG_IdSize(event)                                                     \
    LOGD(kGroupTag, #event " '%s', %zu bytes", Utils::escapedForLog(orEmpty(id)).c_str(), \
         static_cast<std::size_t>(size))

// Defines one group method per list entry by pasting tokens: shape IdCount with hostLog IdExtra,
// for instance, gives the parameters and arguments of IdCount, the log macro
// ONDRIX_HOST_LOG_IdExtra and the poster postIdCount. The static_assert compares the list's
// hostSlot with the event's own slot, so changing one side alone fails to compile rather than
// reaching another host callback. `relay` is not used in this expansion.
#define ONDRIX_GROUP_SUBSCRIBER_EVENT(event, shape, relay, hostSlot, hostLog)             \
    static_assert(decltype(ONDRIX_HOST_EVENT(event))::kSlot == (hostSlot),                \
                  #event " has another position in the host's callback table");           \
    void MyGroupNotifications::event(const char* id, ONDRIX_GROUP_EVENT_PARAMS_##shape) { \
        ONDRIX_HOST_LOG_##hostLog(event);                                                 \
        post##shape(ONDRIX_HOST_EVENT(event), id, ONDRIX_GROUP_EVENT_ARGS_##shape);       \
    }

// The header declares the overrides from the same list, so a new entry gets declaration and
// definition together; its shape needs a post function here and its hostLog value a macro above.
ONDRIX_GROUP_EVENTS(ONDRIX_GROUP_SUBSCRIBER_EVENT)

#undef ONDRIX_GROUP_SUBSCRIBER_EVENT
#undef ONDRIX_HOST_LOG_Id
#undef ONDRIX_HOST_LOG_IdExtra
#undef ONDRIX_HOST_LOG_IdCount
#undef ONDRIX_HOST_LOG_IdSize

// ---------------------------------------------------------------------------
// MyBridgeNotifications

void MyBridgeNotifications::onBridgeCreated(const char* id, const char* extraJson) {
    // Escaping applies to the log line only; postId receives the raw id, which goes to the host
    // and also serves as the queue key.
    LOGD(kBridgeTag, "onBridgeCreated '%s'", Utils::escapedForLog(orEmpty(id)).c_str());
    postId(ONDRIX_HOST_EVENT(onBridgeCreated), id, extraJson);
}

void MyBridgeNotifications::onBridgeCreateFailed(const char* id, const char* extraJson) {
    LOGD(kBridgeTag, "onBridgeCreateFailed '%s'", Utils::escapedForLog(orEmpty(id)).c_str());
    postId(ONDRIX_HOST_EVENT(onBridgeCreateFailed), id, extraJson);
}

void MyBridgeNotifications::onBridgeDeleted(const char* id, const char* extraJson) {
    LOGD(kBridgeTag, "onBridgeDeleted '%s'", Utils::escapedForLog(orEmpty(id)).c_str());
    postId(ONDRIX_HOST_EVENT(onBridgeDeleted), id, extraJson);
}

// ---------------------------------------------------------------------------
// MyVeskapointNotifications

void MyVeskapointNotifications::onVpLeafConnecting(const char* host, const char* detailJson) {
    LOGD(kVeskapointTag, "onVpLeafConnecting '%s'", Utils::escapedForLog(orEmpty(host)).c_str());
    postId(ONDRIX_HOST_EVENT(onVpLeafConnecting), host, detailJson);
}

void MyVeskapointNotifications::onVpLeafPausingConnectionAttempt(const char* host, const char* detailJson) {
    LOGD(kVeskapointTag, "onVpLeafPausingConnectionAttempt '%s'", Utils::escapedForLog(orEmpty(host)).c_str());
    postId(ONDRIX_HOST_EVENT(onVpLeafPausingConnectionAttempt), host, detailJson);
}

void MyVeskapointNotifications::onVpLeafConnected(const char* host, const char* detailJson) {
    LOGD(kVeskapointTag, "onVpLeafConnected '%s'", Utils::escapedForLog(orEmpty(host)).c_str());
    postId(ONDRIX_HOST_EVENT(onVpLeafConnected), host, detailJson);
}

void MyVeskapointNotifications::onVpLeafDisconnected(const char* host, const char* detailJson) {
    LOGD(kVeskapointTag, "onVpLeafDisconnected '%s'", Utils::escapedForLog(orEmpty(host)).c_str());
    postId(ONDRIX_HOST_EVENT(onVpLeafDisconnected), host, detailJson);
}

void MyVeskapointNotifications::onVpLeafRoundtripReport(const char* host, std::int32_t rtMs, std::int32_t rating,
                                                        const char* detailJson) {
    // The log line names only the host; the time, rating and detail travel in the task.
    LOGD(kVeskapointTag, "onVpLeafRoundtripReport '%s'", Utils::escapedForLog(orEmpty(host)).c_str());
    postRoundtrip(ONDRIX_HOST_EVENT(onVpLeafRoundtripReport), host, rtMs, rating, detailJson);
}

// ---------------------------------------------------------------------------

MyEngineNotifications& myEngineNotifications() {
    // The static is a pointer, so no destructor runs for the object at exit, and the language
    // makes its initialisation happen once even when several threads arrive together. The three
    // accessors below follow the same pattern.
    static auto* const instance = new MyEngineNotifications();
    return *instance;
}

MyGroupNotifications& myGroupNotifications() {
    static auto* const instance = new MyGroupNotifications();
    return *instance;
}

MyBridgeNotifications& myBridgeNotifications() {
    static auto* const instance = new MyBridgeNotifications();
    return *instance;
}

MyVeskapointNotifications& myVeskapointNotifications() {
    static auto* const instance = new MyVeskapointNotifications();
    return *instance;
}

}  // namespace OndrixApi
