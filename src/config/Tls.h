// TLS verification settings of the HTTPS fetches that discovery makes, with
// the restriction lists on the far end's certificate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// No value of these two carries a meaning in the system: they are stored and
// written as read. Enumerations so that a JSON boolean is refused.
enum StringRestrictionType : std::int32_t {};
enum StringRestrictionElementsType : std::int32_t {};

// A restriction on a certificate text (subject or issuer). Its reader empties
// "elements" and reads all three keys; an "elements" array holding anything
// but texts leaves the list empty.
class StringRestrictionList : public ConfigurationObjectBase {
public:
    StringRestrictionType type{};
    StringRestrictionElementsType elementsType{};
    std::vector<std::string> elements;
};

// The HTTP client that fetches discovery data applies "verifyPeers",
// "allowSelfSignedCertificates" and "caCertificates"; the other members travel
// with the record.
class Tls : public ConfigurationObjectBase {
public:
    // The default values, and empty lists. The two restriction lists keep their
    // "type" and "elementsType" (only their elements are emptied), so a list
    // type survives a clear and a reading that does not name the list.
    void clear();

    bool verifyPeers = true;
    bool allowSelfSignedCertificates = false;
    // CA certificates the verification trusts: PEM texts or references.
    std::vector<std::string> caCertificates;
    StringRestrictionList subjectRestrictions;
    StringRestrictionList issuerRestrictions;
    // Serial numbers of revoked certificates.
    std::vector<std::string> crlSerials;
    // Also trust the operating system's roots.
    bool useOsTrustStore = true;
};

void from_json(const nlohmann::json& source, StringRestrictionList& record);
void to_json(nlohmann::json& target, const StringRestrictionList& record);
void from_json(const nlohmann::json& source, Tls& record);
void to_json(nlohmann::json& target, const Tls& record);

}  // namespace ConfigurationObjects
