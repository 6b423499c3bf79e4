#include "config/SecureSignature.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kSecureSignatureSchema = recordSchema<SecureSignature>(
    optionalField("certificate", &SecureSignature::certificate),
    optionalField("signature", &SecureSignature::signature));
// clang-format on

}  // namespace

void from_json(const nlohmann::json& source, SecureSignature& record) {
    kSecureSignatureSchema.read(source, record);
}
void to_json(nlohmann::json& target, const SecureSignature& record) {
    kSecureSignatureSchema.write(target, record);
}

}  // namespace ConfigurationObjects
