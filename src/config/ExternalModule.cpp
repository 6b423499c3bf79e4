/*
 * Reads and writes one codec module entry, carrying its configuration as free-form JSON that is
 * not interpreted here.
 */
#include "config/ExternalModule.h"

#include "config/RecordSchema.h"

namespace ConfigurationObjects {
namespace {

// clang-format off
constexpr auto kExternalModuleSchema = recordSchema<ExternalModule>(
    optionalField("name", &ExternalModule::name),
    optionalField("file", &ExternalModule::file)
        .means("Path of the module file."),
    ifPresentField("configuration", &ExternalModule::configuration)
        .means("Handed to the module, as compact JSON text, when it is initialised.")
        .writtenWhen([](const ExternalModule& record) { return !record.configuration.get().empty(); }));
// clang-format on

}  // namespace

void from_json(const nlohmann::json& source, ExternalModule& record) {
    // Not a reset to constructed values: the configuration keeps its kind.
    record.name.clear();
    record.file.clear();
    // Clearing a JSON value keeps its kind, so an earlier {"a":1} becomes {} and not null when the
    // new entry has no "configuration".
    record.configuration.get().clear();
    kExternalModuleSchema.readMembers(source, record);
}
// The schema's empty() test holds for null, {} and [], but not for a text or number: a
// configuration of "" or 0 is still written.
void to_json(nlohmann::json& target, const ExternalModule& record) {
    kExternalModuleSchema.write(target, record);
}

void describeExternalModuleRecords(RecordCatalog& catalog) {
    kExternalModuleSchema.describeTo(
        catalog, "ExternalModule",
        "A codec module the engine loads at start (an element of the policy's \"externalCodecs\"). "
        "\"configuration\" is handed to the module as it stands.");
}

}  // namespace ConfigurationObjects
