#include "config/JsonText.h"

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace ConfigurationObjects {
namespace {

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
    // `position` counts the characters read, the one that failed included
    // (past the end when the text ran out).
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        charactersRead_ = position;
        syntaxError_ = true;
        return false;
    }

    // Runs the parser; afterwards the accessors tell what stopped it.
    void run(std::string_view text) {
        try {
            parsed_ = nlohmann::json::sax_parse(text.begin(), text.end(), this, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
        } catch (const std::exception&) {
            // Out of memory: nothing more to report than the length.
        }
    }
    bool parsed() const { return parsed_; }
    bool syntaxError() const { return syntaxError_; }
    bool tooDeep() const { return tooDeep_; }
    std::size_t charactersRead() const { return charactersRead_; }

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
    bool parsed_ = false;
    bool tooDeep_ = false;
    bool syntaxError_ = false;
    std::size_t charactersRead_ = 0;
};

}  // namespace

// Done before parsing so that a deep text is refused before any tree is built
// (the library's copy, dump and comparison recurse per level).
bool nestsDeeperThan(std::string_view text, int maxDepth) noexcept {
    int depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        switch (c) {
            case '"':
                while (p < end) {
                    const char s = *p++;
                    if (s == '"') {
                        break;
                    }
                    if (s == '\\' && p < end) {
                        ++p;
                    }
                }
                break;
            case '[':
            case '{':
                if (++depth > maxDepth) {
                    return true;
                }
                break;
            case ']':
            case '}':
                --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

bool parseJsonText(std::string_view text, nlohmann::json& out, int maxDepth) noexcept {
    if (nestsDeeperThan(text, maxDepth)) {
        return false;
    }
    try {
        nlohmann::json document = nlohmann::json::parse(text.begin(), text.end(), /*cb=*/nullptr,
                                                        /*allow_exceptions=*/false, /*ignore_comments=*/false);
        if (document.is_discarded()) {
            return false;
        }
        out = std::move(document);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string describeJsonParseFailure(std::string_view text) noexcept {
    try {
        if (text.empty()) {
            return "empty";
        }
        ParseFailureFinder finder;
        finder.run(text);
        if (finder.syntaxError()) {
            if (finder.charactersRead() > text.size()) {
                return "unexpected end of text";
            }
            const std::size_t offset = finder.charactersRead() > 0 ? finder.charactersRead() - 1 : 0;
            return "syntax error at byte offset " + std::to_string(offset);
        }
        if (finder.tooDeep()) {
            return "nesting deeper than " + std::to_string(kMaxJsonNestingDepth) + " levels";
        }
        return finder.parsed() ? std::string() : std::string("not readable");
    } catch (const std::exception&) {
        return "not readable";
    }
}

bool writeJsonText(const nlohmann::json& value, int indent, std::string& out) noexcept {
    try {
        out =
            value.dump(indent < 0 ? -1 : indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string dumpJsonText(const nlohmann::json& value, int indent) noexcept {
    std::string text;
    if (!writeJsonText(value, indent, text)) {
        return "{}";
    }
    return text;
}

}  // namespace ConfigurationObjects
