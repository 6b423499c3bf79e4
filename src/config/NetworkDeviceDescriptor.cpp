#include "config/NetworkDeviceDescriptor.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Descriptor = NetworkDeviceDescriptor;

// clang-format off
constexpr auto kSchema = recordSchema<Descriptor>(
    optionalField("deviceId", &Descriptor::deviceId, 0),
    ifPresentField("name", &Descriptor::name),
    ifPresentField("manufacturer", &Descriptor::manufacturer),
    ifPresentField("model", &Descriptor::model),
    ifPresentField("hardwareId", &Descriptor::hardwareId),
    ifPresentField("serialNumber", &Descriptor::serialNumber),
    ifPresentField("type", &Descriptor::type),
    ifPresentField("extra", &Descriptor::extra));
// clang-format on

}  // namespace

void NetworkDeviceDescriptor::clear() {
    resetToConstructed(*this);
}

bool NetworkDeviceDescriptor::deserialize(const char* text) {
    return deserializeAs<NetworkDeviceDescriptor>(text);
}

std::string NetworkDeviceDescriptor::toString() const {
    char buffer[2048];
    const int length = std::snprintf(
        buffer, sizeof(buffer),
        "deviceId=%d, name=%s, manufacturer=%s, model=%s, hardwareId=%s, serialNumber=%s, type=%s, extra=%s", deviceId,
        name.c_str(), manufacturer.c_str(), model.c_str(), hardwareId.c_str(), serialNumber.c_str(), type.c_str(),
        extra.c_str());
    if (length < 0) {
        return {};
    }
    return std::string(buffer, std::min(static_cast<std::size_t>(length), sizeof(buffer) - 1));
}

void from_json(const nlohmann::json& source, NetworkDeviceDescriptor& record) {
    kSchema.read(source, record);
}

}  // namespace ConfigurationObjects
