// The engine policy's "discovery" section: one record per discovery mechanism
// (the Koravel service, SSDP, SAP/SDP, Cistech gateways, Trellisware radios),
// every one off by default. None of these records is exchanged as a text of
// its own, and no member is limited to a range when it is read or written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkAddress.h"
#include "config/SecurityCertificate.h"
#include "config/Tls.h"

namespace ConfigurationObjects {

// Announcements of this node's groups on SSDP or SAP.
class Advertising : public ConfigurationObjectBase {
public:
    bool enabled = false;
    // Between announcements, randomised per announcement, ms; 0 or less: none.
    std::int32_t intervalMs = 20000;
    // SAP only. False: hearing another node announce one of our groups
    // postpones our next announcement of it.
    bool alwaysAdvertise = false;
};

class DiscoveryKoravel : public ConfigurationObjectBase {
public:
    // Constructed values, except that "tls" is reset by Tls::clear (its
    // restriction list types stay). The reader starts with it.
    void clear();

    bool enabled = false;
    std::string interfaceName;
    // Client certificate and key of HTTPS fetches of announced locations.
    SecurityCertificate security;
    // TLS settings of those fetches.
    Tls tls;
};

// The reader completes "address" (an empty text becomes "255.255.255.255", a
// port of 0 or less becomes 1900), so every SSDP record that was read holds a
// usable address; a constructed or cleared one does not.
class DiscoverySsdp : public ConfigurationObjectBase {
public:
    // Every member back to its constructed value (address not completed).
    void clear();

    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    // Carried, not used.
    std::vector<std::string> searchTerms;
    // Carried, not used: an entry expires after the age its announcement gives.
    std::int32_t ageTimeoutMs = 30000;
    Advertising advertising;
};

// The reader completes "address" (an empty text becomes "224.2.127.254", a port
// of 0 or less becomes 9875); a constructed record is not completed.
class DiscoverySap : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    // A group not announced again within this many ms is forgotten.
    std::int32_t ageTimeoutMs = 30000;
    Advertising advertising;
};

// The address is taken as read (no completion).
class DiscoveryCistech : public ConfigurationObjectBase {
public:
    bool enabled = false;
    std::string interfaceName;
    NetworkAddress address;
    // An asset not heard within this many ms is forgotten.
    std::int32_t ageTimeoutMs = 30000;
};

class DiscoveryTrellisware : public ConfigurationObjectBase {
public:
    bool enabled = false;
    // Client certificate and key of the HTTPS configuration fetches.
    SecurityCertificate security;
};

// Before discovery starts the engine fills empty interface names and Koravel
// credentials from the rest of the policy; discovery copies the whole record.
class DiscoveryConfiguration : public ConfigurationObjectBase {
public:
    // Every mechanism back to its defaults, by the mechanisms' own resets.
    void clear();

    DiscoveryKoravel koravel;
    DiscoverySsdp ssdp;
    DiscoverySap sap;
    DiscoveryCistech cistech;
    DiscoveryTrellisware trellisware;
};

void from_json(const nlohmann::json& source, Advertising& record);
void to_json(nlohmann::json& target, const Advertising& record);
void from_json(const nlohmann::json& source, DiscoveryKoravel& record);
void to_json(nlohmann::json& target, const DiscoveryKoravel& record);
void from_json(const nlohmann::json& source, DiscoverySsdp& record);
void to_json(nlohmann::json& target, const DiscoverySsdp& record);
void from_json(const nlohmann::json& source, DiscoverySap& record);
void to_json(nlohmann::json& target, const DiscoverySap& record);
void from_json(const nlohmann::json& source, DiscoveryCistech& record);
void to_json(nlohmann::json& target, const DiscoveryCistech& record);
void from_json(const nlohmann::json& source, DiscoveryTrellisware& record);
void to_json(nlohmann::json& target, const DiscoveryTrellisware& record);
void from_json(const nlohmann::json& source, DiscoveryConfiguration& record);
void to_json(nlohmann::json& target, const DiscoveryConfiguration& record);

}  // namespace ConfigurationObjects
