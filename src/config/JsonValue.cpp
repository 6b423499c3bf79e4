/*
 * Holds a JSON value behind a pointer that stays empty until something is stored, with a shared
 * null standing in for the empty case on const access.
 */
#include "config/JsonValue.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace ConfigurationObjects {

JsonValue::JsonValue() noexcept = default;

JsonValue::JsonValue(JsonValue&& other) noexcept = default;

JsonValue::JsonValue(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}

JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        // The copy is built before the old value is freed, so a failed allocation leaves this
        // object as it was.
        value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
    }
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;

JsonValue::~JsonValue() = default;

const nlohmann::json& JsonValue::get() const noexcept {
    // One null serves every empty value, so reading never allocates and this overload can be
    // noexcept.
    static const nlohmann::json kNull;
    return value_ ? *value_ : kNull;
}

nlohmann::json& JsonValue::get() {
    if (!value_) {
        value_ = std::make_unique<nlohmann::json>();
    }
    return *value_;
}

bool JsonValue::is_null() const noexcept {
    return get().is_null();
}

std::string JsonValue::dump() const {
    return get().dump();
}

// An empty value equals one that stores null, since both sides go through get().
bool operator==(const JsonValue& a, const JsonValue& b) noexcept {
    return a.get() == b.get();
}

// With the replace handler a text that is not UTF-8 still prints, where dump() would throw.
std::ostream& operator<<(std::ostream& out, const JsonValue& value) {
    return out << value.get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ConfigurationObjects
