#include "config/FipsCryptoSettings.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Fips = FipsCryptoSettings;

// clang-format off
constexpr auto kFipsSchema = recordSchema<Fips>(
    ifPresentField("enabled", &Fips::enabled),
    ifPresentField("path", &Fips::path),
    ifPresentField("debug", &Fips::debug),
    ifPresentField("curves", &Fips::curves),
    ifPresentField("ciphers", &Fips::ciphers));
// clang-format on

}  // namespace

void FipsCryptoSettings::initForDocumenting() {
    resetToConstructed(*this);
}

void from_json(const nlohmann::json& source, FipsCryptoSettings& record) {
    kFipsSchema.read(source, record);
}

}  // namespace ConfigurationObjects
