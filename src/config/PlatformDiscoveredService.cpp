#include "config/PlatformDiscoveredService.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Service = PlatformDiscoveredService;

// clang-format off
constexpr auto kPlatformDiscoveredServiceSchema = recordSchema<Service>(
    ifPresentField("id", &Service::id),
    ifPresentField("type", &Service::type),
    ifPresentField("name", &Service::name),
    ifPresentField("address", &Service::address),
    ifPresentField("uri", &Service::uri),
    optionalField("configurationVersion", &Service::configurationVersion, 0));
// clang-format on

}  // namespace

void PlatformDiscoveredService::clear() {
    resetToConstructed(*this);
}

bool PlatformDiscoveredService::deserialize(const char* text) {
    return deserializeAs<PlatformDiscoveredService>(text);
}

std::string PlatformDiscoveredService::serialize(int indent) const {
    return serializeAs<PlatformDiscoveredService>(indent);
}

void from_json(const nlohmann::json& source, PlatformDiscoveredService& record) {
    kPlatformDiscoveredServiceSchema.read(source, record);
}
void to_json(nlohmann::json& target, const PlatformDiscoveredService& record) {
    kPlatformDiscoveredServiceSchema.write(target, record);
}

}  // namespace ConfigurationObjects
