#include "config/CertificateDescriptor.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Element = CertificateSubjectElement;
using Descriptor = CertificateDescriptor;

// clang-format off
constexpr auto kElementSchema = recordSchema<Element>(
    optionalField("name", &Element::name),
    optionalField("value", &Element::value));

constexpr auto kDescriptorSchema = recordSchema<Descriptor>(
    optionalField("subject", &Descriptor::subject),
    optionalField("issuer", &Descriptor::issuer),
    optionalField("selfSigned", &Descriptor::selfSigned, false),
    optionalField("version", &Descriptor::version, 0),
    optionalField("notBefore", &Descriptor::notBefore),
    optionalField("notAfter", &Descriptor::notAfter),
    optionalField("serial", &Descriptor::serial),
    optionalField("fingerprint", &Descriptor::fingerprint),
    optionalField("certificatePem", &Descriptor::certificatePem),
    optionalField("publicKeyPem", &Descriptor::publicKeyPem),
    ifPresentField("subjectElements", &Descriptor::subjectElements),
    ifPresentField("issuerElements", &Descriptor::issuerElements));
// clang-format on

}  // namespace

void CertificateDescriptor::clear() {
    resetToConstructed(*this);
}

void from_json(const nlohmann::json& source, CertificateSubjectElement& record) {
    kElementSchema.read(source, record);
}
void to_json(nlohmann::json& target, const CertificateSubjectElement& record) {
    kElementSchema.write(target, record);
}

void from_json(const nlohmann::json& source, CertificateDescriptor& record) {
    kDescriptorSchema.read(source, record);
}
void to_json(nlohmann::json& target, const CertificateDescriptor& record) {
    kDescriptorSchema.write(target, record);
}

}  // namespace ConfigurationObjects
