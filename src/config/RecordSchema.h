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
// A field may carry .means("text"): what the key means to a host, as
// docs/records.md prints it (see config/RecordCatalog.h).
//
// Read rules: optionalField (with the reader's default; omitted means 0, false
// or empty), ifPresentField, ifPresentWithFlagField (sets a presence flag
// member), requiredField, notReadField. Every field is written always unless
// it says .writtenWhen(predicate) or .neverWritten(). List the fields in the
// reader's order: the written text sorts its keys, so the order shows only in
// reading (a required key that fails stops the read where it stands) and in
// writeMembersInOrder, for a text whose readers take its keys in order.
//
// A reader whose order depends on values just read (a default taken from
// another member), or that resets only part of the record, is written by hand
// around readMembers() or the functions of config/RecordFields.h.
//
// Include this header only from record .cpp files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>

#include "config/ConfigurationObjectBase.h"
#include "config/RecordCatalog.h"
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

namespace SchemaDescription {

template <class Int>
std::string integerLimits() {
    if constexpr (sizeof(Int) >= 8 || (sizeof(Int) == 4 && std::is_signed_v<Int>)) {
        return std::to_string(sizeof(Int) * 8) + "-bit " + (std::is_signed_v<Int> ? "signed" : "unsigned");
    } else {
        return std::to_string(std::numeric_limits<Int>::min()) + " to " +
               std::to_string(std::numeric_limits<Int>::max());
    }
}

// The JSON kind a member of type M accepts, its limits, and the record type
// it holds (itself or as array elements), if any.
template <class M>
void describeType(KeyDescription& key) {
    if constexpr (std::is_same_v<M, bool>) {
        key.type = "boolean";
    } else if constexpr (std::is_same_v<M, std::string>) {
        key.type = "text";
    } else if constexpr (std::is_same_v<M, nlohmann::json> || std::is_same_v<M, JsonValue>) {
        key.type = "any JSON value";
    } else if constexpr (std::is_enum_v<M>) {
        key.type = "integer (enumeration)";
    } else if constexpr (std::is_integral_v<M>) {
        key.type = "integer";
        key.limits = integerLimits<M>();
    } else if constexpr (std::is_floating_point_v<M>) {
        key.type = "number";
        key.limits = std::is_same_v<M, float> ? "float" : "";
    } else if constexpr (FieldDetail::kIsRecord<M>) {
        key.type = "object";
        key.record = &typeid(M);
    } else if constexpr (FieldDetail::VectorTraits<M>::kIsVector) {
        describeType<typename FieldDetail::VectorTraits<M>::Element>(key);
        key.type = "array of " + key.type;
        if (!key.limits.empty()) {
            key.limits = "each " + key.limits;
        }
    } else {
        static_assert(FieldDetail::kUnsupported<M>, "unsupported record member type");
    }
}

// The compact JSON text of `value` as the writer would put it; nested
// records are described where they are listed, not repeated here.
template <class M>
std::string defaultText(const M& value) {
    if constexpr (FieldDetail::kIsRecord<M>) {
        return {};
    } else {
        nlohmann::json text;
        putValue(text, value);
        return text.dump();
    }
}

}  // namespace SchemaDescription

// One member of a schema. `Owner` is the record or one of its bases (so a
// schema can map the base's `attached` member).
template <class Owner, class Member, class ReadRule, class WriteRule = SchemaRules::AlwaysWritten>
struct SchemaField {
    using OwnerType = Owner;

    std::string_view key;
    Member Owner::*member;
    ReadRule readRule;
    WriteRule writeRule;
    // What the key means to a host; empty when the key speaks for itself.
    std::string_view meaning;

    // Written only when `predicate(record)` holds.
    template <class Predicate>
    constexpr SchemaField<Owner, Member, ReadRule, SchemaRules::WrittenWhen<Predicate>> writtenWhen(
        Predicate predicate) const {
        return {key, member, readRule, {predicate}, meaning};
    }
    constexpr SchemaField<Owner, Member, ReadRule, SchemaRules::NeverWritten> neverWritten() const {
        return {key, member, readRule, {}, meaning};
    }
    constexpr SchemaField means(std::string_view text) const {
        SchemaField field = *this;
        field.meaning = text;
        return field;
    }

    // The key as docs/records.md lists it; `constructed` is a record as its
    // reader's reset leaves it, which gives the default of an if-present key.
    template <class Record>
    KeyDescription describe(const Record& constructed) const {
        KeyDescription description;
        description.key = std::string(key);
        description.meaning = std::string(meaning);
        SchemaDescription::describeType<Member>(description);
        if constexpr (SchemaRules::IsOptional<ReadRule>::value) {
            if constexpr (std::is_same_v<decltype(readRule.defaultValue), SchemaRules::ValueInitialized>) {
                description.defaultValue = SchemaDescription::defaultText(Member());
            } else {
                description.defaultValue = SchemaDescription::defaultText(static_cast<Member>(readRule.defaultValue));
            }
        } else if constexpr (std::is_same_v<ReadRule, SchemaRules::Required>) {
            description.reading = KeyDescription::Reading::kRequired;
        } else if constexpr (std::is_same_v<ReadRule, SchemaRules::NotRead>) {
            description.reading = KeyDescription::Reading::kNotRead;
        } else {
            description.defaultValue = SchemaDescription::defaultText(constructed.*member);
        }
        if constexpr (std::is_same_v<WriteRule, SchemaRules::NeverWritten>) {
            description.writing = KeyDescription::Writing::kNever;
        } else if constexpr (!std::is_same_v<WriteRule, SchemaRules::AlwaysWritten>) {
            description.writing = KeyDescription::Writing::kSometimes;
        }
        return description;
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

    // Whether `source` holds this key with a value that is neither null nor
    // of the kind the member accepts: a value the reader replaces with its
    // default or passes over. Nested records are not looked into.
    bool holdsWrongKind(const nlohmann::json& source) const {
        if constexpr (FieldDetail::kIsRecord<Member> || std::is_same_v<ReadRule, SchemaRules::NotRead>) {
            return false;
        } else {
            const nlohmann::json* value = FieldDetail::findKey(source, key);
            if (value == nullptr || value->is_null()) {
                return false;
            }
            Member scratch{};
            try {
                return !FieldDetail::convert(*value, scratch);
            } catch (const std::exception&) {
                return true;
            }
        }
    }

    template <class Record>
    void write(nlohmann::json::object_t& target, const Record& record) const {
        if (writeRule(record)) {
            putValue(target.emplace(key, nullptr).first->second, record.*member);
        }
    }

    // Appends the key (when its write rule holds) to an object that keeps
    // its keys in the order added.
    template <class Record>
    void writeInOrder(nlohmann::ordered_json& target, const Record& record) const {
        if (writeRule(record)) {
            nlohmann::json value;
            putValue(value, record.*member);
            target[std::string(key)] = nlohmann::ordered_json(value);
        }
    }
};

template <class Owner, class Member, class Default>
constexpr auto optionalField(std::string_view key, Member Owner::*member, Default defaultValue) {
    return SchemaField<Owner, Member, SchemaRules::Optional<Default>>{key, member, {defaultValue}, {}, {}};
}
template <class Owner, class Member>
constexpr auto optionalField(std::string_view key, Member Owner::*member) {
    return SchemaField<Owner, Member, SchemaRules::Optional<SchemaRules::ValueInitialized>>{key, member, {}, {}, {}};
}
template <class Owner, class Member>
constexpr auto ifPresentField(std::string_view key, Member Owner::*member) {
    return SchemaField<Owner, Member, SchemaRules::IfPresent>{key, member, {}, {}, {}};
}
template <class Owner, class Member, class FlagOwner>
constexpr auto ifPresentWithFlagField(std::string_view key, Member Owner::*member, bool FlagOwner::*flag) {
    return SchemaField<Owner, Member, SchemaRules::IfPresentWithFlag<FlagOwner>>{key, member, {flag}, {}, {}};
}
template <class Owner, class Member>
constexpr auto requiredField(std::string_view key, Member Owner::*member) {
    return SchemaField<Owner, Member, SchemaRules::Required>{key, member, {}, {}, {}};
}
// Written (always unless restricted) but never read.
template <class Owner, class Member>
constexpr auto notReadField(std::string_view key, Member Owner::*member) {
    return SchemaField<Owner, Member, SchemaRules::NotRead>{key, member, {}, {}, {}};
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

    // The first key, in the reader's order, that `source` holds with a value
    // neither null nor of the kind its member accepts (see holdsWrongKind);
    // empty when there is none. For records whose every key must be obeyed,
    // where a default in place of a value given would change the meaning.
    std::string_view firstKeyOfWrongKind(const nlohmann::json& source) const {
        std::string_view found;
        const auto look = [&](const auto& field) {
            if (found.empty() && field.holdsWrongKind(source)) {
                found = field.key;
            }
        };
        std::apply([&](const Fields&... field) { (look(field), ...); }, fields_);
        return found;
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

    // Appends the fields whose write rule holds to `target`, which must be an
    // object, in the table's order (the text keeps that order).
    void writeMembersInOrder(nlohmann::ordered_json& target, const Record& record) const {
        std::apply([&](const Fields&... field) { (field.writeInOrder(target, record), ...); }, fields_);
    }

    // Adds the record to `catalog` under `name` with every field's key
    // description, in the reader's order.
    void describeTo(RecordCatalog& catalog, std::string_view name, std::string_view summary) const {
        Record constructed;
        resetRecord(constructed);
        RecordDescription record{std::string(name), std::string(summary), &typeid(Record), {}};
        std::apply([&](const Fields&... field) { (record.keys.push_back(field.describe(constructed)), ...); },
                   fields_);
        catalog.add(std::move(record));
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
