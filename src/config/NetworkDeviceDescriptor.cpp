/*
 * Reads a network device's description from JSON text and renders it as one line for logs. The
 * schema lists the keys for both from_json and the catalog entry, while toString names the members
 * a second time in its own format string. A new member therefore has to be added in both places.
 * There is no to_json, so the record goes one way only.
 */
#include "config/NetworkDeviceDescriptor.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kNetworkDeviceDescriptorSchema = recordSchema<NetworkDeviceDescriptor>(
    optionalField("deviceId", &NetworkDeviceDescriptor::deviceId, 0)
        .means("Replaced by the identifier the engine assigns on registration."),
    ifPresentField("name", &NetworkDeviceDescriptor::name),
    ifPresentField("manufacturer", &NetworkDeviceDescriptor::manufacturer),
    ifPresentField("model", &NetworkDeviceDescriptor::model),
    ifPresentField("hardwareId", &NetworkDeviceDescriptor::hardwareId)
        .means("The platform's identifier of the device."),
    ifPresentField("serialNumber", &NetworkDeviceDescriptor::serialNumber),
    ifPresentField("type", &NetworkDeviceDescriptor::type)
        .means("Free text."),
    ifPresentField("extra", &NetworkDeviceDescriptor::extra)
        .means("Free text."));
// clang-format on

}  // namespace

void NetworkDeviceDescriptor::clear() {
    resetToConstructed(*this);
}

bool NetworkDeviceDescriptor::deserialize(const char* text) {
    return deserializeAs<NetworkDeviceDescriptor>(text);
}

// Each text is passed as a C string, so one that holds a NUL byte is shown only up to that byte.
std::string NetworkDeviceDescriptor::toString() const {
    char buffer[2048];
    const int length = std::snprintf(
        buffer, sizeof(buffer),
        "deviceId=%d, name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, type=%s, extra=%s", deviceId,
        name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(), serialNumber.c_str(), type.c_str(),
        extra.c_str());
    // A negative result means snprintf failed; cast to size_t it would become a huge length, and
    // the line below would copy buffer bytes that may never have been written.
    if (length < 0) {
        return {};
    }
    // snprintf returns the length the whole text would have had, not what it stored: for 3000
    // bytes the buffer holds 2047 and a NUL, and min picks 2047. The cut counts bytes, so it can
    // fall inside a UTF-8 character.
    return std::string(buffer, std::min(static_cast<std::size_t>(length), sizeof(buffer) - 1));
}

void from_json(const nlohmann::json& source, NetworkDeviceDescriptor& record) {
    kNetworkDeviceDescriptorSchema.read(source, record);
}

void describeNetworkDeviceDescriptorRecords(RecordCatalog& catalog) {
    kNetworkDeviceDescriptorSchema.describeTo(
        catalog, "NetworkDeviceDescriptor",
        "The text of ondrixNetworkDeviceRegister: a host transport, named for the groups' "
        "\"appTransport\"/\"id\".");
}

}  // namespace ConfigurationObjects
