// Address texts and socket addresses.
//
// Socket addresses are native socket-address storage (128 bytes): an IPv4
// address fills its first 16 bytes, an IPv6 address its first 28; ports are
// in network byte order. Families are the engine's numbers: 2 IPv4, 23 IPv6.
// Free, reentrant functions.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace Utils {

// 2 for a numeric IPv4 address text, 23 for a numeric IPv6 one, -1 otherwise.
int addressFamilyOf(const std::string& text);

bool isIpv4Address(const std::string& text);
bool isIpv6Address(const std::string& text);

// 1 IPv4 unicast, 2 IPv4 multicast (224.0.0.0/4), 3 IPv6 unicast, 4 IPv6
// multicast (ff00::/8), 0 not a numeric address.
int classifyAddress(const std::string& text);

// "127.0.0.1" for 2, "::1" for 23, null for any other family.
const char* loopbackAddress(int family);

// Builds the socket address of `host` and `port` (0..65535) into `out`.
// A numeric address is used as it is, whatever `preferredFamily` says. A name
// is resolved with an AsyncAddressResolver (IPv4 answers first), waiting at
// most about 2.5 s; the first answer of `preferredFamily` (0: either family)
// is used. Returns the length written (16 IPv4, 28 IPv6; the rest of `out`
// zeroed; flow information and scope 0), or -1 with the error line
// "failed to resolve address '%s'" (tag "IP") and `out` unchanged. Blocks the
// calling thread while resolving: never call it on a time-critical executor.
int makeSocketAddress(const char* host, int port, sockaddr_storage* out, int preferredFamily);

}  // namespace Utils
