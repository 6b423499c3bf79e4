// Blocking host-name lookup (getaddrinfo). Reentrant, no logging; the call may
// block for as long as the system resolver takes.
#pragma once

#include <sys/socket.h>

#include <vector>

namespace platform {

struct ResolvedAddress {
    int family = 0;            // engine family: 2 IPv4, 23 IPv6
    sockaddr_storage address;  // zero-filled native address, port 0
};

// Looks `host` up for stream sockets, any family, no service. Appends each
// IPv4 and IPv6 answer in the resolver's order. False when the lookup fails.
bool lookupHost(const char* host, std::vector<ResolvedAddress>& out);

}  // namespace platform
