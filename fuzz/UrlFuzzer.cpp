// Address texts from policies, relay redirects and discovery answers: URLs,
// transport names and numeric addresses.
//
// Input: the text.
#include <string>

#include "FuzzSupport.h"
#include "foundation/SocketAddress.h"
#include "foundation/Url.h"

namespace {

void checkUrl(const std::string& text) {
    // The outputs start filled so that leftovers show: for an empty text, a scheme still "x" would
    // fail the check below.
    std::string scheme = "x";
    std::string host = "x";
    std::string path = "x";
    std::uint32_t port = 1;
    Utils::parseUrl(text, scheme, host, port, path);
    FUZZ_CHECK(port <= 65535, "port range");
    FUZZ_CHECK(scheme.empty() || text.starts_with(scheme + "://"), "the scheme opens the text");
    FUZZ_CHECK(path.empty() || (path.front() == '/' && text.ends_with(path)), "the path ends the text");
    // An empty host is found at position 0, so a text without one passes.
    FUZZ_CHECK(text.find(host) != std::string::npos, "the host is part of the text");
    // Catches pieces that overlap: in "/a", host "a" and path "/a" pass one by one, but 1 + 2 is
    // more than 2.
    FUZZ_CHECK(scheme.size() + host.size() + path.size() <= text.size(), "pieces fit the text");
}

void checkTransport(const std::string& text) {
    const std::int32_t transport = Utils::transportFromName(text);
    // The order is the numbering of the transports: 0, 1, 2.
    const char* const kNames[] = {"tcp", "wss", "quic"};
    FUZZ_CHECK(transport >= -1 && transport <= 2, "transport range");
    // Indexing is covered by the range check above, and -1 never reaches it.
    FUZZ_CHECK(transport == -1 || text == kNames[transport], "exact names only");
}

void checkAddress(const std::string& text) {
    const int family = Utils::addressFamilyOf(text);
    // Fixed numbers, 2 for IPv4 and 23 for IPv6. AF_INET6 cannot replace 23, since its value
    // differs between systems.
    FUZZ_CHECK(family == 2 || family == 23 || family == -1, "family numbers");
    FUZZ_CHECK(Utils::isIpv4Address(text) == (family == 2), "IPv4 test agrees");
    FUZZ_CHECK(Utils::isIpv6Address(text) == (family == 23), "IPv6 test agrees");
    const int kind = Utils::classifyAddress(text);
    switch (family) {
        case 2:
            FUZZ_CHECK(kind == 1 || kind == 2, "IPv4 unicast or multicast");
            break;
        case 23:
            FUZZ_CHECK(kind == 3 || kind == 4, "IPv6 unicast or multicast");
            break;
        default:
            FUZZ_CHECK(kind == 0, "not an address");
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkUrl(text);
    checkTransport(text);
    checkAddress(text);
    return 0;
}
