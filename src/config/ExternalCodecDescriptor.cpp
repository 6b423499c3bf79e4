/*
 * Turns a codec module's description text into a record: deserialize passes the text to the shared
 * helper, and the schema maps the four keys.
 */
#include "config/ExternalCodecDescriptor.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kExternalCodecDescriptorSchema = recordSchema<ExternalCodecDescriptor>(
    optionalField("rtpPayloadType", &ExternalCodecDescriptor::rtpPayloadType, -1)
        .means("The payload type the codec is registered under."),
    optionalField("samplingRate", &ExternalCodecDescriptor::samplingRate, -1),
    optionalField("channels", &ExternalCodecDescriptor::channels, -1),
    optionalField("rtpTsMultiplier", &ExternalCodecDescriptor::rtpTsMultiplier, -1));
// clang-format on

}  // namespace

// The template argument names the concrete record, which the shared base class cannot know by
// itself.
bool ExternalCodecDescriptor::deserialize(const char* text) {
    return deserializeAs<ExternalCodecDescriptor>(text);
}

// The schema's defaults override the member initialisers: {"channels":1} gives channels 1 and
// leaves the other three at -1, rtpTsMultiplier included.
void from_json(const nlohmann::json& source, ExternalCodecDescriptor& record) {
    kExternalCodecDescriptorSchema.read(source, record);
}

void describeExternalCodecDescriptorRecords(RecordCatalog& catalog) {
    kExternalCodecDescriptorSchema.describeTo(catalog, "ExternalCodecDescriptor",
                                              "What a loaded codec module says about its codec.");
}

}  // namespace ConfigurationObjects
