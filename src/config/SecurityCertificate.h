// A certificate and its private key, as the signature functions take them and
// as the policy and discovery settings nest them.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// Each text is PEM, or a reference that the crypto layer resolves:
// "@certstore://<id>", "@file://<path>" or "@<path>".
//
// "key" usually holds a private key: log this record's text only through
// config/Redaction.h.
class SecurityCertificate : public ConfigurationObjectBase {
public:
    // False for a null, empty or unparsable text (record untouched).
    bool deserialize(const char* text) { return deserializeAs<SecurityCertificate>(text); }

    std::string certificate;
    std::string key;
};

// Reader: both texts emptied, then read (optional, default empty). Writer:
// both keys, always.
void from_json(const nlohmann::json& source, SecurityCertificate& record);
void to_json(nlohmann::json& target, const SecurityCertificate& record);

}  // namespace ConfigurationObjects
