// The description of a signed RIFF/WAVE file. Sent only: the record has a
// writer and no reader.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "config/CertificateDescriptor.h"
#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class RiffDescriptor : public ConfigurationObjectBase {
public:
    // Compact text for indent < 0; "{}" on failure (a text that is not UTF-8,
    // e.g. metadata copied from a damaged file).
    std::string serialize(int indent) const { return serializeAs<RiffDescriptor>(indent); }

    // The path as the caller gave it.
    std::string file;
    // The file was read whole and its signature verified.
    bool verified = false;
    std::int32_t channels = 0;
    // 16-bit samples in the data chunk.
    std::int32_t sampleCount = 0;
    // The file's JSON chunk, or the event description made up for a file
    // without one.
    std::string meta;
    // The signer's certificate from the file's certificate chunk.
    std::string certPem;
    // Description of certPem; defaults when it holds no parsable certificate.
    CertificateDescriptor certDescriptor;
    // The signature chunk's hexadecimal text.
    std::string signature;
};

void to_json(nlohmann::json& target, const RiffDescriptor& record);

}  // namespace ConfigurationObjects
