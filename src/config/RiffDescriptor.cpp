#include "config/RiffDescriptor.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kRiffDescriptorSchema = recordSchema<RiffDescriptor>(
    notReadField("file", &RiffDescriptor::file),
    notReadField("verified", &RiffDescriptor::verified),
    notReadField("channels", &RiffDescriptor::channels),
    notReadField("sampleCount", &RiffDescriptor::sampleCount),
    notReadField("meta", &RiffDescriptor::meta),
    notReadField("certPem", &RiffDescriptor::certPem),
    notReadField("certDescriptor", &RiffDescriptor::certDescriptor),
    notReadField("signature", &RiffDescriptor::signature));
// clang-format on

}  // namespace

void to_json(nlohmann::json& target, const RiffDescriptor& record) {
    kRiffDescriptorSchema.write(target, record);
}

}  // namespace ConfigurationObjects
