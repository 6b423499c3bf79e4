/*
 * Reads the settings for switching the crypto library to FIPS mode and describes them for the
 * catalog; activating the mode happens elsewhere.
 */
#include "config/FipsCryptoSettings.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Fips = FipsCryptoSettings;

// clang-format off
constexpr auto kFipsSchema = recordSchema<Fips>(
    ifPresentField("enabled", &Fips::enabled)
        .means("FIPS mode is activated only when this is true; false leaves the crypto library as it "
               "is."),
    ifPresentField("path", &Fips::path)
        .means("Folder holding the FIPS provider module."),
    ifPresentField("debug", &Fips::debug)
        .means("Carried to the activation, which does not use it."),
    ifPresentField("curves", &Fips::curves)
        .means("Colon-separated elliptic curves for TLS in FIPS mode; empty: the crypto layer's "
               "default list."),
    ifPresentField("ciphers", &Fips::ciphers)
        .means("Colon-separated TLS 1.3 cipher suites in FIPS mode; empty: the crypto layer's default "
               "list."));
// clang-format on

}  // namespace

// No sample texts are filled in, so the documented values are those of a newly constructed record.
void FipsCryptoSettings::initForDocumenting() {
    resetToConstructed(*this);
}

// The schema holds no defaults of its own: a key missing from the text leaves its member alone.
// With {"enabled":true}, curves and ciphers therefore keep their initial values, so a default is
// changed at the member, not here.
void from_json(const nlohmann::json& source, FipsCryptoSettings& record) {
    kFipsSchema.read(source, record);
}

void describeFipsCryptoSettingsRecords(RecordCatalog& catalog) {
    kFipsSchema.describeTo(catalog, "FipsCryptoSettings",
                           "The text of ondrixSetFipsCrypto: how the crypto library switches to its FIPS provider.");
}

}  // namespace ConfigurationObjects
