/*
 * Writes a recording's description as JSON and lists its keys for the catalog, both from one table
 * built at compile time. Every field in the table is a notReadField, so the schema serves output
 * alone. No write rule is narrowed either, so all eight keys are written even when their members
 * are empty, zero or false.
 */
#include "config/RiffDescriptor.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kRiffDescriptorSchema = recordSchema<RiffDescriptor>(
    notReadField("file", &RiffDescriptor::file)
        .means("The path as the caller gave it."),
    notReadField("verified", &RiffDescriptor::verified)
        .means("The file was read whole and its signature verified."),
    notReadField("channels", &RiffDescriptor::channels),
    notReadField("sampleCount", &RiffDescriptor::sampleCount)
        .means("16-bit samples in the data chunk."),
    notReadField("meta", &RiffDescriptor::meta)
        .means("The file's JSON chunk, or the event description made up for a file without one."),
    notReadField("certPem", &RiffDescriptor::certPem)
        .means("The signer's certificate from the file's certificate chunk."),
    notReadField("certDescriptor", &RiffDescriptor::certDescriptor)
        .means("Description of certPem; defaults when it holds no parsable certificate."),
    notReadField("signature", &RiffDescriptor::signature)
        .means("The signature chunk's hexadecimal text."));
// clang-format on

}  // namespace

void to_json(nlohmann::json& target, const RiffDescriptor& record) {
    // Replaces whatever `target` held with a new object.
    kRiffDescriptorSchema.write(target, record);
}

void describeRiffDescriptorRecords(RecordCatalog& catalog) {
    // As not-read fields, the keys are listed without a default value.
    kRiffDescriptorSchema.describeTo(catalog, "RiffDescriptor",
                                     "The description of a signed recording file (ondrixGetRiffDescriptor).");
}

}  // namespace ConfigurationObjects
