// A JSON value held by pointer, so that a header declaring one needs only
// <nlohmann/json_fwd.hpp>. Records use it for members whose value is any JSON
// (the base's `attached`, a module's "configuration"); code that reads or
// changes the value includes <nlohmann/json.hpp> and works on get().
//
// A plain value like the records that hold it: copies are deep, one thread
// uses it at a time. A default-constructed JsonValue is null and allocates
// nothing; a moved-from one is null.
#pragma once

#include <iosfwd>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <type_traits>
#include <utility>

namespace ConfigurationObjects {

class JsonValue {
public:
    // Every constructor and assignment is defined in JsonValue.cpp, where
    // nlohmann::json is complete: each may have to destroy a value.
    JsonValue() noexcept;
    explicit JsonValue(const nlohmann::json& value);
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    // The value; a shared null when nothing was stored.
    const nlohmann::json& get() const noexcept;
    // The value for changing it in place; stores a null value first when
    // nothing was stored.
    nlohmann::json& get();

    bool is_null() const noexcept;
    // Compact text, as nlohmann::json::dump() gives it (throws on text that is
    // not UTF-8).
    std::string dump() const;

    // The members below take anything nlohmann::json accepts; they are
    // templates so that only their callers need <nlohmann/json.hpp>.
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, JsonValue>)
    JsonValue& operator=(T&& value) {
        get() = std::forward<T>(value);
        return *this;
    }

    // Member access as nlohmann::json's: a null value becomes an object.
    template <class Key>
    nlohmann::json& operator[](Key&& key) {
        return get()[std::forward<Key>(key)];
    }

    // The value's kind, nlohmann::json::value_t.
    template <class Json = nlohmann::json>
    auto type() const noexcept {
        return static_cast<const Json&>(get()).type();
    }

    friend bool operator==(const JsonValue& a, const JsonValue& b) noexcept;

    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, JsonValue>)
    friend bool operator==(const JsonValue& a, const T& b) noexcept {
        return a.get() == b;
    }

private:
    std::unique_ptr<nlohmann::json> value_;
};

// Writes the compact text (with invalid UTF-8 replaced), for diagnostics.
std::ostream& operator<<(std::ostream& out, const JsonValue& value);

}  // namespace ConfigurationObjects
