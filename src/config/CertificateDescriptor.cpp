#include "config/CertificateDescriptor.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kCertificateSubjectElementSchema = recordSchema<CertificateSubjectElement>(
    optionalField("name", &CertificateSubjectElement::name),
    optionalField("value", &CertificateSubjectElement::value));

constexpr auto kCertificateDescriptorSchema = recordSchema<CertificateDescriptor>(
    optionalField("subject", &CertificateDescriptor::subject),
    optionalField("issuer", &CertificateDescriptor::issuer),
    optionalField("selfSigned", &CertificateDescriptor::selfSigned, false),
    optionalField("version", &CertificateDescriptor::version, 0),
    optionalField("notBefore", &CertificateDescriptor::notBefore),
    optionalField("notAfter", &CertificateDescriptor::notAfter),
    optionalField("serial", &CertificateDescriptor::serial),
    optionalField("fingerprint", &CertificateDescriptor::fingerprint),
    optionalField("certificatePem", &CertificateDescriptor::certificatePem),
    optionalField("publicKeyPem", &CertificateDescriptor::publicKeyPem),
    ifPresentField("subjectElements", &CertificateDescriptor::subjectElements),
    ifPresentField("issuerElements", &CertificateDescriptor::issuerElements));
// clang-format on

}  // namespace

void CertificateDescriptor::clear() {
    resetToConstructed(*this);
}

void from_json(const nlohmann::json& source, CertificateSubjectElement& record) {
    kCertificateSubjectElementSchema.read(source, record);
}
void to_json(nlohmann::json& target, const CertificateSubjectElement& record) {
    kCertificateSubjectElementSchema.write(target, record);
}

void from_json(const nlohmann::json& source, CertificateDescriptor& record) {
    kCertificateDescriptorSchema.read(source, record);
}
void to_json(nlohmann::json& target, const CertificateDescriptor& record) {
    kCertificateDescriptorSchema.write(target, record);
}

}  // namespace ConfigurationObjects
