// The dynamic symbol table of libondrix.so, read with `nm -D`, against the
// public header: the library exports every ondrix*/Platform* function the
// header declares and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/FileContents.h"
#include "support/TestPaths.h"

namespace {

using testsupport::readFile;

// The header without its comments.
std::string withoutComments(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            out += ' ';
        } else if (text.compare(i, 2, "//") == 0) {
            i = std::min(text.find('\n', i), text.size()) - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Every function the header declares with ONDRIX_API: the last identifier
// before the first '(' that follows the marker (preprocessor lines skipped).
std::set<std::string> declaredFunctions() {
    const std::string header = withoutComments(readFile(testpaths::kOndrixPublicHeader));
    const std::string marker = "ONDRIX_API";
    std::set<std::string> names;
    for (std::size_t at = header.find(marker); at != std::string::npos; at = header.find(marker, at + 1)) {
        const std::size_t lineStart = header.rfind('\n', at) + 1;  // 0 on the first line
        if (header[header.find_first_not_of(" \t", lineStart)] == '#') {
            continue;
        }
        const std::size_t open = header.find('(', at);
        if (open == std::string::npos) {
            break;
        }
        std::size_t end = open;
        while (end > at && std::isspace(static_cast<unsigned char>(header[end - 1]))) {
            --end;
        }
        std::size_t begin = end;
        while (begin > at &&
               (std::isalnum(static_cast<unsigned char>(header[begin - 1])) || header[begin - 1] == '_')) {
            --begin;
        }
        names.insert(header.substr(begin, end - begin));
    }
    return names;
}

struct DynamicSymbols {
    std::set<std::string> functions;  // type T
    std::set<std::string> others;     // every other defined symbol, with its type
    int exitStatus = -1;
};

DynamicSymbols definedDynamicSymbols() {
    DynamicSymbols symbols;
    const std::string command = std::string("nm -D --defined-only '") + testpaths::kOndrixSharedLibrary + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return symbols;
    }
    char line[1024];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address;
        std::string type;
        std::string name;
        if (!(fields >> address >> type >> name)) {
            continue;
        }
        (type == "T" ? symbols.functions : symbols.others).insert(name + (type == "T" ? "" : " " + type));
    }
    symbols.exitStatus = pclose(pipe);
    return symbols;
}

TEST(ExportSymbolsTest, LibraryExportsExactlyTheHeaderFunctions) {
    const std::set<std::string> declared = declaredFunctions();
    // The header's sections: lifecycle, requests, devices, utilities, crypto,
    // certificate store, platform. A parse that finds few names is broken.
    ASSERT_GT(declared.size(), 100u);
    for (const std::string& name : declared) {
        EXPECT_TRUE(name.rfind("ondrix", 0) == 0 || name.rfind("Platform", 0) == 0) << name;
    }

    const DynamicSymbols exported = definedDynamicSymbols();
    ASSERT_EQ(exported.exitStatus, 0) << "nm failed on " << testpaths::kOndrixSharedLibrary;

    std::set<std::string> missing;
    for (const std::string& name : declared) {
        if (exported.functions.count(name) == 0) {
            missing.insert(name);
        }
    }
    std::set<std::string> extra;
    for (const std::string& name : exported.functions) {
        if (declared.count(name) == 0) {
            extra.insert(name);
        }
    }
    auto join = [](const std::set<std::string>& names) {
        std::string text;
        for (const std::string& name : names) {
            text += name + " ";
        }
        return text;
    };
    EXPECT_TRUE(missing.empty()) << "declared but not exported: " << join(missing);
    EXPECT_TRUE(extra.empty()) << "exported but not declared: " << join(extra);
    EXPECT_TRUE(exported.others.empty()) << "other exported symbols: " << join(exported.others);
}

}  // namespace
