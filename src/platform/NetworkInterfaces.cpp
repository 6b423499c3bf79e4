/*
 * Joins two kernel sources into one flat list of address records. listInterfaceAddresses walks the
 * getifaddrs list once to collect the links with their hardware addresses, then once more per link
 * to emit its addresses, so the records come out grouped. Aliases come from a separate netlink
 * dump and are matched by interface name; when that dump fails the records simply have no alias.
 * The getifaddrs list must stay allocated until the second walk ends, because both walks read it.
 */
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/Sockets.h"

namespace platform {

namespace {

// An IPv4 address with a label ("eth0:1") is listed under the label; the link
// it belongs to is the part before the colon.
std::string linkName(const char* name) {
    const char* colon = std::strchr(name, ':');
    return colon != nullptr ? std::string(name, colon) : std::string(name);
}

// NLMSG_OK, comparing in one signedness: the macro compares the unsigned
// message length with the signed count of bytes left.
bool messageFits(const nlmsghdr* header, int left) {
    // The size test comes first: it keeps nlmsg_len from being read past the received bytes, and
    // it rejects a negative count before the cast to unsigned. NLMSG_NEXT subtracts the aligned
    // length, so a last message of 45 bytes takes off 48 and leaves -3.
    return left >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= static_cast<unsigned>(left);
}

// Interface name -> alias, from a netlink link dump of the calling thread's
// network namespace (sysfs would show the namespace it was mounted in).
// Empty when the dump fails; aliases are a nicety, not a requirement.
std::map<std::string, std::string> readAliases() {
    std::map<std::string, std::string> aliases;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        return aliases;
    }
    // Header and body are 16 bytes each with no padding between them, so the struct is the message
    // exactly as sent.
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        ::close(fd);
        return aliases;
    }
    alignas(nlmsghdr) char buffer[32768];
    // A dump arrives as several datagrams, each holding several messages, so receiving goes on
    // until the end marker or an error message. A failed receive also ends the loop and keeps the
    // aliases gathered so far.
    for (bool done = false; !done;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); messageFits(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_type != RTM_NEWLINK) {
                continue;
            }
            auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
            int attributesLeft = static_cast<int>(IFLA_PAYLOAD(h));
            std::string name;
            std::string alias;
            for (auto* a = IFLA_RTA(info); RTA_OK(a, attributesLeft); a = RTA_NEXT(a, attributesLeft)) {
                const char* data = static_cast<const char*>(RTA_DATA(a));
                const std::size_t size = RTA_PAYLOAD(a);
                if (a->rta_type == IFLA_IFNAME) {
                    // The payload size bounds the search for the NUL, so text without a terminator
                    // is not read past its attribute.
                    name.assign(data, strnlen(data, size));
                } else if (a->rta_type == IFLA_IFALIAS) {
                    alias.assign(data, strnlen(data, size));
                }
            }
            if (!name.empty() && !alias.empty()) {
                aliases[name] = alias;
            }
        }
    }
    ::close(fd);
    return aliases;
}

struct Link {
    std::string name;
    std::vector<std::uint8_t> hardwareAddress;
};

// The reference points into the vector and a later call may reallocate it, so use it before adding
// another link. The linear search keeps the links in first-seen order, which becomes the output
// order.
Link& findOrAddLink(std::vector<Link>& links, const std::string& name) {
    auto it = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.name == name; });
    if (it != links.end()) {
        return *it;
    }
    links.push_back(Link{name, {}});
    return links.back();
}

}  // namespace

bool listInterfaceAddresses(std::vector<InterfaceAddress>& out) {
    out.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return false;
    }

    // Links in the kernel's order (the AF_PACKET entries come first).
    std::vector<Link> links;
    // An entry without an address still registers its link here, which fixes the link's place in
    // the order.
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        Link& link = findOrAddLink(links, linkName(a->ifa_name));
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            // sll_halen may exceed the 8 bytes of sll_addr: a 20-byte InfiniBand address is cut to
            // its first 8.
            const std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof(ll->sll_addr));
            link.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + n);
        }
    }

    const std::map<std::string, std::string> aliases = readAliases();
    for (const Link& link : links) {
        const auto alias = aliases.find(link.name);
        // Walking the whole list again for each link does the grouping: eth0 IPv4, wlan0 IPv4,
        // eth0 IPv6 comes out as eth0 IPv4, eth0 IPv6, wlan0 IPv4.
        for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr || linkName(a->ifa_name) != link.name) {
                continue;
            }
            const int family = fromNativeFamily(a->ifa_addr->sa_family);
            if (family == 0) {
                continue;
            }
            // Only the family's own length is copied, since the list entry may be smaller than
            // sockaddr_storage and a full-size copy would read beyond it.
            sockaddr_storage storage{};
            std::memcpy(&storage, a->ifa_addr, socketAddressLength(family));
            char text[INET6_ADDRSTRLEN];
            if (!addressText(storage, text, sizeof(text))) {
                continue;
            }
            InterfaceAddress record;
            record.name = link.name;
            record.alias = alias != aliases.end() ? alias->second : std::string();
            record.family = family;
            record.address = text;
            record.up = (a->ifa_flags & IFF_UP) != 0;
            record.running = (a->ifa_flags & IFF_RUNNING) != 0;
            record.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
            record.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
            record.hardwareAddress = link.hardwareAddress;
            out.push_back(std::move(record));
        }
    }
    ::freeifaddrs(list);
    return true;
}

unsigned interfaceIndex(const char* name) noexcept {
    return name != nullptr ? ::if_nametoindex(name) : 0;
}

}  // namespace platform
