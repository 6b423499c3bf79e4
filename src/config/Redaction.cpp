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

// Finds where and why a text failed to parse without keeping any of it: the
// library's own error message quotes the text, so only the position is used.
class ParseFailureFinder : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        errorPosition_ = position;
        syntaxError_ = true;
        return false;
    }

    // Runs the parser; afterwards the accessors tell what stopped it.
    void run(std::string_view text) {
        try {
            nlohmann::json::sax_parse(text.begin(), text.end(), this, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
        } catch (const std::exception&) {
            // Out of memory: nothing more to report than the length.
        }
    }
    bool syntaxError() const { return syntaxError_; }
    bool tooDeep() const { return tooDeep_; }
    std::size_t errorPosition() const { return errorPosition_; }

private:
    bool enter() {
        if (++depth_ > kMaxJsonNestingDepth) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    bool tooDeep_ = false;
    bool syntaxError_ = false;
    std::size_t errorPosition_ = 0;
};

std::string describeUnparsable(std::string_view text) {
    std::string reason;
    if (text.empty()) {
        reason = "empty";
    } else {
        ParseFailureFinder finder;
        finder.run(text);
        if (finder.syntaxError()) {
            reason = "syntax error at byte " + std::to_string(finder.errorPosition());
        } else if (finder.tooDeep()) {
            reason = "nesting deeper than " + std::to_string(kMaxJsonNestingDepth) + " levels";
        } else {
            reason = "not readable";
        }
    }
    return "<unparsable JSON text: " + std::to_string(text.size()) + " bytes, " + reason + ">";
}

}  // namespace

std::string redactSecrets(std::string_view jsonText) noexcept {
    try {
        nlohmann::json value;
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
