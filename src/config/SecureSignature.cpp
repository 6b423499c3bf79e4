/*
 * Carries a signature and its certificate between JSON and the record by one constant table, which
 * the reader, the writer and the catalog entry share, so a field added there reaches all three
 * together.
 */
#include "config/SecureSignature.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kSecureSignatureSchema = recordSchema<SecureSignature>(
    optionalField("certificate", &SecureSignature::certificate)
        .means("PEM text, or a reference as in SecurityCertificate."),
    optionalField("signature", &SecureSignature::signature)
        .means("The signature bytes as upper-case hexadecimal, two digits a byte."));
// clang-format on

}  // namespace

// nlohmann::json finds the conversions by argument-dependent lookup, so they stay in the record's
// namespace, outside the unnamed one.
void from_json(const nlohmann::json& source, SecureSignature& record) {
    kSecureSignatureSchema.read(source, record);
}
void to_json(nlohmann::json& target, const SecureSignature& record) {
    kSecureSignatureSchema.write(target, record);
}

void describeSecureSignatureRecords(RecordCatalog& catalog) {
    kSecureSignatureSchema.describeTo(catalog, "SecureSignature", "A signature with the certificate that verifies it.");
}

}  // namespace ConfigurationObjects
