/*
 * Carries a discovered service in both directions between JSON text and the record. deserialize
 * and serialize are thin calls into shared helpers that come back to from_json and to_json here,
 * and those two use one schema. Since no field is marked as not read, a written record can be read
 * back.
 */
#include "config/PlatformDiscoveredService.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Service = PlatformDiscoveredService;

// clang-format off
constexpr auto kPlatformDiscoveredServiceSchema = recordSchema<Service>(
    ifPresentField("id", &Service::id)
        .means("For an SSDP-found device, the identifier the device announces."),
    ifPresentField("type", &Service::type)
        .means("DNS-SD service type: \"_vklkoravelcore._tcp\" (Koravel) or \"_cheetahs._tcp\" "
               "(Trellisware); discovery handles no other."),
    ifPresentField("name", &Service::name)
        .means("\"SSDP Device\" for a device found by SSDP."),
    ifPresentField("address", &Service::address)
        .means("Host and port of the service."),
    ifPresentField("uri", &Service::uri)
        .means("A Koravel service's configuration URL (an SSDP device's LOCATION)."),
    optionalField("configurationVersion", &Service::configurationVersion, 0)
        .means("An SSDP device seen again with a higher version counts as a new service."));
// clang-format on

}  // namespace

void PlatformDiscoveredService::clear() {
    resetToConstructed(*this);
}

// The record is cleared before reading, so a key missing from the new text does not keep the value
// of an earlier one, and a failed call does not preserve the old contents.
bool PlatformDiscoveredService::deserialize(const char* text) {
    return deserializeAs<PlatformDiscoveredService>(text);
}

std::string PlatformDiscoveredService::serialize(int indent) const {
    return serializeAs<PlatformDiscoveredService>(indent);
}

// The "address" key is a nested object read by NetworkAddress's from_json, which checks no port
// range; a caller that opens a socket must check it.
void from_json(const nlohmann::json& source, PlatformDiscoveredService& record) {
    kPlatformDiscoveredServiceSchema.read(source, record);
}
void to_json(nlohmann::json& target, const PlatformDiscoveredService& record) {
    kPlatformDiscoveredServiceSchema.write(target, record);
}

// Only the service itself is described here; the nested address has its own entry, made by
// describeNetworkAddressRecords.
void describePlatformDiscoveredServiceRecords(RecordCatalog& catalog) {
    kPlatformDiscoveredServiceSchema.describeTo(
        catalog, "PlatformDiscoveredService",
        "A service on the network that offers group definitions, as the host reports it "
        "(ondrixPlatformServiceDiscovered).");
}

}  // namespace ConfigurationObjects
