#include "config/ExternalCodecDescriptor.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

using Descriptor = ExternalCodecDescriptor;

// clang-format off
constexpr auto kSchema = recordSchema<Descriptor>(
    optionalField("rtpPayloadType", &Descriptor::rtpPayloadType, -1),
    optionalField("samplingRate", &Descriptor::samplingRate, -1),
    optionalField("channels", &Descriptor::channels, -1),
    optionalField("rtpTsMultiplier", &Descriptor::rtpTsMultiplier, -1));
// clang-format on

}  // namespace

bool ExternalCodecDescriptor::deserialize(const char* text) {
    return deserializeAs<ExternalCodecDescriptor>(text);
}

void from_json(const nlohmann::json& source, ExternalCodecDescriptor& record) {
    kSchema.read(source, record);
}

}  // namespace ConfigurationObjects
