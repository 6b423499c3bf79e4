// A host name or IP address with a port: the address of groups, relay servers
// and discovery sockets.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Read as a nested record or an array element only. The reader starts from an
// empty address and port 0, so a key that is absent or of the wrong kind
// leaves that value; no range is checked (a port of 70000 stays).
class NetworkAddress : public ConfigurationObjectBase {
public:
    // Host name or IP address, as text.
    std::string address;
    std::int32_t port = 0;
};

void from_json(const nlohmann::json& source, NetworkAddress& record);
void to_json(nlohmann::json& target, const NetworkAddress& record);

}  // namespace ConfigurationObjects
