// The JSON mapping of a record as one table: each member once, with its key,
// its read rule and its write rule. One generic reader and one generic writer
// run the table, so a record's from_json and to_json are one line each:
//
//   constexpr auto kLaneSchema = recordSchema<ApiCallPacingLaneSettings>(
//       optionalField("intervalMs", &ApiCallPacingLaneSettings::intervalMs, 0),
//       optionalField("maxQueueDepth", &ApiCallPacingLaneSettings::maxQueueDepth, 512));
//
//   void from_json(const nlohmann::json& source, ApiCallPacingLaneSettings& record) {
//       kLaneSchema.read(source, record);
//   }
//   void to_json(nlohmann::json& target, const ApiCallPacingLaneSettings& record) {
//       kLaneSchema.write(target, record);
//   }
//
// Read rules: optionalField (with the reader's default; omitted means 0, false
// or empty), ifPresentField, ifPresentWithFlagField (sets a presence flag
// member), requiredField, notReadField. Every field is written always unless
// it says .writtenWhen(predicate) or .neverWritten(). List the fields in the
// reader's order: the written text sorts its keys, so the order shows only in
// reading (a required key that fails stops the read where it stands).
//
// A reader whose order depends on values just read (a default taken from
// another member), or that resets only part of the record, is written by hand
// around readMembers() or the functions of config/RecordFields.h.
//
// Include this header only from record .cpp files.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "config/ConfigurationObjectBase.h"
#include "config/RecordFields.h"

namespace ConfigurationObjects {

namespace SchemaRules {

template <class Default>
struct Optional {
    Default defaultValue;
};
struct ValueInitialized {};
struct IfPresent {};
template <class FlagOwner>
struct IfPresentWithFlag {
    bool FlagOwner::*flag;
};
struct Required {};
struct NotRead {};

struct AlwaysWritten {
    template <class Record>
    constexpr bool operator()(const Record&) const {
        return true;
    }
};
struct NeverWritten {
    template <class Record>
    constexpr bool operator()(const Record&) const {
        return false;
    }
};
template <class Predicate>
struct WrittenWhen {
    Predicate predicate;
    template <class Record>
    constexpr bool operator()(const Record& record) const {
        return predicate(record);
    }
};

template <class T>
struct IsOptional : std::false_type {};
template <class D>
struct IsOptional<Optional<D>> : std::true_type {};
template <class T>
struct IsIfPresentWithFlag : std::false_type {};
template <class O>
struct IsIfPresentWithFlag<IfPresentWithFlag<O>> : std::true_type {};

}  // namespace SchemaRules

// One member of a schema. `Owner` is the record or one of its bases (so a
// schema can map the base's `attached` member).
template <class Owner, class Member, class ReadRule, class WriteRule = SchemaRules::AlwaysWritten>
struct SchemaField {
    using OwnerType = Owner;

    std::string_view key;
    Member Owner::*member;
    ReadRule readRule;
    WriteRule writeRule;

    // Written only when `predicate(record)` holds.
    template <class Predicate>
    constexpr SchemaField<Owner, Member, ReadRule, SchemaRules::WrittenWhen<Predicate>> writtenWhen(
        Predicate predicate) const {
        return {key, member, readRule, {predicate}};
    }
    constexpr SchemaField<Owner, Member, ReadRule, SchemaRules::NeverWritten> neverWritten() const {
        return {key, member, readRule, {}};
    }

    template <class Record>
    void read(const nlohmann::json& source, Record& record) const {
        Member& target = record.*member;
        if constexpr (SchemaRules::IsOptional<ReadRule>::value) {
            if constexpr (std::is_same_v<decltype(readRule.defaultValue), SchemaRules::ValueInitialized>) {
                getOptional(key, target, source, Member());
            } else {
                getOptional(key, target, source, readRule.defaultValue);
            }
        } else if constexpr (std::is_same_v<ReadRule, SchemaRules::IfPresent>) {
            getIfPresent(key, target, source);
        } else if constexpr (SchemaRules::IsIfPresentWithFlag<ReadRule>::value) {
            getIfPresentWithFlag(key, target, record.*(readRule.flag), source);
        } else if constexpr (std::is_same_v<ReadRule, SchemaRules::Required>) {
            getRequired(key, target, source);
        } else {
            static_assert(std::is_same_v<ReadRule, SchemaRules::NotRead>);
        }
    }

    template <class Record>
    void write(nlohmann::json::object_t& target, const Record& record) const {
        if (writeRule(record)) {
            putValue(target.emplace(key, nullptr).first->second, record.*member);
        }
    }
};

template <class Owner, class Member, class Default>
constexpr auto optionalField(std::string_view key, Member Owner::*member, Default defaultValue) {
    return SchemaField<Owner, Member, SchemaRules::Optional<Default>>{key, member, {defaultValue}, {}};
}
template <class Owner, class Member>
constexpr auto optionalField(std::string_view key, Member Owner::*member) {
    return SchemaField<Owner, Member, SchemaRules::Optional<SchemaRules::ValueInitialized>>{key, member, {}, {}};
}
template <class Owner, class Member>
constexpr auto ifPresentField(std::string_view key, Member Owner::*member) {
    return SchemaField<Owner, Member, SchemaRules::IfPresent>{key, member, {}, {}};
}
template <class Owner, class Member, class FlagOwner>
constexpr auto ifPresentWithFlagField(std::string_view key, Member Owner::*member, bool FlagOwner::*flag) {
    return SchemaField<Owner, Member, SchemaRules::IfPresentWithFlag<FlagOwner>>{key, member, {flag}, {}};
}
template <class Owner, class Member>
constexpr auto requiredField(std::string_view key, Member Owner::*member) {
    return SchemaField<Owner, Member, SchemaRules::Required>{key, member, {}, {}};
}
// Written (always unless restricted) but never read.
template <class Owner, class Member>
constexpr auto notReadField(std::string_view key, Member Owner::*member) {
    return SchemaField<Owner, Member, SchemaRules::NotRead>{key, member, {}, {}};
}

// The reset that begins a reader: clear() when the record has one, otherwise
// the values of a newly constructed record. Either way the base part stays.
template <class Record>
void resetRecord(Record& record) {
    if constexpr (requires { record.clear(); }) {
        record.clear();
    } else {
        resetToConstructed(record);
    }
}

template <class Record, class... Fields>
class RecordSchema {
    static_assert((std::is_base_of_v<typename Fields::OwnerType, Record> && ...),
                  "every field belongs to the record or to one of its bases");

public:
    constexpr explicit RecordSchema(Fields... fields) : fields_(fields...) {}

    // The standard reader: resetRecord, then every field by its rule in
    // order. A required field that fails throws RequiredKeyMissing, leaving the
    // fields before it read and the rest reset.
    void read(const nlohmann::json& source, Record& record) const {
        resetRecord(record);
        readMembers(source, record);
    }

    // Every field by its rule, in order, without the reset.
    void readMembers(const nlohmann::json& source, Record& record) const {
        std::apply([&](const Fields&... field) { (field.read(source, record), ...); }, fields_);
    }

    // The standard writer: makes `target` an object holding every field whose
    // write rule holds.
    void write(nlohmann::json& target, const Record& record) const {
        target = nlohmann::json::object();
        writeMembers(target, record);
    }

    // Adds the fields whose write rule holds to `target`, which must be an
    // object (a hand-written writer may add keys of its own around them).
    void writeMembers(nlohmann::json& target, const Record& record) const {
        auto& object = target.get_ref<nlohmann::json::object_t&>();
        std::apply([&](const Fields&... field) { (field.write(object, record), ...); }, fields_);
    }

private:
    std::tuple<Fields...> fields_;
};

namespace SchemaRules {
// Deliberately not constexpr: reaching it while a schema is built at compile
// time fails the build, naming the fault.
inline void duplicateKeyInRecordSchema() {}
}  // namespace SchemaRules

// Builds a schema at compile time; a key listed twice fails the build.
template <class Record, class... Fields>
consteval RecordSchema<Record, Fields...> recordSchema(Fields... fields) {
    static_assert(std::is_base_of_v<ConfigurationObjectBase, Record>, "records derive from ConfigurationObjectBase");
    if constexpr (sizeof...(Fields) > 1) {
        const std::string_view keys[] = {fields.key...};
        for (std::size_t i = 0; i < sizeof...(Fields); ++i) {
            for (std::size_t j = i + 1; j < sizeof...(Fields); ++j) {
                if (keys[i] == keys[j]) {
                    SchemaRules::duplicateKeyInRecordSchema();
                }
            }
        }
    }
    return RecordSchema<Record, Fields...>(fields...);
}

}  // namespace ConfigurationObjects
