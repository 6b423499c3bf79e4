/*
 * Turns the platform's list of interface addresses into records and searches them. Both searches
 * build a new list on each call and take the first match, so the platform's order decides between
 * several candidates. A failed listing looks the same as a host without interfaces: the list is
 * empty and the searches return false.
 */
#include "foundation/NetworkInterface.h"

#include <cstdio>

#include "platform/NetworkInterfaces.h"

namespace {

std::string hardwareAddressText(const std::vector<std::uint8_t>& bytes) {
    // A link without a hardware address (loopback, tunnels) reports none or
    // all zeros; both read as "no address".
    bool allZero = true;
    // An empty vector skips this loop and leaves allZero true, so it also gives the empty text.
    for (std::uint8_t b : bytes) {
        allZero = allZero && b == 0;
    }
    std::string text;
    if (allZero) {
        return text;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Room for two digits, a colon and the terminator. The last byte gets no colon: 0x0A, 0x1B
        // becomes "0A:1B".
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%02X%s", bytes[i], i + 1 < bytes.size() ? ":" : "");
        text += hex;
    }
    return text;
}

}  // namespace

std::string NetworkInterfaceRecord::addressesText() const {
    std::string text;
    for (const std::string& a : addresses) {
        if (!text.empty()) {
            text += ", ";
        }
        text += a;
    }
    return text;
}

namespace Utils {

std::vector<NetworkInterfaceRecord> getNetworkInterfaces() {
    std::vector<platform::InterfaceAddress> found;
    std::vector<NetworkInterfaceRecord> records;
    if (!platform::listInterfaceAddresses(found)) {
        return records;
    }
    records.reserve(found.size());
    for (platform::InterfaceAddress& a : found) {
        NetworkInterfaceRecord r;
        r.name = a.name;
        r.friendlyName = a.name;
        // The name is copied because it fills up to three fields, while the alias has one use and
        // can be moved.
        r.description = a.alias.empty() ? a.name : std::move(a.alias);
        r.family = a.family;
        r.address = std::move(a.address);
        // Both flags are needed: an interface that is up but not running counts as unavailable.
        r.available = a.up && a.running;
        r.isLoopback = a.loopback;
        r.supportsMulticast = a.multicast;
        r.hardwareAddress = hardwareAddressText(a.hardwareAddress);
        records.push_back(std::move(r));
    }
    return records;
}

bool findNetworkInterface(NetworkInterfaceRecord& out, std::int32_t family, bool requireMulticast) {
    for (NetworkInterfaceRecord& r : getNetworkInterfaces()) {
        if (r.family == family && r.available && !r.isLoopback && (!requireMulticast || r.supportsMulticast)) {
            // Moving is fine because the list belongs to this call alone. Without a match, `out`
            // keeps its old value.
            out = std::move(r);
            return true;
        }
    }
    return false;
}

bool getInterfaceAddress(const std::string& name, std::int32_t family, std::string& address) {
    for (const NetworkInterfaceRecord& r : getNetworkInterfaces()) {
        // A matching record with an empty address is passed over, so a later one of the same name
        // can still answer.
        if (r.family == family && (r.name == name || r.friendlyName == name) && !r.address.empty()) {
            address = r.address;
            return true;
        }
    }
    return false;
}

}  // namespace Utils
