// Reading and writing records the way the policy does (a parsed JSON value in,
// compact text out), and documents that hold every key with a value of the
// wrong kind.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "RecordTestSupport.h"
#include "config/JsonText.h"

namespace ConfigTesting {

// Parses `text` and runs Record's reader on it, starting from `record`.
template <class Record>
Record readRecord(const std::string& text, Record record = Record()) {
    nlohmann::json source;
    EXPECT_TRUE(ConfigurationObjects::parseJsonText(text, source)) << text;
    from_json(source, record);
    return record;
}

// Record's writer, as compact text.
template <class Record>
std::string writtenText(const Record& record) {
    nlohmann::json value;
    to_json(value, record);
    return ConfigurationObjects::dumpJsonText(value, -1);
}

// python3's canonical compact form of `text` (see RecordTestSupport.h), to
// compare written texts with. Fails the test when python3 cannot give it.
inline std::string canonicalByPython(const std::string& text) {
    std::string canonical;
    if (!pythonCanonicalJson(text, canonical)) {
        ADD_FAILURE() << "python3 is needed as the oracle; it refused: " << text;
        return "<no python3 canonical form>";
    }
    return canonical;
}

// `document` with every value that is not an object replaced by one that no
// member of that kind accepts (`nullOnly`: by null, which no scalar, text or
// array accepts). Objects keep their keys, so nested readers still run.
inline nlohmann::json withWrongKinds(const nlohmann::json& document, bool nullOnly) {
    if (document.is_object()) {
        nlohmann::json result = nlohmann::json::object();
        for (const auto& [key, value] : document.items()) {
            result[key] = withWrongKinds(value, nullOnly);
        }
        return result;
    }
    if (nullOnly) {
        return nullptr;
    }
    if (document.is_number()) {
        return "7";  // digits in a text are not a number
    }
    if (document.is_boolean()) {
        return "true";
    }
    if (document.is_string()) {
        return 7;
    }
    return nlohmann::json::object({{"0", document}});  // an object where an array belongs
}

// `document` with only its objects: every key whose value is not an object
// is dropped.
inline nlohmann::json objectsOnly(const nlohmann::json& document) {
    nlohmann::json result = nlohmann::json::object();
    for (const auto& [key, value] : document.items()) {
        if (value.is_object()) {
            result[key] = objectsOnly(value);
        }
    }
    return result;
}

// A value of the wrong kind counts as an absent key: `populated`, written and
// read back with every leaf of the wrong kind, writes the same text as a record
// read from the written document's bare objects. For records without free
// JSON members.
template <class Record>
void expectWrongKindsReadAsAbsent(const Record& populated) {
    nlohmann::json document;
    to_json(document, populated);
    const std::string expected = writtenText(readRecord<Record>(objectsOnly(document).dump()));
    for (const bool nullOnly : {false, true}) {
        const std::string mangled = withWrongKinds(document, nullOnly).dump();
        EXPECT_EQ(writtenText(readRecord<Record>(mangled)), expected) << mangled;
    }
}

}  // namespace ConfigTesting
