/*
 * Tells numeric IPv4 and IPv6 texts apart and turns a host and port into a native socket address.
 * Numeric texts are parsed on the spot; other names go to a resolver that is polled with sleeps in
 * between, so the caller's thread waits. Both paths leave raw address bytes and a family, from
 * which the final address is built.
 */
#include "foundation/SocketAddress.h"

#include <chrono>
#include <thread>
#include <vector>

#include "foundation/AsyncAddressResolver.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "platform/Sockets.h"

namespace Utils {

namespace {

constexpr const char* kTag = "IP";
constexpr int kResolvePolls = 250;
constexpr auto kResolvePollInterval = std::chrono::milliseconds(10);

// Resolves `host` and copies the address bytes of the first answer of
// `preferredFamily` (0: either) into `bytes`. Returns the family or 0.
int resolveHost(const std::string& host, int preferredFamily, unsigned char* bytes) {
    AsyncAddressResolver* resolver = AsyncAddressResolver::start(host, {platform::kFamilyIpv4, platform::kFamilyIpv6});
    std::vector<sockaddr_storage> results;
    std::int32_t status = resolver->poll(&results);
    // The first poll came before this loop, so an answer that is already there costs no sleep.
    // Running out of polls leaves the status at kResolving, which fails the check below.
    for (int i = 0; i < kResolvePolls && status == AsyncAddressResolver::kResolving; ++i) {
        std::this_thread::sleep_for(kResolvePollInterval);
        status = resolver->poll(&results);
    }
    // The thread keeps its own reference, so giving up early is safe.
    resolver->release();
    if (status != AsyncAddressResolver::kResolved) {
        return 0;
    }
    // Answers are tried in order. If only IPv4 answers came and IPv6 is preferred, nothing matches
    // and the result is 0.
    for (const sockaddr_storage& r : results) {
        const int family = platform::familyOf(r);
        if (family != 0 && (preferredFamily == 0 || family == preferredFamily)) {
            return platform::addressBytes(r, bytes);
        }
    }
    return 0;
}

}  // namespace

int addressFamilyOf(const std::string& text) {
    if (isIpv4Address(text)) {
        return platform::kFamilyIpv4;
    }
    if (isIpv6Address(text)) {
        return platform::kFamilyIpv6;
    }
    return -1;
}

bool isIpv4Address(const std::string& text) {
    unsigned char bytes[4];
    return platform::parseNumericAddress(platform::kFamilyIpv4, text.c_str(), bytes);
}

bool isIpv6Address(const std::string& text) {
    unsigned char bytes[16];
    return platform::parseNumericAddress(platform::kFamilyIpv6, text.c_str(), bytes);
}

int classifyAddress(const std::string& text) {
    unsigned char bytes[16];
    if (platform::parseNumericAddress(platform::kFamilyIpv4, text.c_str(), bytes)) {
        // The top four bits 1110 mark multicast: 239 (0xEF) masks to 0xE0 and gives 2, while 192
        // (0xC0) gives 1.
        return (bytes[0] & 0xF0) == 0xE0 ? 2 : 1;
    }
    if (platform::parseNumericAddress(platform::kFamilyIpv6, text.c_str(), bytes)) {
        return bytes[0] == 0xFF ? 4 : 3;
    }
    return 0;
}

const char* loopbackAddress(int family) {
    switch (family) {
        case platform::kFamilyIpv4:
            return "127.0.0.1";
        case platform::kFamilyIpv6:
            return "::1";
        default:
            return nullptr;
    }
}

int makeSocketAddress(const char* host, int port, sockaddr_storage* out, int preferredFamily) {
    const std::string text = host != nullptr ? host : "";
    if (port < 0 || port > 65535) {
        LOGE(kTag, "invalid port %d for address '%s'", port, Utils::escapedForLog(text).c_str());
        return -1;
    }
    // Sized for IPv6; an IPv4 address uses the first 4 bytes.
    unsigned char bytes[16];
    int family = addressFamilyOf(text);
    // addressFamilyOf keeps no bytes, so the text is parsed again here to fill them.
    if (family == -1 || !platform::parseNumericAddress(family, text.c_str(), bytes)) {
        // An empty host or a null `out` skips the resolver, so these calls fail without waiting.
        family = text.empty() || out == nullptr ? 0 : resolveHost(text, preferredFamily, bytes);
    }
    if (out == nullptr || family == 0) {
        LOGE(kTag, "failed to resolve address '%s'", Utils::escapedForLog(text).c_str());
        return -1;
    }
    // The range check at the top keeps this cast from cutting off port bits.
    return static_cast<int>(platform::makeAddress(family, bytes, static_cast<std::uint16_t>(port), *out));
}

}  // namespace Utils
