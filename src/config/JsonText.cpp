#include "config/JsonText.h"

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>

namespace ConfigurationObjects {
namespace {

// Counts bracket nesting outside strings. Exact for well-formed text; for
// malformed text the answer does not matter because the parser refuses it.
// Done before parsing so that a deep text is refused before any tree is built
// (the library's copy, dump and comparison recurse per level).
bool nestsDeeperThan(std::string_view text, int maxDepth) {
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

}  // namespace

bool parseJsonText(std::string_view text, nlohmann::json& out) noexcept {
    if (nestsDeeperThan(text, kMaxJsonNestingDepth)) {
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
