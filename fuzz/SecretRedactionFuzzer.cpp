// The redaction every policy, identity and group text passes before it
// reaches a log line.
//
// The redacted text is compared with the parsed input member by member:
// secret members and private-key texts become "***" (secret members that
// hold nothing stay as they are), everything else is unchanged. A text that
// does not parse gives only its length and why parsing stopped (a syntax
// error at a byte inside the text, or its end).
//
// Input: the text.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "config/JsonText.h"
#include "config/Redaction.h"

namespace {

namespace co = ConfigurationObjects;

bool isSecretName(std::string_view name) {
    return name == "key" || name == "certificateKey" || name == "cryptoPassword" || name == "password";
}

// A PEM boundary "-----BEGIN <label>-----" whose label ends in "PRIVATE KEY".
bool holdsPrivateKey(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
        const std::size_t labelStart = at + kBegin.size();
        const std::size_t labelEnd = text.find("-----", labelStart);
        if (labelEnd != std::string_view::npos &&
            text.substr(labelStart, labelEnd - labelStart).ends_with("PRIVATE KEY")) {
            return true;
        }
    }
    return false;
}

// The reasons a description of an unparsable text may give: none quotes it,
// and a syntax error names a byte of the text.
bool isFailureReason(std::string_view reason, std::size_t size) {
    constexpr std::string_view kSyntaxError = "syntax error at byte offset ";
    if (reason == "empty>" || reason == "not readable>" || reason == "nesting deeper than 128 levels>" ||
        reason == "unexpected end of text>") {
        return true;
    }
    if (!reason.starts_with(kSyntaxError) || !reason.ends_with(">")) {
        return false;
    }
    const std::string position(reason.substr(kSyntaxError.size(), reason.size() - kSyntaxError.size() - 1));
    return !position.empty() && position.size() < 20 && position.find_first_not_of("0123456789") == std::string::npos &&
           std::stoull(position) < size;
}

bool holdsNothing(const nlohmann::json& value) {
    return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

void compare(const nlohmann::json& original, const nlohmann::json& redacted) {
    if (original.is_object()) {
        FUZZ_CHECK(redacted.is_object() && redacted.size() == original.size(), "objects keep their members");
        for (const auto& [name, member] : original.items()) {
            FUZZ_CHECK(redacted.contains(name), "members keep their names");
            const nlohmann::json& shown = redacted.at(name);
            if (isSecretName(name)) {
                FUZZ_CHECK(holdsNothing(member) ? shown == member : shown == co::kRedactedValue,
                           "secret members are hidden");
            } else {
                compare(member, shown);
            }
        }
    } else if (original.is_array()) {
        FUZZ_CHECK(redacted.is_array() && redacted.size() == original.size(), "arrays keep their elements");
        for (std::size_t i = 0; i < original.size(); ++i) {
            compare(original[i], redacted[i]);
        }
    } else if (original.is_string() && holdsPrivateKey(original.get_ref<const std::string&>())) {
        FUZZ_CHECK(redacted == co::kRedactedValue, "private keys are hidden");
    } else {
        FUZZ_CHECK(redacted == original, "other values are kept");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string redacted = co::redactSecrets(text);
    nlohmann::json original;
    if (!co::parseJsonText(text, original)) {
        const std::string opening = "<unparsable JSON text: " + std::to_string(size) + " bytes, ";
        FUZZ_CHECK(redacted.starts_with(opening), "the length first");
        FUZZ_CHECK(isFailureReason(std::string_view(redacted).substr(opening.size()), size), "then only the reason");
        return 0;
    }
    nlohmann::json shown;
    FUZZ_CHECK(co::parseJsonText(redacted, shown), "the redacted text parses");
    compare(original, shown);
    return 0;
}
