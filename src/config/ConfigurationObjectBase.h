// Base of every configuration, descriptor and report record.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace ConfigurationObjects {

class ConfigurationObjectBase {
public:
    ConfigurationObjectBase() = default;
    ConfigurationObjectBase(const ConfigurationObjectBase&) = default;
    ConfigurationObjectBase& operator=(const ConfigurationObjectBase&) = default;
    virtual ~ConfigurationObjectBase() = default;

    // Puts the record in documenting mode; records with sample values
    // override it.
    virtual void initForDocumenting() { documenting = true; }
    // One-line description; empty unless a record overrides it.
    virtual std::string toString() const { return {}; }
    virtual bool isDocumenting() const { return documenting; }

    nlohmann::json attached;
    bool documenting = false;
};

}  // namespace ConfigurationObjects
