// The sender of a received discovery datagram, read from the address record
// a datagram transport keeps beside the buffer (ReferencedBuffer::peerAddress:
// a native socket address). Free, reentrant functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Discovery {

struct DatagramSender {
    // 2 IPv4 (an IPv4-mapped IPv6 sender included), 23 IPv6.
    int family = 0;
    // 4 (IPv4) or 16 (IPv6) address bytes.
    std::array<unsigned char, 16> bytes{};
    // Numeric text: dotted IPv4, or IPv6 without a scope.
    std::string text;
};

enum class SenderRead {
    kRead,
    // No record, or one too short for its family's socket address.
    kMissing,
    // A family other than IPv4 and IPv6.
    kUnusable,
};

SenderRead readDatagramSender(std::span<const unsigned char> record, DatagramSender& out);

// True when `host` (a URL's host, IPv6 without brackets) is a numeric address
// equal to the sender's. Host names never are.
bool isSenderAddress(std::string_view host, const DatagramSender& sender);

}  // namespace Discovery
