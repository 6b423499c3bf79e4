// JSON texts nested a given number of levels deep, for the tests of nesting
// limits.
#pragma once

#include <string>

namespace testsupport {

// `levels` arrays, one inside the other: "[[...]]".
inline std::string nestedArrays(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// `levels` objects, one inside the other under the key "a":
// {"a":{"a":...{}}}.
inline std::string nestedObjects(int levels) {
    std::string text;
    for (int level = 1; level < levels; ++level) {
        text += R"({"a":)";
    }
    return text + "{}" + std::string(levels - 1, '}');
}

}  // namespace testsupport
