// The group tests' names for the stand-in engine of tests/support.
#pragma once

#include <string>

#include "support/GroupEngineStandIn.h"

namespace grouptest {

using testsupport::Bytes;
using testsupport::Event;
using testsupport::EventRecorder;
using testsupport::FakeConnection;
using testsupport::FakeGroupEngine;
using testsupport::FakeRelayLink;
using testsupport::fromHex;

// A G.711 u-law group on 127.0.0.1:5004 without speaker or timeline, with the
// given settings merged in.
inline std::string audioGroup(const nlohmann::json& patch = nlohmann::json::object()) {
    nlohmann::json group = {
        {"type", 1},
        {"id", "talk"},
        {"rx", {{"address", "127.0.0.1"}, {"port", 5004}}},
        {"tx", {{"address", "127.0.0.1"}, {"port", 5004}}},
        {"txAudio", {{"encoder", 1}, {"framingMs", 20}, {"enableSmoothing", false}}},
        {"timeline", {{"enabled", false}}},
        // The stand-in engine has microphones but no speakers.
        {"audio", {{"outputId", -1}}},
    };
    group.merge_patch(patch);
    return group.dump();
}

}  // namespace grouptest
