/*
 * Converts TLS settings to and from JSON and resets them. Two tables do the conversions: the one
 * for the settings includes two restriction lists, which have a table and a pair of functions of
 * their own. The defaults stand both in the table, for a key left out of a text, and in clear(),
 * for a reset, so a new default has to go into both and into the class.
 */
#include "config/Tls.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Restrictions = StringRestrictionList;

// clang-format off
constexpr auto kRestrictionsSchema = recordSchema<Restrictions>(
    optionalField("type", &Restrictions::type),
    optionalField("elementsType", &Restrictions::elementsType),
    ifPresentField("elements", &Restrictions::elements));

constexpr auto kTlsSchema = recordSchema<Tls>(
    optionalField("verifyPeers", &Tls::verifyPeers, true),
    optionalField("allowSelfSignedCertificates", &Tls::allowSelfSignedCertificates, false),
    ifPresentField("caCertificates", &Tls::caCertificates)
        .means("CA certificates the verification trusts: PEM texts or references."),
    ifPresentField("subjectRestrictions", &Tls::subjectRestrictions),
    ifPresentField("issuerRestrictions", &Tls::issuerRestrictions),
    ifPresentField("crlSerials", &Tls::crlSerials)
        .means("Serial numbers of revoked certificates."),
    optionalField("useOsTrustStore", &Tls::useOsTrustStore, true)
        .means("Also trust the operating system's roots."));
// clang-format on

}  // namespace

void Tls::clear() {
    verifyPeers = true;
    allowSelfSignedCertificates = false;
    caCertificates.clear();
    // Only the elements go: a list with type 2 and one element is left with type 2 and none.
    // Resetting the whole list would take its type and elementsType back to 0.
    subjectRestrictions.elements.clear();
    issuerRestrictions.elements.clear();
    crlSerials.clear();
    useOsTrustStore = true;
}

void from_json(const nlohmann::json& source, StringRestrictionList& record) {
    kRestrictionsSchema.read(source, record);
}
void to_json(nlohmann::json& target, const StringRestrictionList& record) {
    kRestrictionsSchema.write(target, record);
}

void from_json(const nlohmann::json& source, Tls& record) {
    kTlsSchema.read(source, record);
}
void to_json(nlohmann::json& target, const Tls& record) {
    kTlsSchema.write(target, record);
}

void describeTlsRecords(RecordCatalog& catalog) {
    kTlsSchema.describeTo(catalog, "Tls",
                          "TLS settings of the HTTP client that fetches discovery data; it applies \"verifyPeers\", "
                          "\"allowSelfSignedCertificates\" and \"caCertificates\".");
    // One entry serves both subjectRestrictions and issuerRestrictions, which share this type.
    kRestrictionsSchema.describeTo(catalog, "StringRestrictionList",
                                   "A restriction on a certificate's subject or issuer.");
}

}  // namespace ConfigurationObjects
