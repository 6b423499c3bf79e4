// The relay of relay-link events: a link raises them on its own threads; the
// engine copies the host the link uses and the detail as text there, and a
// task of the event's name on "engineMainQ" hands them to the Veskapoint
// subscriber. The task never touches the link, which may be gone by then.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/Engine.h"
#include "engine/EngineTag.h"
#include "engine/IVeskapointNotifications.h"
#include "foundation/Logger.h"
#include "group/IRelayLink.h"

namespace {

// A member of "veskapointConnectionDetail" as a 32-bit integer: a boolean,
// an integer (saturated) or a floating value (truncated, saturated); 0 for
// anything else.
std::int32_t detailInteger(const LeafDetail& detail, const char* key) {
    constexpr double kMin = std::numeric_limits<std::int32_t>::min();
    constexpr double kMax = std::numeric_limits<std::int32_t>::max();
    const auto outer = detail.find("veskapointConnectionDetail");
    if (!detail.is_object() || outer == detail.end() || !outer->is_object()) {
        return 0;
    }
    const auto value = outer->find(key);
    if (value == outer->end()) {
        return 0;
    }
    if (value->is_boolean()) {
        return value->get<bool>() ? 1 : 0;
    }
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        return number > static_cast<std::uint64_t>(kMax) ? static_cast<std::int32_t>(kMax)
                                                           : static_cast<std::int32_t>(number);
    }
    if (value->is_number()) {
        // Integers and floats alike, through a double: exact for every value
        // that fits, and NaN gives 0.
        const double number = std::trunc(value->get<double>());
        if (std::isnan(number)) {
            return 0;
        }
        return static_cast<std::int32_t>(std::fmax(kMin, std::fmin(kMax, number)));
    }
    return 0;
}

}  // namespace

void Engine::onLeafConnecting(IRelayLink* link, void*, const LeafDetail& detail) {
    relayLeafEvent("onLeafConnecting", link, detail,
                   [](IVeskapointNotifications& subscriber, const char* host, std::int32_t, std::int32_t,
                      const char* text) { subscriber.onVpLeafConnecting(host, text); });
}

void Engine::onLeafPausingConnectionAttempt(IRelayLink* link, void*, const LeafDetail& detail) {
    relayLeafEvent("onLeafPausingConnectionAttempt", link, detail,
                   [](IVeskapointNotifications& subscriber, const char* host, std::int32_t, std::int32_t,
                      const char* text) { subscriber.onVpLeafPausingConnectionAttempt(host, text); });
}

void Engine::onLeafConnected(IRelayLink* link, void*, const LeafDetail& detail) {
    relayLeafEvent("onLeafConnected", link, detail,
                   [](IVeskapointNotifications& subscriber, const char* host, std::int32_t, std::int32_t,
                      const char* text) { subscriber.onVpLeafConnected(host, text); });
}

void Engine::onLeafDisconnected(IRelayLink* link, void*, const LeafDetail& detail) {
    relayLeafEvent("onLeafDisconnected", link, detail,
                   [](IVeskapointNotifications& subscriber, const char* host, std::int32_t, std::int32_t,
                      const char* text) { subscriber.onVpLeafDisconnected(host, text); });
}

void Engine::onLeafRoundtripReport(IRelayLink* link, void*, const LeafDetail& detail) {
    relayLeafEvent(
        "onLeafRoundtripReport", link, detail,
        [](IVeskapointNotifications& subscriber, const char* host, std::int32_t rtMs, std::int32_t rating,
           const char* text) { subscriber.onVpLeafRoundtripReport(host, rtMs, rating, text); },
        detailInteger(detail, "rtMs"), detailInteger(detail, "rating"));
}

// Runs on the link's thread.
void Engine::relayLeafEvent(const char* taskName, IRelayLink* link, const LeafDetail& detail,
                            LeafEventDelivery deliver, std::int32_t rtMs, std::int32_t rating) {
    LOGD(kEngineTag, "{%p} %s %p", static_cast<void*>(this), taskName, static_cast<void*>(link));
    std::string host = link != nullptr ? link->getCurrentServerHost() : std::string();
    std::string text;
    try {
        text = detail.dump();
    } catch (const nlohmann::json::exception& error) {
        LOGE(kEngineTag, "%s: cannot write the connection detail: %s", taskName, error.what());
        return;
    }
    postGroupEvent(taskName, [this, deliver, rtMs, rating, host = std::move(host), text = std::move(text)] {
        if (veskapointSubscriber_ != nullptr) {
            deliver(*veskapointSubscriber_, host.c_str(), rtMs, rating, text.c_str());
        }
    });
}
