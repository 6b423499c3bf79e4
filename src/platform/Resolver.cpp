/*
 * Turns getaddrinfo's linked list into engine-family records, using the family and length helpers
 * of Sockets.
 */
#include "platform/Resolver.h"

#include <netdb.h>

#include <cstring>

#include "platform/Sockets.h"

namespace platform {

bool lookupHost(const char* host, std::vector<ResolvedAddress>& out) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (host == nullptr || ::getaddrinfo(host, nullptr, &hints, &list) != 0) {
        return false;
    }
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        const int family = a->ai_addr != nullptr ? fromNativeFamily(a->ai_addr->sa_family) : 0;
        const std::size_t length = socketAddressLength(family);
        // The length check keeps the copy below inside the resolver's buffer. Other families are
        // skipped, so a successful lookup may still append nothing.
        if (family == 0 || a->ai_addrlen < length) {
            continue;
        }
        ResolvedAddress r;
        r.family = family;
        // Clears the tail that the 16 or 28 copied bytes leave.
        std::memset(&r.address, 0, sizeof(r.address));
        std::memcpy(&r.address, a->ai_addr, length);
        out.push_back(r);
    }
    ::freeaddrinfo(list);
    return true;
}

}  // namespace platform
