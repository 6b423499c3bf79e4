// The host's network interfaces as the engine sees them: one record per IPv4
// or IPv6 unicast address, and the choice of an interface for the transports.
// Listed afresh on every call; nothing is cached. Free, reentrant functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One usable address of one network interface. A plain value.
struct NetworkInterfaceRecord {
    std::string name;          // the system's interface name ("eth0")
    std::string friendlyName;  // the name users see: the interface name on this platform
    std::string description;   // the interface alias when one is set, else the interface name
    std::int32_t family = 0;   // 2 IPv4, 23 IPv6
    std::string address;       // numeric text of this address
    bool available = false;    // operationally up
    bool isLoopback = false;
    bool supportsMulticast = false;
    std::string hardwareAddress;         // "0A:1B:..." upper-case; empty when the link has none
    std::vector<std::string> addresses;  // further address texts; the listing leaves it empty

    // The addresses joined with ", ".
    std::string addressesText() const;
};

namespace Utils {

// Every interface address, grouped by interface. Empty when listing fails.
std::vector<NetworkInterfaceRecord> getNetworkInterfaces();

// Copies into `out` the first record of `family` that is available, not
// loopback and, when `requireMulticast`, multicast-capable. False when none is.
bool findNetworkInterface(NetworkInterfaceRecord& out, std::int32_t family, bool requireMulticast);

// The address of the first record of `family` whose name or friendlyName
// equals `name` exactly (case-sensitive) and whose address is not empty.
// False (and `address` unchanged) when there is none.
bool getInterfaceAddress(const std::string& name, std::int32_t family, std::string& address);

// The transports' name for getInterfaceAddress.
inline bool getFirstIpForNicByName(const std::string& name, std::int32_t family, std::string& address) {
    return getInterfaceAddress(name, family, address);
}

}  // namespace Utils
