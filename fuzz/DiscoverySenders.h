// Sender address records for the discovery fuzz targets, chosen by one input
// byte: the forms a datagram transport keeps beside a buffer, and the broken
// ones a reader must refuse.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/Sockets.h"

namespace fuzz {

// 0: 10.0.0.7; 1: ::ffff:10.0.0.7; 2: fd00::7; 3: no record; 4: an IPv4
// record cut to 8 bytes; 5: a record of another family; above: the selector
// modulo 6.
inline std::vector<unsigned char> discoverySender(std::uint8_t selector) {
    sockaddr_storage address{};
    unsigned char bytes[16] = {};
    std::size_t length = sizeof(address);
    switch (selector % 6) {
        case 0:
            platform::parseNumericAddress(platform::kFamilyIpv4, "10.0.0.7", bytes);
            platform::makeAddress(platform::kFamilyIpv4, bytes, 1900, address);
            break;
        case 1:
            platform::parseNumericAddress(platform::kFamilyIpv6, "::ffff:10.0.0.7", bytes);
            platform::makeAddress(platform::kFamilyIpv6, bytes, 1900, address);
            break;
        case 2:
            platform::parseNumericAddress(platform::kFamilyIpv6, "fd00::7", bytes);
            platform::makeAddress(platform::kFamilyIpv6, bytes, 1900, address);
            break;
        case 3:
            return {};
        case 4:
            platform::parseNumericAddress(platform::kFamilyIpv4, "10.0.0.7", bytes);
            platform::makeAddress(platform::kFamilyIpv4, bytes, 1900, address);
            length = 8;
            break;
        default:
            address.ss_family = AF_UNIX;
            break;
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(&address);
    return std::vector<unsigned char>(raw, raw + length);
}

}  // namespace fuzz
