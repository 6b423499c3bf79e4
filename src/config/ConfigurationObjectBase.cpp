/*
 * Turns records into JSON text and back without knowing their type: the header's templates hand in
 * a function that casts to the concrete record. A read parses first and touches the record only
 * once the text is valid. Exceptions from the hooks stop here and become false or "{}".
 */
#include "config/ConfigurationObjectBase.h"

#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "config/JsonText.h"

namespace ConfigurationObjects {

bool ConfigurationObjectBase::deserializeWith(const char* text, Reader read) {
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    nlohmann::json document;
    if (!parseJsonText(std::string_view(text, std::strlen(text)), document)) {
        return false;
    }
    // Required keys fail by exception; this is their outermost guard.
    try {
        read(document, *this);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string ConfigurationObjectBase::serializeWith(int indent, Writer write) const {
    try {
        nlohmann::json value;
        write(value, *this);
        return dumpJsonText(value, indent);
    } catch (const std::exception&) {
        return "{}";
    }
}

std::string ConfigurationObjectBase::serializeWrappedWith(std::string_view wrapperKey, int indent, Writer write) const {
    try {
        nlohmann::json value;
        write(value, *this);
        std::string text;
        // Checked before wrapping, so a failure gives a bare "{}" and not an empty object under
        // the key.
        if (!writeJsonText(value, indent, text)) {
            return "{}";
        }
        std::string wrapped;
        // The 5 counts the added {" and ": and }, so key "group" with text {} makes 5 + 2 + 5 = 12
        // characters. The key goes in unescaped and must need no escaping.
        wrapped.reserve(wrapperKey.size() + text.size() + 5);
        wrapped.append("{\"").append(wrapperKey).append("\":").append(text).append("}");
        return wrapped;
    } catch (const std::exception&) {
        return "{}";
    }
}

}  // namespace ConfigurationObjects
