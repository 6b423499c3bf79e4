// A service on the network that offers group configurations: reported by the
// host, or made by discovery for a Koravel device it finds by SSDP.
//
// Texts that discovery takes from packets (SSDP headers) must have invalid
// UTF-8 replaced (Utils::replaceInvalidUtf8) before they are stored here;
// otherwise serialize gives "{}".
#pragma once

#include <cstdint>
#include <string>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkAddress.h"

namespace ConfigurationObjects {

class PlatformDiscoveredService : public ConfigurationObjectBase {
public:
    // Texts and address empty, port and configurationVersion 0.
    void clear();
    // Reads `text` after clear(). False for a null, empty or unparsable text.
    bool deserialize(const char* text);
    // Compact text (indent -1) or multi-line; "{}" when writing fails.
    std::string serialize(int indent) const;

    // For an SSDP-found device, the identifier the device announces.
    std::string id;
    // DNS-SD service type: "_vklkoravelcore._tcp" (Koravel) or "_cheetahs._tcp"
    // (Trellisware); discovery handles no other.
    std::string type;
    // "SSDP Device" for a device found by SSDP.
    std::string name;
    // Host and port of the service.
    NetworkAddress address;
    // A Koravel service's configuration URL (an SSDP device's LOCATION).
    std::string uri;
    // An SSDP device seen again with a higher version counts as a new service.
    std::uint32_t configurationVersion = 0;
};

void from_json(const nlohmann::json& source, PlatformDiscoveredService& record);
void to_json(nlohmann::json& target, const PlatformDiscoveredService& record);

}  // namespace ConfigurationObjects
