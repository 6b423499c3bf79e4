/*
 * Converts the description of an X.509 certificate to and from JSON, with its subject and issuer
 * both as one-line names and as lists of name/value elements. Two field tables, one for the
 * certificate and one for a name element, serve reading, writing and the catalog. The records only
 * carry the data: no certificate is parsed here, and the two forms of a name are not compared with
 * each other.
 */
#include "config/CertificateDescriptor.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kCertificateSubjectElementSchema = recordSchema<CertificateSubjectElement>(
    optionalField("name", &CertificateSubjectElement::name)
        .means("The text before the element's first '='."),
    optionalField("value", &CertificateSubjectElement::value)
        .means("The text after it; empty when the element has no '='."));

// Subject and issuer each appear twice, as text and as elements, under separate keys. A subject of
// "/CN=node-1" goes with one element, "CN" and "node-1". Reading one form does not fill in the
// other, so whoever builds a descriptor has to set both.
constexpr auto kCertificateDescriptorSchema = recordSchema<CertificateDescriptor>(
    optionalField("subject", &CertificateDescriptor::subject)
        .means("One-line names: \"/<short name>=<value>\" per element."),
    optionalField("issuer", &CertificateDescriptor::issuer),
    optionalField("selfSigned", &CertificateDescriptor::selfSigned, false),
    optionalField("version", &CertificateDescriptor::version, 0)
        .means("The encoded X.509 version plus one (3 for a v3 certificate)."),
    optionalField("notBefore", &CertificateDescriptor::notBefore)
        .means("Validity bounds as the crypto library prints an ASN.1 time."),
    optionalField("notAfter", &CertificateDescriptor::notAfter),
    optionalField("serial", &CertificateDescriptor::serial)
        .means("Upper-case hexadecimal byte pairs joined by ':'."),
    optionalField("fingerprint", &CertificateDescriptor::fingerprint)
        .means("SHA-1 of the certificate, upper-case hexadecimal byte pairs joined by ':'."),
    optionalField("certificatePem", &CertificateDescriptor::certificatePem),
    optionalField("publicKeyPem", &CertificateDescriptor::publicKeyPem),
    ifPresentField("subjectElements", &CertificateDescriptor::subjectElements)
        .means("The names split into elements, in the order they have in the name."),
    ifPresentField("issuerElements", &CertificateDescriptor::issuerElements));
// clang-format on

}  // namespace

// Resets by way of the constructed state, so defaults live only in the class.
void CertificateDescriptor::clear() {
    resetToConstructed(*this);
}

// The element's conversions are separate overloads so that nlohmann::json can apply them to each
// entry of a vector; it finds them through the record's namespace.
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

// The certificate's entry refers to name elements, so the element type gets its own entry beside
// it.
void describeCertificateDescriptorRecords(RecordCatalog& catalog) {
    kCertificateDescriptorSchema.describeTo(
        catalog, "CertificateDescriptor",
        "The description of one X.509 certificate, as the certificate functions report it and a recording's "
        "descriptor embeds it.");
    kCertificateSubjectElementSchema.describeTo(catalog, "CertificateSubjectElement",
                                                "One element of a distinguished name, e.g. \"CN\" and \"node-1\".");
}

}  // namespace ConfigurationObjects
