// One unicast address of one network interface of the machine, and the list
// of them the engine returns to the host. Written only, never read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class NetworkInterfaceDevice : public ConfigurationObjectBase {
public:
    // Texts empty, family -1, booleans false.
    void clear();
    // Fills sample values (a loopback IPv4 adapter); `documenting` stays as it
    // was.
    void initForDocumenting() override;

    // The adapter's name as the platform gives it.
    std::string name;
    std::string friendlyName;
    std::string description;
    // Family of `address`: 2 IPv4, 23 IPv6 (never the platform's AF_ values);
    // -1 when not filled.
    std::int32_t family = -1;
    // Numeric text of the address.
    std::string address;
    // The adapter is up.
    bool available = false;
    bool isLoopback = false;
    bool supportsMulticast = false;
    // Upper-case hexadecimal byte pairs joined by ':'; empty when the adapter
    // has none.
    std::string hardwareAddress;
};

// One element per unicast address of every adapter, in the order of the
// interface listing.
class ListOfNetworkInterfaceDevice : public ConfigurationObjectBase {
public:
    // Compact text (indent -1) or multi-line; "{}" when writing fails.
    std::string serialize(int indent) const;

    std::vector<NetworkInterfaceDevice> list;
};

void to_json(nlohmann::json& target, const NetworkInterfaceDevice& record);
void to_json(nlohmann::json& target, const ListOfNetworkInterfaceDevice& record);

}  // namespace ConfigurationObjects
