/*
 * Writes the machine's network interface addresses as JSON for the host. Two schemas work
 * together: the outer one has the single key "list", and each element of that vector is written by
 * the inner one through its own to_json. Both mark their fields as not read, and neither record
 * has a from_json.
 */
#include "config/NetworkInterfaceDevice.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Device = NetworkInterfaceDevice;
using DeviceList = ListOfNetworkInterfaceDevice;

// clang-format off
constexpr auto kDeviceSchema = recordSchema<Device>(
    notReadField("name", &Device::name)
        .means("The adapter's name as the platform gives it."),
    notReadField("friendlyName", &Device::friendlyName),
    notReadField("description", &Device::description),
    notReadField("family", &Device::family)
        .means("Family of `address`: 2 IPv4, 23 IPv6 (never the platform's AF_ values); -1 when not "
               "filled."),
    notReadField("address", &Device::address)
        .means("Numeric text of the address."),
    notReadField("available", &Device::available)
        .means("The adapter is up."),
    notReadField("isLoopback", &Device::isLoopback),
    notReadField("supportsMulticast", &Device::supportsMulticast),
    notReadField("hardwareAddress", &Device::hardwareAddress)
        .means("Upper-case hexadecimal byte pairs joined by ':'; empty when the adapter has none."));

// The element type needs its to_json declared where this vector is converted; the header provides
// that.
constexpr auto kListOfNetworkInterfaceDeviceSchema = recordSchema<DeviceList>(
    notReadField("list", &DeviceList::list));
// clang-format on

}  // namespace

void NetworkInterfaceDevice::clear() {
    resetToConstructed(*this);
}

void NetworkInterfaceDevice::initForDocumenting() {
    clear();
    name = "en0";
    friendlyName = "Wi-Fi";
    description = "A wi-fi adapter";
    // This is the record's own numbering, which matches Linux for IPv4 but not for IPv6: AF_INET6
    // is 10 there, and the record still wants 23.
    family = 2;
    address = "127.0.0.1";
    available = true;
    isLoopback = true;
    supportsMulticast = false;
    hardwareAddress = "DE:AD:BE:EF:01:02:03";
}

// The text is built from the to_json for the list below, so a change to either schema shows up
// here without further edits.
std::string ListOfNetworkInterfaceDevice::serialize(int indent) const {
    return serializeAs<ListOfNetworkInterfaceDevice>(indent);
}

void to_json(nlohmann::json& target, const NetworkInterfaceDevice& record) {
    kDeviceSchema.write(target, record);
}

void to_json(nlohmann::json& target, const ListOfNetworkInterfaceDevice& record) {
    kListOfNetworkInterfaceDeviceSchema.write(target, record);
}

// The list comes first and its element second, each under its own name, because describing the
// outer schema is a separate call from describing the inner one.
void describeNetworkInterfaceDeviceRecords(RecordCatalog& catalog) {
    kListOfNetworkInterfaceDeviceSchema.describeTo(
        catalog, "ListOfNetworkInterfaceDevice",
        "Every unicast address of every network interface, in the order the system lists them.");
    kDeviceSchema.describeTo(catalog, "NetworkInterfaceDevice", "One unicast address of one network interface.");
}

}  // namespace ConfigurationObjects
