// How one record member is read from and written to JSON: the values each
// member type accepts, the optional / if-present / required rules and the
// forms the writer produces. Record .cpp files use these through
// config/RecordSchema.h; other code may call them directly to read single keys
// by the same rules. Nothing here logs; only getRequired throws.
//
// Member types and the JSON values they accept:
//   bool                          boolean
//   std::string                   text (the bytes as they are)
//   integers of up to 32 bits     boolean (false 0, true 1) or number
//   std::int64_t, std::uint64_t   number (not boolean)
//   enumerations (int32 based)    number (not boolean)
//   float                         boolean (0 or 1) or number: the nearest float,
//                                 +-FLT_MAX beyond the float range
//   double                        number (not boolean): the nearest double
//   std::vector<E>                array whose every element E accepts
//   records                       any value: the record's reader runs on it
//   nlohmann::json, JsonValue     any value, copied
// Null is accepted only by records, nlohmann::json and JsonValue; a text of
// digits is not a number.
//
// Integer conversions: an integer value keeps its low bits (two's complement
// wrap to the member's width: 65537 into 16 bits gives 1, -1 into uint32 gives
// 4294967295). A floating value is truncated toward zero; a result within
// [-2^63, 2^64) then keeps its low bits like an integer of that value, a result
// outside it saturates to the member's limits, and NaN gives 0.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/ConfigurationObjectBase.h"
#include "config/JsonValue.h"

namespace ConfigurationObjects {

// A required key was absent, unreadable, or the value read was not an object.
// It ends the read of the record that owns the key and is caught by the
// nearest guard: deserialize, or the if-present read of the nested record or
// array that contains the record. A reader called directly passes it on.
class RequiredKeyMissing : public std::exception {
public:
    const char* what() const noexcept override { return "required key missing or unreadable"; }
};

namespace FieldDetail {

template <class T>
inline constexpr bool kIsRecord = std::is_base_of_v<ConfigurationObjectBase, T>;

template <class T>
struct VectorTraits {
    static constexpr bool kIsVector = false;
};
template <class E, class A>
struct VectorTraits<std::vector<E, A>> {
    static constexpr bool kIsVector = true;
    using Element = E;
};

template <class T>
inline constexpr bool kUnsupported = false;

// The value under `key` when `source` is an object that holds it, else null.
inline const nlohmann::json* findKey(const nlohmann::json& source, std::string_view key) {
    if (!source.is_object()) {
        return nullptr;
    }
    const auto& object = source.get_ref<const nlohmann::json::object_t&>();
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

template <class Int>
Int integerFromFloating(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double kTwoTo63 = 9223372036854775808.0;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    const double whole = std::trunc(value);
    if (whole >= -kTwoTo63 && whole < kTwoTo63) {
        return static_cast<Int>(static_cast<std::int64_t>(whole));
    }
    if (whole >= 0 && whole < kTwoTo64) {
        return static_cast<Int>(static_cast<std::uint64_t>(whole));
    }
    return whole < 0 ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
}

template <class Int>
bool readInteger(const nlohmann::json& value, bool acceptBoolean, Int& out) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::boolean:
            if (!acceptBoolean) {
                return false;
            }
            out = value.get<bool>() ? 1 : 0;
            return true;
        case Type::number_integer:
            out = static_cast<Int>(value.get<nlohmann::json::number_integer_t>());
            return true;
        case Type::number_unsigned:
            out = static_cast<Int>(value.get<nlohmann::json::number_unsigned_t>());
            return true;
        case Type::number_float:
            out = integerFromFloating<Int>(value.get<nlohmann::json::number_float_t>());
            return true;
        default:
            return false;
    }
}

inline bool readFloating(const nlohmann::json& value, bool acceptBoolean, double& out) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::boolean:
            if (!acceptBoolean) {
                return false;
            }
            out = value.get<bool>() ? 1.0 : 0.0;
            return true;
        case Type::number_integer:
            out = static_cast<double>(value.get<nlohmann::json::number_integer_t>());
            return true;
        case Type::number_unsigned:
            out = static_cast<double>(value.get<nlohmann::json::number_unsigned_t>());
            return true;
        case Type::number_float:
            out = value.get<nlohmann::json::number_float_t>();
            return true;
        default:
            return false;
    }
}

inline float floatFromDouble(double value) {
    if (value > FLT_MAX) {
        return FLT_MAX;
    }
    if (value < -FLT_MAX) {
        return -FLT_MAX;
    }
    return static_cast<float>(value);
}

// Converts `value` into `out` when its kind is accepted; returns false and
// leaves `out` untouched otherwise. Arrays are built aside and replace `out`
// only when every element converted. The reader of a record element may throw.
template <class M>
bool convert(const nlohmann::json& value, M& out) {
    if constexpr (std::is_same_v<M, bool>) {
        if (!value.is_boolean()) {
            return false;
        }
        out = value.get<bool>();
        return true;
    } else if constexpr (std::is_same_v<M, std::string>) {
        if (!value.is_string()) {
            return false;
        }
        out = value.get_ref<const std::string&>();
        return true;
    } else if constexpr (std::is_same_v<M, nlohmann::json> || std::is_same_v<M, JsonValue>) {
        out = value;
        return true;
    } else if constexpr (std::is_enum_v<M>) {
        static_assert(std::is_same_v<std::underlying_type_t<M>, std::int32_t>,
                      "record enumerations have a signed 32-bit underlying type");
        std::int32_t raw = 0;
        if (!readInteger(value, /*acceptBoolean=*/false, raw)) {
            return false;
        }
        out = static_cast<M>(raw);
        return true;
    } else if constexpr (std::is_integral_v<M>) {
        return readInteger(value, /*acceptBoolean=*/sizeof(M) < 8, out);
    } else if constexpr (std::is_same_v<M, float>) {
        double wide = 0;
        if (!readFloating(value, /*acceptBoolean=*/true, wide)) {
            return false;
        }
        out = floatFromDouble(wide);
        return true;
    } else if constexpr (std::is_same_v<M, double>) {
        return readFloating(value, /*acceptBoolean=*/false, out);
    } else if constexpr (VectorTraits<M>::kIsVector) {
        using Element = typename VectorTraits<M>::Element;
        if (!value.is_array()) {
            return false;
        }
        const auto& elements = value.get_ref<const nlohmann::json::array_t&>();
        M fresh;
        fresh.reserve(elements.size());
        for (const nlohmann::json& element : elements) {
            if constexpr (kIsRecord<Element>) {
                from_json(element, fresh.emplace_back());
            } else {
                Element item{};
                if (!convert(element, item)) {
                    return false;
                }
                fresh.push_back(std::move(item));
            }
        }
        out = std::move(fresh);
        return true;
    } else {
        static_assert(kUnsupported<M>, "unsupported record member type");
        return false;
    }
}

}  // namespace FieldDetail

// The optional rule: `member` takes the converted value when `key` is present
// in `source` and its value is accepted; otherwise (absent, wrong kind, null,
// a failing array element) it takes `defaultValue`. Its previous value never
// survives. Returns whether the key's value was taken.
template <class M, class D = M>
bool getOptional(std::string_view key, M& member, const nlohmann::json& source, const D& defaultValue = D()) {
    static_assert(!FieldDetail::kIsRecord<M>, "a nested record is read if present or required");
    try {
        const nlohmann::json* value = FieldDetail::findKey(source, key);
        if (value != nullptr && FieldDetail::convert(*value, member)) {
            return true;
        }
    } catch (const std::exception&) {
        // An array element's record failed, or memory ran out: the default.
    }
    member = static_cast<M>(defaultValue);
    return false;
}

// The if-present rule: `member` changes only when `key` is present and its
// value reads without failure; otherwise it keeps its value. A nested record
// present under any value (null included) is read in place by its own reader;
// a required key failing inside it leaves it as far as it got. An array
// replaces `member` only when every element read. Returns whether the read
// happened and succeeded.
template <class M>
bool getIfPresent(std::string_view key, M& member, const nlohmann::json& source) {
    const nlohmann::json* value = FieldDetail::findKey(source, key);
    if (value == nullptr) {
        return false;
    }
    try {
        if constexpr (FieldDetail::kIsRecord<M>) {
            from_json(*value, member);
            return true;
        } else {
            return FieldDetail::convert(*value, member);
        }
    } catch (const std::exception&) {
        return false;
    }
}

// getIfPresent for a member with a companion presence flag: the flag becomes
// true when the key was present and read without failure, false otherwise.
template <class M>
bool getIfPresentWithFlag(std::string_view key, M& member, bool& present, const nlohmann::json& source) {
    present = getIfPresent(key, member, source);
    return present;
}

// The required rule: throws RequiredKeyMissing when `source` is not an object,
// `key` is absent or its value is not accepted. A nested record's reader runs
// unguarded, so a failure inside it passes on as well.
template <class M>
void getRequired(std::string_view key, M& member, const nlohmann::json& source) {
    const nlohmann::json* value = FieldDetail::findKey(source, key);
    if (value == nullptr) {
        throw RequiredKeyMissing();
    }
    if constexpr (FieldDetail::kIsRecord<M>) {
        from_json(*value, member);
    } else if (!FieldDetail::convert(*value, member)) {
        throw RequiredKeyMissing();
    }
}

// The writer's form of a member: bool as a boolean; signed integers and
// enumerations as signed integers; unsigned integers as unsigned integers;
// float widened to double, double as is; text as is; a record as what its
// writer makes; an array element by element; a JSON value unchanged.
template <class M>
void putValue(nlohmann::json& target, const M& member) {
    if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, std::string> || std::is_same_v<M, nlohmann::json> ||
                  std::is_same_v<M, double>) {
        target = member;
    } else if constexpr (std::is_same_v<M, JsonValue>) {
        target = member.get();
    } else if constexpr (std::is_enum_v<M>) {
        target = static_cast<nlohmann::json::number_integer_t>(member);
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
        target = static_cast<nlohmann::json::number_integer_t>(member);
    } else if constexpr (std::is_integral_v<M>) {
        target = static_cast<nlohmann::json::number_unsigned_t>(member);
    } else if constexpr (std::is_same_v<M, float>) {
        target = static_cast<double>(member);
    } else if constexpr (FieldDetail::kIsRecord<M>) {
        to_json(target, member);
    } else if constexpr (FieldDetail::VectorTraits<M>::kIsVector) {
        target = nlohmann::json::array();
        auto& elements = target.get_ref<nlohmann::json::array_t&>();
        elements.reserve(member.size());
        for (const auto& element : member) {
            putValue(elements.emplace_back(), element);
        }
    } else {
        static_assert(FieldDetail::kUnsupported<M>, "unsupported record member type");
    }
}

}  // namespace ConfigurationObjects
