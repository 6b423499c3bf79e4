// Shared by the record tests: python3's json module as an independent judge of
// compact output, and texts that no record may accept.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"

namespace ConfigTesting {

// Fills `out` with python3's canonical form of `text` (keys sorted, or in
// the text's own order). False when python3 cannot be run or refuses the
// text.
inline bool pythonCanonicalJson(const std::string& text, std::string& out, bool sortKeys = true) {
    const testsupport::ScopedTempDir folder;
    if (!folder.ok()) {
        return false;
    }
    const std::string path = folder.file("oracle.json");
    std::ofstream(path, std::ios::binary) << text;
    testsupport::ShellResult result = testsupport::runShell(
        "PYTHONIOENCODING=utf-8 /usr/bin/python3 -c 'import json,sys; "
        "sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), "
        "separators=(\",\",\":\"), sort_keys=" +
        std::string(sortKeys ? "True" : "False") + ", ensure_ascii=False))' " + testsupport::shellQuote(path) +
        " 2>/dev/null");
    out = std::move(result.output);
    return result.exitCode == 0;
}

// Expects `text` to be exactly python3's canonical form of itself: one line,
// no white space, keys sorted, every value as python would print it.
inline void expectCanonicalJson(const std::string& text) {
    std::string canonical;
    ASSERT_TRUE(pythonCanonicalJson(text, canonical)) << "python3 refused: " << text;
    EXPECT_EQ(text, canonical);
}

// Expects `text` to be exactly python3's compact form of itself with its keys
// in the order they stand: for a text whose readers take the keys in order.
inline void expectCompactJsonInOrder(const std::string& text) {
    std::string compact;
    ASSERT_TRUE(pythonCanonicalJson(text, compact, /*sortKeys=*/false)) << "python3 refused: " << text;
    EXPECT_EQ(text, compact);
}

// Texts that are not one strict JSON document (or are too deep to take), each
// with a name for the failure message. A null text is tested separately.
// Built on each call: as the initialiser of a static, the deep texts would be
// worked out at compile time first (seconds in every test file).
inline std::vector<std::pair<std::string, std::string>> malformedTexts() {
    std::vector<std::pair<std::string, std::string>> list = {
        {"empty", ""},
        {"blank", "   "},
        {"truncated object", "{\"id\":\"a\""},
        {"truncated array", "[1,"},
        {"line comment", "{\"id\":\"a\"} // note"},
        {"block comment", "{/* note */\"id\":\"a\"}"},
        {"invalid UTF-8", "{\"id\":\"\xff\xfe\"}"},
        {"overlong UTF-8", "{\"id\":\"\xc0\xaf\"}"},
        {"two documents", "{} {}"},
        {"trailing comma", "{\"id\":\"a\",}"},
        {"single quotes", "{'id':'a'}"},
    };
    list.emplace_back("100000-deep nesting", std::string(100000, '[') + std::string(100000, ']'));
    std::string deepObject;
    for (int i = 0; i < 100000; ++i) {
        deepObject += "{\"a\":";
    }
    deepObject += "0" + std::string(100000, '}');
    list.emplace_back("100000-deep objects", std::move(deepObject));
    list.emplace_back("129-deep nesting", std::string(129, '[') + std::string(129, ']'));
    return list;
}

// The texts as the elements of one JSON array, so python3 judges them all in
// one run.
inline std::string asJsonArray(const std::vector<std::string>& texts) {
    std::string joined = "[";
    for (const std::string& text : texts) {
        joined.append(joined.size() > 1 ? "," : "").append(text);
    }
    return joined + "]";
}

}  // namespace ConfigTesting
