#include "foundation/StringUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Encoding.h"
#include "support/PythonOracle.h"

namespace {

using Pieces = std::vector<std::string>;

using testsupport::runPython;

TEST(StringUtilsTest, ParseInt) {
    struct Case {
        const char* text;
        bool accepted;
        std::int32_t value;
    };
    const Case cases[] = {
        {"-17", true, -17},
        {" 42", true, 42},
        {"\t\n+7", true, 7},
        {"000123", true, 123},
        {"-0", true, 0},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, std::numeric_limits<std::int32_t>::min()},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999999", false, 0},
        {"12a", false, 0},
        {"1 ", false, 0},
        {"1.5", false, 0},
        {"0x10", false, 0},
        {"- 1", false, 0},
        {"--1", false, 0},
        {"-", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {nullptr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        std::int32_t value = 99;
        EXPECT_EQ(Utils::parseInt(c.text, value), c.accepted);
        EXPECT_EQ(value, c.accepted ? c.value : 99);  // untouched on failure
        EXPECT_EQ(Utils::toIntOr(c.text, -5), c.accepted ? c.value : -5);
    }
}

TEST(StringUtilsTest, ParseUnsigned) {
    struct Case {
        const char* text;
        bool accepted;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"4294967295", true, 4294967295u},
        {"  0", true, 0},
        {"+5", true, 5},
        {"4294967296", false, 0},
        {"-1", false, 0},
        {"-0", false, 0},
        {" -1", false, 0},
        {"7 ", false, 0},
        {"", false, 0},
        {nullptr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        std::uint32_t value = 99;
        EXPECT_EQ(Utils::parseUnsigned(c.text, value), c.accepted);
        EXPECT_EQ(value, c.accepted ? c.value : 99u);
        EXPECT_EQ(Utils::toUnsignedOr(c.text, 3), c.accepted ? c.value : 3u);
    }
}

TEST(StringUtilsTest, WideToUtf8) {
    EXPECT_EQ(Utils::wideToUtf8(u"abc"), "abc");
    EXPECT_EQ(Utils::wideToUtf8(u"h\u00e9\u4e2d\U0001F600"), "h\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(Utils::wideToUtf8(u"\U0010FFFF"), "\xF4\x8F\xBF\xBF");
    // Unpaired surrogates become U+FFFD; the unit after a lone high surrogate is kept.
    const char16_t loneHigh[] = {u'a', 0xD83D, u'b', 0};
    const char16_t loneHighAtEnd[] = {0xD83D, 0};
    const char16_t loneLow[] = {0xDE00, u'c', 0};
    const char16_t reversedPair[] = {0xDE00, 0xD83D, 0};
    EXPECT_EQ(Utils::wideToUtf8(loneHigh), "a\uFFFDb");
    EXPECT_EQ(Utils::wideToUtf8(loneHighAtEnd), "\xEF\xBF\xBD");
    EXPECT_EQ(Utils::wideToUtf8(loneLow), "\uFFFDc");
    EXPECT_EQ(Utils::wideToUtf8(reversedPair), "\uFFFD\uFFFD");
    EXPECT_EQ(Utils::wideToUtf8(u""), "");
    EXPECT_EQ(Utils::wideToUtf8(nullptr), "");
}

// Hand-picked and random byte strings, each checked against python3's UTF-8
// decoder: strict decoding tells validity, the "replace" handler the repair.
TEST(StringUtilsTest, Utf8CheckAndRepairMatchPython) {
    std::vector<std::string> texts = {
        "",
        "plain ascii",
        std::string("nul\0inside", 10),
        "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",  // 2, 3, 4 bytes, U+10FFFF
        "\xC0\x80",                                              // overlong NUL
        "\xE0\x80\x80",                                          // overlong 3-byte
        "\xF0\x80\x80\x80",                                      // overlong 4-byte
        "\xED\xA0\x80",                                          // surrogate
        "\xF4\x90\x80\x80",                                      // above U+10FFFF
        "\xF5\x80",
        "\x80\xBF",
        "a\xE2\x82",     // cut at the end
        "\xE2\x82\x41",  // cut in the middle
        "\xF0\x9F\x98",
        "\xFF\xFE",
    };
    std::mt19937 random(7);
    const std::uint8_t interesting[] = {0x41, 0x00, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                        0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    for (int i = 0; i < 500; ++i) {
        std::string text(random() % 12, '\0');
        for (char& c : text) {
            c = static_cast<char>(interesting[random() % sizeof(interesting)]);
        }
        texts.push_back(text);
    }
    std::string input;
    for (const std::string& text : texts) {
        input += std::to_string(text.size()) + "\n" + text;
    }
    const std::string script = R"(
import sys
data = open(sys.argv[1], 'rb').read()
while data:
    header, _, data = data.partition(b'\n')
    n = int(header)
    chunk, data = data[:n], data[n:]
    try:
        chunk.decode('utf-8')
        valid = 1
    except UnicodeDecodeError:
        valid = 0
    print(valid, chunk.decode('utf-8', 'replace').encode('utf-8').hex().upper() or '-')
)";
    std::istringstream lines(runPython(script, input));
    for (const std::string& text : texts) {
        const std::string hex = Utils::bytesToHex(text.data(), text.size());
        SCOPED_TRACE("input " + hex);
        int valid = -1;
        std::string repaired;
        ASSERT_TRUE(lines >> valid >> repaired) << "python3 gave no answer";
        EXPECT_EQ(Utils::isValidUtf8(text), valid == 1);
        const std::string ours = Utils::replaceInvalidUtf8(text);
        EXPECT_EQ(ours.empty() ? "-" : Utils::bytesToHex(ours.data(), ours.size()), repaired);
        EXPECT_TRUE(Utils::isValidUtf8(ours));
    }
}

TEST(StringUtilsTest, CopyUtf8TruncatedCutsAtCharacterBoundaries) {
    struct Case {
        const char* source;
        std::size_t capacity;
        std::string expected;
    };
    const Case cases[] = {
        {"a\xC3\xA9\xC3\xA9", 4, "a\xC3\xA9"},  // a and the first 2-byte character
        {"a\xC3\xA9\xC3\xA9", 6, "a\xC3\xA9\xC3\xA9"},
        {"a\xC3\xA9\xC3\xA9", 5, "a\xC3\xA9"},
        {"abcd", 4, "abc"},  // room is left for the terminator
        {"abc", 4, "abc"},
        {"\U0001F600b", 4, ""},
        {"\U0001F600b", 5, "\U0001F600"},
        {"\x80\x80\x80\x80\x80", 3, ""},  // continuation bytes only
        {"abc", 1, ""},
        {nullptr, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source != nullptr ? c.source : "(null)");
        // Exactly `capacity` bytes, so ASan sees any write past the field.
        auto field = std::make_unique<char[]>(c.capacity);
        std::memset(field.get(), '#', c.capacity);
        EXPECT_EQ(Utils::copyUtf8Truncated(field.get(), c.source, c.capacity, true), field.get());
        EXPECT_EQ(std::string(field.get()), c.expected);

        std::memset(field.get(), '#', c.capacity);
        Utils::copyUtf8Truncated(field.get(), c.source, c.capacity, false);
        EXPECT_EQ(std::string(field.get(), c.expected.size()), c.expected);
        if (c.expected.size() < c.capacity) {
            EXPECT_EQ(field[c.expected.size()], '#') << "terminator written";
        }
    }
}

TEST(StringUtilsTest, CopyUtf8TruncatedEdges) {
    char field[2] = {'#', '#'};
    Utils::copyUtf8Truncated(field, "abc", 0, true);
    EXPECT_EQ(field[0], '#');
    EXPECT_EQ(Utils::copyUtf8Truncated(nullptr, "abc", 4, true), nullptr);

    // A source without a terminator is read no further than the capacity.
    const std::size_t capacity = 8;
    auto unterminated = std::make_unique<char[]>(capacity);
    std::memset(unterminated.get(), 'x', capacity);
    char out[capacity];
    Utils::copyUtf8Truncated(out, unterminated.get(), capacity, true);
    EXPECT_EQ(std::string(out), "xxxxxxx");
}

TEST(StringUtilsTest, Split) {
    struct Case {
        std::string_view text;
        std::string_view delimiters;
        Pieces forward;
    };
    const Case cases[] = {
        {"a,,b,", ",", {"a", "b"}},
        {",a", ",", {"a"}},
        {"a b;c", " ;", {"a", "b", "c"}},
        {"whole", ",", {"whole"}},
        {"whole", "", {"whole"}},
        {",,,", ",", {}},
        {"", ",", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(Utils::split(c.text, c.delimiters), c.forward);
        const Pieces backward(c.forward.rbegin(), c.forward.rend());
        EXPECT_EQ(Utils::split(c.text, c.delimiters, true), backward);
    }
}

TEST(StringUtilsTest, TrimCrlfAndReplace) {
    const std::tuple<std::string, std::string_view, std::string> trims[] = {
        {"  a b  ", " ", "a b"}, {"xxaxbxx", "x", "axb"}, {"xyx", "xy", ""}, {"", "x", ""}, {"abc", "", "abc"},
    };
    for (auto [text, characters, expected] : trims) {
        Utils::trim(text, characters);
        EXPECT_EQ(text, expected);
    }
    std::string blank = "\t a\r\n\v\f";
    Utils::trim(blank);
    EXPECT_EQ(blank, "a");

    const std::pair<std::string, std::string> crlfs[] = {
        {"a\r\nb\r\n", "a\nb\n"}, {"\r\r\n", "\r\n"}, {"\n\r", "\n\r"}, {"\r", "\r"}, {"", ""},
    };
    for (auto [text, expected] : crlfs) {
        Utils::crlfToLf(text);
        EXPECT_EQ(text, expected);
    }

    EXPECT_EQ(Utils::replaceAll("aaa", "a", "aa"), "aaaaaa");  // inserted text is not rescanned
    EXPECT_EQ(Utils::replaceAll("aaaa", "aa", "b"), "bb");
    EXPECT_EQ(Utils::replaceAll("abcabc", "bc", ""), "aa");
    EXPECT_EQ(Utils::replaceAll("$HOME/x", "$HOME", "/root"), "/root/x");
    EXPECT_EQ(Utils::replaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(Utils::replaceAll("", "a", "x"), "");
}

TEST(StringUtilsTest, EscapedForLogShowsNoControlCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"Fail\ned\x1b[2J", "Fail\\ned\\x1b[2J"},
        {"a\\b", "a\\\\b"},
        {"\r\t\x7f\x01", "\\r\\t\\x7f\\x01"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xFF"},  // bytes from 0x80 up stay
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Utils::escapedForLog(text), expected);
    }
    // Every byte value: none below 0x20 and no 0x7F comes out.
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    const std::string escaped = Utils::escapedForLog(all, all.size());
    for (const char c : escaped) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b >= 0x20 && b != 0x7F) << static_cast<int>(b);
    }
    // The limit counts bytes of the text, not of the escaped result.
    EXPECT_EQ(Utils::escapedForLog(std::string(200, 'x')), std::string(128, 'x') + "...");
    EXPECT_EQ(Utils::escapedForLog("\n\n\n", 2), "\\n\\n...");
    EXPECT_EQ(Utils::escapedForLog("abc", 3), "abc");
}

TEST(StringUtilsTest, FindAttributeValue) {
    struct Case {
        const char* text;
        const char* name;
        std::size_t bufferSize;
        bool found;
        std::string value;
    };
    const Case cases[] = {
        {"host = \"a b\";x=1", "host", 16, true, "a b"},
        {"host = \"a b\";x=1", "HOST", 16, true, "a b"},
        {"host = \"a b\";x=1", "x", 16, true, "1"},
        {"host = \"a b\";x=1", "y", 16, false, ""},
        {"max-age=1800, other", "max-age", 255, true, "1800"},
        {"CACHE-CONTROL: MAX-AGE = 60", "max-age", 255, true, "60"},
        {"k='say \"hi\"' z", "k", 16, true, "say \"hi\""},
        {"k=\"it's\"", "k", 16, true, "it's"},
        {"k='open to the end", "k", 32, true, "open to the end"},
        {"k=v\tw", "k", 16, true, "v"},
        {"k=value", "k", 3, true, "val"},
        {"k=value", "k", 0, true, ""},
        {"k :=1", "k", 16, true, ""},
        {"k", "k", 16, true, ""},
        {"k=", "k", 16, true, ""},
        {"k=  ", "k", 16, true, ""},
        {"k=\"", "k", 16, true, ""},
        {"kk=2", "kk", 16, true, "2"},
        {"xk=1;k=2", "k", 16, true, "1"},  // the first occurrence counts
        {"aab=1", "ab", 16, true, "1"},    // a failed partial match restarts one character on
        {"k=1", "", 16, false, ""},
        {"k=1", nullptr, 16, false, ""},
        {nullptr, "k", 16, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text != nullptr ? c.text : "(null)") + " / " +
                     (c.name != nullptr ? c.name : "(null)"));
        // Exactly `bufferSize` bytes, so ASan sees any write past the buffer.
        auto buffer = std::make_unique<char[]>(c.bufferSize);
        bool found = !c.found;
        const std::size_t count = Utils::findAttributeValue(c.text, c.name, buffer.get(), c.bufferSize, found);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(std::string(buffer.get(), count), c.value);
    }
    bool found = false;
    EXPECT_EQ(Utils::findAttributeValue("k=1", "k", nullptr, 4, found), 0u);
    EXPECT_TRUE(found);
}

}  // namespace
