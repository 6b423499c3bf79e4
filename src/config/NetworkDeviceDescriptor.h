// A network device the host registers. Read only, never written.
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class NetworkDeviceDescriptor : public ConfigurationObjectBase {
public:
    // deviceId 0, texts empty.
    void clear();
    // Reads `text` after clear(). False for a null, empty or unparsable text.
    bool deserialize(const char* text);

    // "deviceId=%d, name=%s, ..., extra=%s", cut after 2047 bytes. For log
    // lines.
    std::string toString() const override;

    // Replaced by the identifier the engine assigns on registration.
    std::int32_t deviceId = 0;
    std::string name;
    std::string manufacturer;
    std::string model;
    // The platform's identifier of the device.
    std::string hardwareId;
    std::string serialNumber;
    // Free text.
    std::string type;
    // Free text.
    std::string extra;
};

void from_json(const nlohmann::json& source, NetworkDeviceDescriptor& record);

}  // namespace ConfigurationObjects
