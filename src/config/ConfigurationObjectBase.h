// Base of every configuration, descriptor and report record.
//
// A record is a plain value: members held by value, no locks, no pointers to
// other objects. One thread uses a record at a time; callers copy records into
// the tasks they submit. Each record type provides the ADL hooks
//   void from_json(const nlohmann::json&, Record&);   // the reader
//   void to_json(nlohmann::json&, const Record&);     // the writer
// built on config/RecordSchema.h, and, where it is exchanged as a whole text,
// deserialize/serialize (and serializeWrapped) as one-line wrappers over the
// protected helpers below.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "config/JsonValue.h"

namespace ConfigurationObjects {

class ConfigurationObjectBase {
public:
    virtual ~ConfigurationObjectBase() = default;

    // Puts the record in documenting mode (sets `documenting`). Records with
    // sample values override it to fill them in instead.
    virtual void initForDocumenting() { documenting = true; }
    // One-line description; empty unless a record overrides it.
    virtual std::string toString() const { return {}; }
    virtual bool isDocumenting() const { return documenting; }

    // Travels with the record; only records that say so read and write it
    // (as "_attached"). Neither clear() nor a reader of the record resets it.
    JsonValue attached;
    bool documenting = false;

protected:
    ConfigurationObjectBase() = default;
    ConfigurationObjectBase(const ConfigurationObjectBase&) = default;
    ConfigurationObjectBase& operator=(const ConfigurationObjectBase&) = default;
    // Moving a record moves its texts and arrays but copies the base part, so
    // the source keeps its `attached` value and flag. (Not noexcept: the copy
    // of `attached` may allocate.)
    ConfigurationObjectBase(ConfigurationObjectBase&& other) : ConfigurationObjectBase(other) {}
    ConfigurationObjectBase& operator=(ConfigurationObjectBase&& other) { return *this = other; }

    // Parses `text` (null or empty: false) as one strict JSON document and runs
    // Record's reader on it. False when the text does not parse (the record is
    // untouched) or the reader fails on a required key (the record keeps what
    // the reader did before the failure). Never throws.
    template <class Record>
    bool deserializeAs(const char* text) {
        return deserializeWith(text, [](const nlohmann::json& source, ConfigurationObjectBase& self) {
            from_json(source, static_cast<Record&>(self));
        });
    }

    // Runs Record's writer and turns the value into text (indent < 0: compact;
    // otherwise that many spaces per level). "{}" when anything fails, e.g. a
    // text member that is not valid UTF-8. Never throws.
    template <class Record>
    std::string serializeAs(int indent) const {
        return serializeWith(indent, writerOf<Record>());
    }

    // {"<wrapperKey>":<serializeAs text>} with nothing added around the record's
    // text; "{}" (not wrapped) when anything fails. The wrapper key is the class
    // name with its first letter in lower case. Never throws.
    template <class Record>
    std::string serializeWrappedAs(std::string_view wrapperKey, int indent) const {
        return serializeWrappedWith(wrapperKey, indent, writerOf<Record>());
    }

private:
    using Reader = void (*)(const nlohmann::json&, ConfigurationObjectBase&);
    using Writer = void (*)(nlohmann::json&, const ConfigurationObjectBase&);

    template <class Record>
    static Writer writerOf() {
        return [](nlohmann::json& target, const ConfigurationObjectBase& self) {
            to_json(target, static_cast<const Record&>(self));
        };
    }

    bool deserializeWith(const char* text, Reader read);
    std::string serializeWith(int indent, Writer write) const;
    std::string serializeWrappedWith(std::string_view wrapperKey, int indent, Writer write) const;
};

// Gives `record` the member values of a newly constructed Record while keeping
// its base part (`attached`, `documenting`). The usual body of clear() and of
// the reset that begins a reader when a record has no clear().
template <class Record>
void resetToConstructed(Record& record) {
    JsonValue keptAttached = std::move(record.attached);
    const bool keptDocumenting = record.documenting;
    record = Record();
    record.attached = std::move(keptAttached);
    record.documenting = keptDocumenting;
}

}  // namespace ConfigurationObjects
