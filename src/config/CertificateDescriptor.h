// The description of one X.509 certificate, as the certificate functions
// report it and as a signed RIFF file's descriptor embeds it. The crypto layer
// fills it; these records only carry it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

// One element of a distinguished name, e.g. "CN" and "node-1".
class CertificateSubjectElement : public ConfigurationObjectBase {
public:
    // The text before the element's first '='.
    std::string name;
    // The text after it; empty when the element has no '='.
    std::string value;
};

class CertificateDescriptor : public ConfigurationObjectBase {
public:
    // Every text and both lists emptied, selfSigned false, version 0.
    void clear();
    // False for a null, empty or unparsable text (record untouched).
    bool deserialize(const char* text) { return deserializeAs<CertificateDescriptor>(text); }
    // Compact text for indent < 0; "{}" on failure (a text that is not UTF-8).
    std::string serialize(int indent) const { return serializeAs<CertificateDescriptor>(indent); }

    // One-line names: "/<short name>=<value>" per element.
    std::string subject;
    std::string issuer;
    bool selfSigned = false;
    // The encoded X.509 version plus one (3 for a v3 certificate).
    std::int32_t version = 0;
    // Validity bounds as the crypto library prints an ASN.1 time.
    std::string notBefore;
    std::string notAfter;
    // Upper-case hexadecimal byte pairs joined by ':'.
    std::string serial;
    // SHA-1 of the certificate, upper-case hexadecimal byte pairs joined by ':'.
    std::string fingerprint;
    // The names split into elements, in the order they have in the name.
    std::vector<CertificateSubjectElement> subjectElements;
    std::vector<CertificateSubjectElement> issuerElements;
    std::string certificatePem;
    std::string publicKeyPem;
};

void from_json(const nlohmann::json& source, CertificateSubjectElement& record);
void to_json(nlohmann::json& target, const CertificateSubjectElement& record);
void from_json(const nlohmann::json& source, CertificateDescriptor& record);
void to_json(nlohmann::json& target, const CertificateDescriptor& record);

}  // namespace ConfigurationObjects
