// The definition of a bridge, which connects groups to one another. The host
// hands it over to create a bridge; the bridge keeps a copy. Read only, never
// written.
#pragma once

#include <string>
#include <vector>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class Bridge : public ConfigurationObjectBase {
public:
    // Texts and groups empty, enabled and active true.
    void clear();
    // Reads `text` after clear(). False for a null, empty or unparsable text.
    bool deserialize(const char* text);

    std::string id;
    std::string name;
    // Identifiers of the bridged groups. Bridge creation checks the count
    // (2 to 128) and refuses an identifier named twice regardless of case; the
    // record keeps whatever was read.
    std::vector<std::string> groups;
    // Kept with the bridge; the engine does not consult it.
    bool enabled = true;
    // Kept with the bridge; the engine does not consult it.
    bool active = true;
};

void from_json(const nlohmann::json& source, Bridge& record);

}  // namespace ConfigurationObjects
