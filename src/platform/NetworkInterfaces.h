// The host's network interfaces and their unicast addresses (getifaddrs, with
// the hardware address from the AF_PACKET entries). Reentrant, no logging.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One IPv4 or IPv6 unicast address of one interface.
struct InterfaceAddress {
    std::string name;                           // the kernel's interface name ("eth0")
    std::string alias;                          // the interface alias (ip link ... alias), empty when none is set
    int family = 0;                             // engine family: 2 IPv4, 23 IPv6
    std::string address;                        // numeric text, without a scope suffix
    bool up = false;                            // administratively up (IFF_UP)
    bool running = false;                       // operationally up (IFF_RUNNING: carrier present)
    bool loopback = false;                      // IFF_LOOPBACK
    bool multicast = false;                     // IFF_MULTICAST
    std::vector<std::uint8_t> hardwareAddress;  // empty when the link has none
};

// Every IPv4 and IPv6 address of every interface, grouped by interface in the
// order the kernel lists the interfaces, each interface's addresses in the
// kernel's order. False (and an empty list) when the listing fails.
bool listInterfaceAddresses(std::vector<InterfaceAddress>& out);

// The interface index of a name, 0 when there is no such interface.
unsigned interfaceIndex(const char* name) noexcept;

}  // namespace platform
