// Who the node is: the second argument of engine initialisation, the node's own
// identity inside the engine, and the "identity" of a presence descriptor.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "config/ConfigurationObjectBase.h"

namespace ConfigurationObjects {

class Identity : public ConfigurationObjectBase {
public:
    // No sample values; the record is not put in documenting mode either.
    void initForDocumenting() override {}

    // Empties the four texts.
    void clear();
    // False for a null, empty or unparsable text (record untouched). Any
    // parsed value clears the record first, so an absent or non-text key
    // leaves that member empty.
    bool deserialize(const char* text) { return deserializeAs<Identity>(text); }
    // Compact text for indent < 0; "{}" on failure (a text that is not UTF-8).
    std::string serialize(int indent) const { return serializeAs<Identity>(indent); }

    // A GUID text; the engine checks it and keeps its own identifier when this
    // is empty or does not parse.
    std::string nodeId;
    std::string userId;
    std::string displayName;
    std::string avatar;
};

void from_json(const nlohmann::json& source, Identity& record);
void to_json(nlohmann::json& target, const Identity& record);

}  // namespace ConfigurationObjects
