// Inputs of the discovery reader tests: sender address records as a datagram
// transport keeps them, and bytes of text.
#pragma once

#include <sys/socket.h>

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Sockets.h"

namespace discoverytest {

// The native socket address of `ip` (IPv4 or IPv6 text), whole
// sockaddr_storage as the UDP connection records it; empty for another text.
inline std::vector<unsigned char> senderRecord(const char* ip, std::uint16_t port = 1900) {
    unsigned char bytes[16] = {};
    int family = platform::kFamilyIpv4;
    if (!platform::parseNumericAddress(family, ip, bytes)) {
        family = platform::kFamilyIpv6;
        if (!platform::parseNumericAddress(family, ip, bytes)) {
            return {};
        }
    }
    sockaddr_storage address{};
    platform::makeAddress(family, bytes, port, address);
    const auto* raw = reinterpret_cast<const unsigned char*>(&address);
    return std::vector<unsigned char>(raw, raw + sizeof(address));
}

inline std::span<const unsigned char> bytesOf(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace discoverytest
