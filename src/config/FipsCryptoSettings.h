// How the crypto library switches to its FIPS provider. Received only: the
// record has a reader and no writer.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class FipsCryptoSettings : public ConfigurationObjectBase {
public:
    // Resets the members instead of filling samples; the documenting flag stays.
    void initForDocumenting() override;

    // False for a null, empty or unparsable text (record untouched). Any
    // parsed value resets every member first; keys are then read only when
    // their value has the member's kind.
    bool deserialize(const char* text) { return deserializeAs<FipsCryptoSettings>(text); }

    // FIPS mode is activated only when this is true; false leaves the crypto
    // library as it is.
    bool enabled = false;
    // Folder holding the FIPS provider module.
    std::string path;
    // Carried to the activation, which does not use it.
    bool debug = false;
    // Colon-separated elliptic curves for TLS in FIPS mode; empty: the crypto
    // layer's default list.
    std::string curves;
    // Colon-separated TLS 1.3 cipher suites in FIPS mode; empty: the crypto
    // layer's default list.
    std::string ciphers;
};

void from_json(const nlohmann::json& source, FipsCryptoSettings& record);

}  // namespace ConfigurationObjects
