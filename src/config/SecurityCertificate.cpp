/*
 * Reads, writes and describes a certificate and its key by one table of two optional texts,
 * passing PEM and references alike without resolving them.
 */
#include "config/SecurityCertificate.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kSecurityCertificateSchema = recordSchema<SecurityCertificate>(
    optionalField("certificate", &SecurityCertificate::certificate),
    optionalField("key", &SecurityCertificate::key));
// clang-format on

}  // namespace

void from_json(const nlohmann::json& source, SecurityCertificate& record) {
    kSecurityCertificateSchema.read(source, record);
}
void to_json(nlohmann::json& target, const SecurityCertificate& record) {
    kSecurityCertificateSchema.write(target, record);
}

// This description has to tell the reference forms and the care the key needs, since the table's
// two fields carry no meanings of their own.
void describeSecurityCertificateRecords(RecordCatalog& catalog) {
    kSecurityCertificateSchema.describeTo(
        catalog, "SecurityCertificate",
        "A certificate and its key. Each text is PEM, or a reference: \"@certstore://<id>\", \"@file://<path>\" "
        "or \"@<path>\". \"key\" is usually a private key: keep the text private.");
}

}  // namespace ConfigurationObjects
