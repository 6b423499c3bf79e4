/*
 * Turns a raw socket address record into family, address bytes and text, and compares a URL host
 * with such a sender. Both paths use unmap, so an IPv4 address has a single form however it
 * arrived.
 */
#include "discovery/DatagramSender.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/Sockets.h"

namespace Discovery {
namespace {

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// An IPv4-mapped IPv6 address becomes the IPv4 address it carries, so a
// dual-stack socket's sender and a dotted host compare equal.
void unmap(int& family, std::array<unsigned char, 16>& bytes) {
    if (family == platform::kFamilyIpv6 && std::memcmp(bytes.data(), kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
        std::memmove(bytes.data(), bytes.data() + 12, 4);
        // Clears the 12 bytes behind the IPv4 address, because isSenderAddress compares all 16.
        std::fill(bytes.begin() + 4, bytes.end(), 0);
        family = platform::kFamilyIpv4;
    }
}

}  // namespace

SenderRead readDatagramSender(std::span<const unsigned char> record, DatagramSender& out) {
    // Reset first, so a failed read leaves family 0 and an empty text, which callers may use
    // without looking at the result.
    out = DatagramSender{};
    if (record.size() < sizeof(sa_family_t)) {
        return SenderRead::kMissing;
    }
    sockaddr_storage address{};
    // Copied into a zeroed, properly aligned structure; the record may be shorter than it and at
    // any alignment.
    std::memcpy(&address, record.data(), std::min(record.size(), sizeof(address)));
    const int family = platform::familyOf(address);
    if (family == 0) {
        return SenderRead::kUnusable;
    }
    if (record.size() < platform::socketAddressLength(family)) {
        return SenderRead::kMissing;
    }
    out.family = platform::addressBytes(address, out.bytes.data());
    unmap(out.family, out.bytes);
    sockaddr_storage plain{};
    char text[64] = {};
    // The text is made from the unmapped bytes, so a mapped sender reads as dotted IPv4.
    if (platform::makeAddress(out.family, out.bytes.data(), 0, plain) == 0 ||
        !platform::addressText(plain, text, sizeof(text))) {
        out = DatagramSender{};
        return SenderRead::kUnusable;
    }
    out.text = text;
    return SenderRead::kRead;
}

bool isSenderAddress(std::string_view host, const DatagramSender& sender) {
    if (sender.family == 0 || host.empty() || host.size() >= 64) {
        return false;
    }
    const std::string text(host);
    std::array<unsigned char, 16> bytes{};
    int family = platform::kFamilyIpv4;
    // IPv4 is tried first; only an address parsed as IPv6 can need unmapping.
    if (!platform::parseNumericAddress(family, text.c_str(), bytes.data())) {
        family = platform::kFamilyIpv6;
        if (!platform::parseNumericAddress(family, text.c_str(), bytes.data())) {
            return false;
        }
        unmap(family, bytes);
    }
    return family == sender.family && bytes == sender.bytes;
}

}  // namespace Discovery
