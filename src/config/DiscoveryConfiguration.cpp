/*
 * Reads, writes, resets and describes the discovery section of the policy, with one constant
 * schema for each mechanism and one for the section that holds them. Reading the section runs the
 * reader of each mechanism found in it, and the SSDP and SAP readers then fill gaps in their
 * address. Resetting goes the same way, from the section down to the mechanisms, because the
 * Koravel TLS settings must not simply be replaced by new ones. The defaults given in the schemas
 * repeat the member initialisers in the header, and the two have to be kept equal for an empty
 * object to read like a constructed record.
 */
#include "config/DiscoveryConfiguration.h"

#include <string_view>

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Koravel = DiscoveryKoravel;
using Ssdp = DiscoverySsdp;
using Sap = DiscoverySap;
using Cistech = DiscoveryCistech;
using Trellisware = DiscoveryTrellisware;
using Discovery = DiscoveryConfiguration;

// Fields in the readers' order. For SSDP and SAP the address completion
// follows the whole read; no member read after "address" depends on it.
// clang-format off
constexpr auto kAdvertisingSchema = recordSchema<Advertising>(
    optionalField("enabled", &Advertising::enabled, false),
    optionalField("intervalMs", &Advertising::intervalMs, 20000)
        .means("Between announcements, ms: each next one comes after a random time between half of it and "
               "all of it; 0 or less: none. Announcements go out on the engine's discovery pass, every 10 s, "
               "so one comes at most every 10 s: an interval below 10000 gives one every 10 s."),
    optionalField("alwaysAdvertise", &Advertising::alwaysAdvertise, false)
        .means("SAP only. False: hearing another node announce one of our groups postpones our next "
               "announcement of it."));

constexpr auto kKoravelSchema = recordSchema<Koravel>(
    optionalField("enabled", &Koravel::enabled, false),
    ifPresentField("tls", &Koravel::tls)
        .means("TLS settings of those fetches."),
    ifPresentField("security", &Koravel::security)
        .means("Client certificate and key of HTTPS fetches of announced locations."),
    optionalField("interfaceName", &Koravel::interfaceName));

constexpr auto kSsdpSchema = recordSchema<Ssdp>(
    optionalField("enabled", &Ssdp::enabled, false),
    ifPresentField("interfaceName", &Ssdp::interfaceName),
    ifPresentField("address", &Ssdp::address),
    ifPresentField("searchTerms", &Ssdp::searchTerms)
        .means("Carried, not used."),
    optionalField("ageTimeoutMs", &Ssdp::ageTimeoutMs, 30000)
        .means("Carried, not used: an entry expires after the age its announcement gives."),
    ifPresentField("advertising", &Ssdp::advertising));

constexpr auto kSapSchema = recordSchema<Sap>(
    optionalField("enabled", &Sap::enabled, false),
    ifPresentField("interfaceName", &Sap::interfaceName),
    ifPresentField("address", &Sap::address),
    optionalField("ageTimeoutMs", &Sap::ageTimeoutMs, 30000)
        .means("A group not announced again within this many ms is forgotten."),
    ifPresentField("advertising", &Sap::advertising));

constexpr auto kCistechSchema = recordSchema<Cistech>(
    optionalField("enabled", &Cistech::enabled, false),
    ifPresentField("interfaceName", &Cistech::interfaceName),
    ifPresentField("address", &Cistech::address),
    optionalField("ageTimeoutMs", &Cistech::ageTimeoutMs, 30000)
        .means("An asset not heard within this many ms is forgotten."));

constexpr auto kTrelliswareSchema = recordSchema<Trellisware>(
    optionalField("enabled", &Trellisware::enabled, false),
    ifPresentField("security", &Trellisware::security)
        .means("Client certificate and key of the HTTPS configuration fetches."));

// A mechanism missing from the text does not get its own reader run, so its address is not
// completed either. "ssdp": {} goes through the SSDP reader and its completion; leaving "ssdp" out
// does not.
constexpr auto kDiscoverySchema = recordSchema<Discovery>(
    ifPresentField("koravel", &Discovery::koravel),
    ifPresentField("ssdp", &Discovery::ssdp),
    ifPresentField("sap", &Discovery::sap),
    ifPresentField("cistech", &Discovery::cistech),
    ifPresentField("trellisware", &Discovery::trellisware));
// clang-format on

constexpr std::string_view kSsdpAddress = "255.255.255.255";
// The registered UDP port of SSDP.
constexpr std::int32_t kSsdpPort = 1900;
// The multicast group and, below, the port that SAP uses for IPv4 announcements of global scope.
constexpr std::string_view kSapAddress = "224.2.127.254";
constexpr std::int32_t kSapPort = 9875;

// The address text and the port are completed independently.
void completeAddress(NetworkAddress& address, std::string_view defaultAddress, std::int32_t defaultPort) {
    if (address.address.empty()) {
        address.address = defaultAddress;
    }
    // Negative ports count as unset as well: -1 becomes 1900 for SSDP and 9875 for SAP, while the
    // address text that was read stays.
    if (address.port <= 0) {
        address.port = defaultPort;
    }
}

}  // namespace

// Resets member by member because assigning a new record would replace "tls" whole and lose the
// list types that Tls::clear keeps. A member added to the class needs its own line here, or its
// old value survives a clear.
void DiscoveryKoravel::clear() {
    enabled = false;
    interfaceName.clear();
    resetToConstructed(security);
    tls.clear();
}

void DiscoverySsdp::clear() {
    // Only this record's own `attached` value and flag survive. Those of the nested `advertising`
    // record are overwritten along with its settings.
    resetToConstructed(*this);
}

// Each mechanism is reset on its own so that it keeps its `attached` value and flag, and so that
// Koravel goes through its own clear(). One resetToConstructed(*this) would lose both.
void DiscoveryConfiguration::clear() {
    koravel.clear();
    ssdp.clear();
    resetToConstructed(sap);
    resetToConstructed(cistech);
    resetToConstructed(trellisware);
}

// Serves SSDP and SAP alike, so "alwaysAdvertise" is accepted under either, although it matters
// for SAP alone.
void from_json(const nlohmann::json& source, Advertising& record) {
    kAdvertisingSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Advertising& record) {
    kAdvertisingSchema.write(target, record);
}

void from_json(const nlohmann::json& source, DiscoveryKoravel& record) {
    kKoravelSchema.read(source, record);
}
void to_json(nlohmann::json& target, const DiscoveryKoravel& record) {
    kKoravelSchema.write(target, record);
}

void from_json(const nlohmann::json& source, DiscoverySsdp& record) {
    kSsdpSchema.read(source, record);
    // Has to follow the schema read: completion looks at the values just read, and a later read
    // could overwrite what it filled in.
    completeAddress(record.address, kSsdpAddress, kSsdpPort);
}
void to_json(nlohmann::json& target, const DiscoverySsdp& record) {
    kSsdpSchema.write(target, record);
}

void from_json(const nlohmann::json& source, DiscoverySap& record) {
    kSapSchema.read(source, record);
    // Same order as for SSDP: read first, then complete.
    completeAddress(record.address, kSapAddress, kSapPort);
}
// Nothing is completed on the way out. A record that was read is written with its filled-in
// address, a constructed one with the address as it stands.
void to_json(nlohmann::json& target, const DiscoverySap& record) {
    kSapSchema.write(target, record);
}

void from_json(const nlohmann::json& source, DiscoveryCistech& record) {
    kCistechSchema.read(source, record);
}
void to_json(nlohmann::json& target, const DiscoveryCistech& record) {
    kCistechSchema.write(target, record);
}

void from_json(const nlohmann::json& source, DiscoveryTrellisware& record) {
    kTrelliswareSchema.read(source, record);
}
void to_json(nlohmann::json& target, const DiscoveryTrellisware& record) {
    kTrelliswareSchema.write(target, record);
}

void from_json(const nlohmann::json& source, DiscoveryConfiguration& record) {
    kDiscoverySchema.read(source, record);
}
void to_json(nlohmann::json& target, const DiscoveryConfiguration& record) {
    kDiscoverySchema.write(target, record);
}

// The section is described before the mechanisms, and Advertising, which SSDP and SAP hold, comes
// last.
void describeDiscoveryConfigurationRecords(RecordCatalog& catalog) {
    kDiscoverySchema.describeTo(catalog, "DiscoveryConfiguration",
                                "Discovery of groups and services (policy key \"discovery\").");
    kTrelliswareSchema.describeTo(catalog, "DiscoveryTrellisware", "Trellisware discovery.");
    kCistechSchema.describeTo(catalog, "DiscoveryCistech", "Cistech discovery.");
    // The default address and port are spelled out in this text, as they are in the SSDP one
    // below, and not built from the constants above. Change both together.
    kSapSchema.describeTo(catalog, "DiscoverySap",
                          "SAP discovery; an empty address reads as 224.2.127.254, a port of 0 or less as 9875.");
    kSsdpSchema.describeTo(catalog, "DiscoverySsdp",
                           "SSDP discovery; an empty address reads as 255.255.255.255, a port of 0 or less as 1900.");
    kKoravelSchema.describeTo(catalog, "DiscoveryKoravel", "Koravel discovery.");
    kAdvertisingSchema.describeTo(catalog, "Advertising", "Announcements of this node's groups on SSDP or SAP.");
}

}  // namespace ConfigurationObjects
