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
    record.configuration.get().clear();
    kExternalModuleSchema.readMembers(source, record);
}
void to_json(nlohmann::json& target, const ExternalModule& record) {
    kExternalModuleSchema.write(target, record);
}

void describeExternalModuleRecords(RecordCatalog& catalog) {
    kExternalModuleSchema.describeTo(catalog, "ExternalModule",
                 "Read and written only as an element of \"externalCodecs\".  The reader empties "
                 "\"configuration\" in place (an object or array loses its elements, a text becomes "
                 "empty, a number 0, a boolean false, null stays null) and then copies the key's "
                 "value whole, whatever its kind. The writer leaves out a configuration that is null, "
                 "an empty object or an empty array, so such a value reaches the engine, which reads "
                 "the policy's written text, as null.");
}

}  // namespace ConfigurationObjects
