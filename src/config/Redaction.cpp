/*
 * Parses a configuration text into a JSON tree, masks secrets in that tree in place and dumps it
 * again as compact text. Masking goes by key name first and then, for the remaining text values,
 * by whether they hold a PEM private key. A text that fails to parse skips the walk and yields
 * only a description of the failure.
 */
#include "config/Redaction.h"

#include <array>
#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>

#include "config/JsonText.h"
#include "config/PemText.h"

namespace ConfigurationObjects {
namespace {

constexpr std::array<std::string_view, 4> kSecretKeys = {"key", "certificateKey", "cryptoPassword", "password"};

bool isSecretKey(std::string_view key) {
    for (const std::string_view secret : kSecretKeys) {
        if (key == secret) {
            return true;
        }
    }
    return false;
}

bool holdsNothing(const nlohmann::json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Recursion is bounded by the parser's nesting limit.
void redact(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.get_ref<nlohmann::json::object_t&>()) {
            // The key decides before the member is looked into, so an object or array under a
            // secret key is replaced whole: {"password":["a","b"]} becomes {"password":"***"}.
            // Null and empty text go to the other branch.
            if (isSecretKey(key) && !holdsNothing(member)) {
                member = kRedactedValue;
            } else {
                redact(member);
            }
        }
    } else if (value.is_array()) {
        for (nlohmann::json& element : value.get_ref<nlohmann::json::array_t&>()) {
            redact(element);
        }
    } else if (value.is_string() && holdsPemPrivateKey(value.get_ref<const std::string&>())) {
        value = kRedactedValue;
    }
}

// The length and the reason, never any of the text's bytes.
std::string describeUnparsable(std::string_view text) {
    std::string reason = describeJsonParseFailure(text);
    if (reason.empty()) {
        reason = "not readable";  // memory ran out in parseJsonText alone
    }
    return "<unparsable JSON text: " + std::to_string(text.size()) + " bytes, " + reason + ">";
}

}  // namespace

std::string redactSecrets(std::string_view jsonText) noexcept {
    try {
        nlohmann::json value;
        // On failure, whatever `value` holds by then is neither walked nor dumped.
        if (!parseJsonText(jsonText, value)) {
            return describeUnparsable(jsonText);
        }
        redact(value);
        return dumpJsonText(value, -1);
    } catch (const std::exception&) {
        // Out of memory; short enough to need no allocation.
        return "<unprintable>";
    }
}

}  // namespace ConfigurationObjects
