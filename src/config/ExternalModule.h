// One entry of the engine policy's "externalCodecs": a codec module the engine
// loads when it starts. The entry checks nothing and loads nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "config/ConfigurationObjectBase.h"
#include "config/JsonValue.h"

namespace ConfigurationObjects {

// Read and written only as an element of "externalCodecs".
//
// The reader empties "configuration" in place (an object or array loses its
// elements, a text becomes empty, a number 0, a boolean false, null stays
// null) and then copies the key's value whole, whatever its kind. The writer
// leaves out a configuration that is null, an empty object or an empty array,
// so such a value reaches the engine, which reads the policy's written text,
// as null.
class ExternalModule : public ConfigurationObjectBase {
public:
    std::string name;
    // Path of the module file.
    std::string file;
    // Handed to the module, as compact JSON text, when it is initialised.
    JsonValue configuration;
};

void from_json(const nlohmann::json& source, ExternalModule& record);
void to_json(nlohmann::json& target, const ExternalModule& record);

}  // namespace ConfigurationObjects
