// A signature with the certificate that verifies it: the result of signing
// data and the argument of verifying it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class SecureSignature : public ConfigurationObjectBase {
public:
    // False for a null, empty or unparsable text (record untouched).
    bool deserialize(const char* text) { return deserializeAs<SecureSignature>(text); }
    // Compact text for indent < 0; "{}" on failure.
    std::string serialize(int indent) const { return serializeAs<SecureSignature>(indent); }

    // PEM text, or a reference as in SecurityCertificate.
    std::string certificate;
    // The signature bytes as upper-case hexadecimal, two digits a byte.
    std::string signature;
};

void from_json(const nlohmann::json& source, SecureSignature& record);
void to_json(nlohmann::json& target, const SecureSignature& record);

}  // namespace ConfigurationObjects
