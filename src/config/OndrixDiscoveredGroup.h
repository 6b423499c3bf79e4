// A group learnt from another node's SAP/SDP advertisement, reported to the
// engine's discovery listener and on to the host. Written only, never read.
//
// The identifier comes from a packet: discovery replaces invalid UTF-8
// (Utils::replaceInvalidUtf8) before storing it; otherwise serialize gives
// "{}".
#pragma once

#include <string>

#include "config/ConfigurationObjectBase.h"
#include "config/Group.h"
#include "config/NetworkAddress.h"

namespace ConfigurationObjects {

class OndrixDiscoveredGroup : public ConfigurationObjectBase {
public:
    // id empty, type gtNone, both addresses empty with port 0.
    void clear();
    // Compact text (indent -1) or multi-line; "{}" when writing fails.
    std::string serialize(int indent) const;

    // As advertised, in upper case.
    std::string id;
    GroupType type = gtNone;
    // Where the group's members receive.
    NetworkAddress rx;
    // Where they send; the advertisement's receive address and port when it
    // gives none.
    NetworkAddress tx;
};

void to_json(nlohmann::json& target, const OndrixDiscoveredGroup& record);

}  // namespace ConfigurationObjects
