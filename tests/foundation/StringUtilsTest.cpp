/*
 * Checks the text functions of Utils: number parsing, UTF-8 conversion, repair and bounded
 * copying, splitting and replacing, escaping for logs and attribute lookup. Most tests walk a
 * table of inputs and expected results. Two tests also generate random texts from a fixed seed,
 * hand them to a python3 script in one length-prefixed input, and read back one answer line per
 * text in the same order, so both sides must keep that order. Where writes or reads past the end
 * matter, buffers are allocated on the heap at their exact size.
 */
#include "foundation/StringUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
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

// The whole text has to be one decimal 32-bit number. Leading blanks and a single sign are
// accepted; anything after the digits, even a space, is not. A number out of range is refused
// rather than clamped: 2147483648, one past the maximum, fails just like "12a".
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
        // Neither 99 nor the fallback -5 is an accepted value in the table, so a result cannot
        // match them by chance.
        std::int32_t value = 99;
        EXPECT_EQ(Utils::parseInt(c.text, value), c.accepted);
        EXPECT_EQ(value, c.accepted ? c.value : 99);  // untouched on failure
        EXPECT_EQ(Utils::toIntOr(c.text, -5), c.accepted ? c.value : -5);
    }
}

// Any minus sign is refused, even in "-0". The C function strtoul would take "-1" and wrap it
// round to a huge number. As above, the preset 99 and the fallback 3 are not among the accepted
// values.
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
    // One character for each UTF-8 length from one to four bytes. U+1F600 is the pair D83D DE00 in
    // UTF-16: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    EXPECT_EQ(Utils::wideToUtf8(u"h\u00e9\u4e2d\U0001F600"), "h\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    // The largest code point, from the highest pair, DBFF DFFF.
    EXPECT_EQ(Utils::wideToUtf8(u"\U0010FFFF"), "\xF4\x8F\xBF\xBF");
    // Unpaired surrogates become U+FFFD; the unit after a lone high surrogate is kept.
    const char16_t loneHigh[] = {u'a', 0xD83D, u'b', 0};
    const char16_t loneHighAtEnd[] = {0xD83D, 0};
    const char16_t loneLow[] = {0xDE00, u'c', 0};
    const char16_t reversedPair[] = {0xDE00, 0xD83D, 0};
    EXPECT_EQ(Utils::wideToUtf8(loneHigh), "a\uFFFDb");
    EXPECT_EQ(Utils::wideToUtf8(loneHighAtEnd), "\xEF\xBF\xBD");
    EXPECT_EQ(Utils::wideToUtf8(loneLow), "\uFFFDc");
    // Two surrogates in the wrong order do not combine: the low one stands alone, and so does the
    // high one at the end.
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
    // The fixed seed repeats the same texts on each run, so a failure can be reproduced.
    std::mt19937 random(7);
    // Values on the edges of the UTF-8 rules, so that short random strings often hit them: C0, C1,
    // F5 and FF are never valid, C2 is the first two-byte lead, and the byte after E0 must be at
    // least A0, after ED at most 9F, after F0 at least 90 and after F4 at most 8F.
    const std::uint8_t interesting[] = {0x41, 0x00, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                        0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    for (int i = 0; i < 500; ++i) {
        // 0 to 11 bytes, so empty texts occur as well.
        std::string text(random() % 12, '\0');
        for (char& c : text) {
            c = static_cast<char>(interesting[random() % sizeof(interesting)]);
        }
        texts.push_back(text);
    }
    std::string input;
    for (const std::string& text : texts) {
        // The length in front tells the script where each text ends, so NUL and other bytes need
        // no escaping.
        input += std::to_string(text.size()) + "\n" + text;
    }
    // Prints the validity and the repaired bytes in hex for each text. For E2 82 41 that is "0
    // EFBFBD41": the cut sequence becomes one U+FFFD and the A stays. An empty result is printed
    // as "-", because the >> below skips blanks and would otherwise take the next line's first
    // field.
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
        // ASSERT, because after a missing answer the following texts would be compared with the
        // wrong lines.
        ASSERT_TRUE(lines >> valid >> repaired) << "python3 gave no answer";
        EXPECT_EQ(Utils::isValidUtf8(text), valid == 1);
        const std::string ours = Utils::replaceInvalidUtf8(text);
        EXPECT_EQ(ours.empty() ? "-" : Utils::bytesToHex(ours.data(), ours.size()), repaired);
        // Repaired text must pass the check itself, whatever the input was.
        EXPECT_TRUE(Utils::isValidUtf8(ours));
    }
}

TEST(StringUtilsTest, CopyUtf8TruncatedCutsAtCharacterBoundaries) {
    struct Case {
        const char* source;
        // The size of the whole field, terminator included.
        std::size_t capacity;
        std::string expected;
    };
    // With capacity 5, four bytes are left for text. "a" and the first two-byte character take
    // three, the second would end at five, so the copy stops at three. For a text of continuation
    // bytes only, stepping back to a boundary ends at the start and nothing is copied.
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
        // The '#' fill shows which bytes the call has written.
        std::memset(field.get(), '#', c.capacity);
        EXPECT_EQ(Utils::copyUtf8Truncated(field.get(), c.source, c.capacity, true), field.get());
        EXPECT_EQ(std::string(field.get()), c.expected);

        std::memset(field.get(), '#', c.capacity);
        // Without a terminator the same characters are copied and its byte is still held back:
        // "abcd" into 4 bytes gives "abc" and leaves field[3] alone.
        Utils::copyUtf8Truncated(field.get(), c.source, c.capacity, false);
        EXPECT_EQ(std::string(field.get(), c.expected.size()), c.expected);
        if (c.expected.size() < c.capacity) {
            EXPECT_EQ(field[c.expected.size()], '#') << "terminator written";
        }
    }
}

TEST(StringUtilsTest, CopyUtf8TruncatedEdges) {
    char field[2] = {'#', '#'};
    // With capacity 0 there is no room even for the terminator, so nothing may be written although
    // it is requested.
    Utils::copyUtf8Truncated(field, "abc", 0, true);
    EXPECT_EQ(field[0], '#');
    EXPECT_EQ(Utils::copyUtf8Truncated(nullptr, "abc", 4, true), nullptr);

    // A source without a terminator is read no further than the capacity.
    const std::size_t capacity = 8;
    // Allocated at its exact size so that ASan also sees a read past the end. Of the 8 bytes, 7 go
    // to text and 1 to the terminator.
    auto unterminated = std::make_unique<char[]>(capacity);
    std::memset(unterminated.get(), 'x', capacity);
    char out[capacity];
    Utils::copyUtf8Truncated(out, unterminated.get(), capacity, true);
    EXPECT_EQ(std::string(out), "xxxxxxx");
}

// Each character of the delimiters separates by itself, as "a b;c" with " ;" shows. Empty pieces
// are dropped, so ",,," gives none, and without delimiters the text stays in one piece.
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
        // The third argument reverses the order of the pieces, not the characters in them.
        const Pieces backward(c.forward.rbegin(), c.forward.rend());
        EXPECT_EQ(Utils::split(c.text, c.delimiters, true), backward);
    }
}

TEST(StringUtilsTest, TrimCrlfAndReplace) {
    // The second text is a set of characters, not a prefix: "xyx" trimmed of "xy" is empty, while
    // the x inside "axb" stays.
    const std::tuple<std::string, std::string_view, std::string> trims[] = {
        {"  a b  ", " ", "a b"}, {"xxaxbxx", "x", "axb"}, {"xyx", "xy", ""}, {"", "x", ""}, {"abc", "", "abc"},
    };
    // Copies, since trim and crlfToLf change the string in place.
    for (auto [text, characters, expected] : trims) {
        Utils::trim(text, characters);
        EXPECT_EQ(text, expected);
    }
    std::string blank = "\t a\r\n\v\f";
    // Without a set, blanks and the control characters for tab, CR, LF, VT and FF are trimmed.
    Utils::trim(blank);
    EXPECT_EQ(blank, "a");

    // Only a CR directly before an LF goes. In "\r\r\n" the first CR stays, and the new "\r\n" is
    // not looked at again.
    const std::pair<std::string, std::string> crlfs[] = {
        {"a\r\nb\r\n", "a\nb\n"}, {"\r\r\n", "\r\n"}, {"\n\r", "\n\r"}, {"\r", "\r"}, {"", ""},
    };
    for (auto [text, expected] : crlfs) {
        Utils::crlfToLf(text);
        EXPECT_EQ(text, expected);
    }

    EXPECT_EQ(Utils::replaceAll("aaa", "a", "aa"), "aaaaaa");  // inserted text is not rescanned
    // Matches are taken from left to right and do not overlap.
    EXPECT_EQ(Utils::replaceAll("aaaa", "aa", "b"), "bb");
    EXPECT_EQ(Utils::replaceAll("abcabc", "bc", ""), "aa");
    EXPECT_EQ(Utils::replaceAll("$HOME/x", "$HOME", "/root"), "/root/x");
    // An empty search text matches nothing; otherwise it would match at each position.
    EXPECT_EQ(Utils::replaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(Utils::replaceAll("", "a", "x"), "");
}

TEST(StringUtilsTest, EscapedForLogShowsValidTextWithoutControls) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"Fail\ned\x1b[2J", "Fail\\ned\\x1b[2J"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"it's", "it's"},
        {"\r\t\x7f\x01", "\\r\\t\\x7f\\x01"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"", ""},
        // Well-formed characters stay, whatever their length.
        {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        // Ill-formed bytes, one escape each.
        {"a\xFF" "b", "a\\xffb"},
        {"\x80\xBF", "\\x80\\xbf"},                                   // stray continuations
        {"\xC0\xAF", "\\xc0\\xaf"},                                   // overlong '/'
        {"\xE0\x80\xAF", "\\xe0\\x80\\xaf"},                          // overlong, three bytes
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                          // surrogate U+D800
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                 // above U+10FFFF
        {"\xF5\x80", "\\xf5\\x80"},
        {"x\xE2\x82", "x\\xe2\\x82"},                                 // cut at the end
        {"\xE2\x82" "A", "\\xe2\\x82A"},                              // cut before ASCII
        {"\xC3\xC3\xA9", "\\xc3\xC3\xA9"},                            // a lead, then a whole character
        // C1, bidirectional and format controls, line separators.
        {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F\xC2\xA0", "\\u0080\\u0085\\u009b\\u009f\xC2\xA0"},
        {"ab\xE2\x80\xAE" "cd\xE2\x81\xA6" "e", "ab\\u202ecd\\u2066e"},
        {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", "\\u061c\\u200e\\u200f"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202a\\u202b\\u202c\\u202d"},
        {"\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2067\\u2068\\u2069"},
        {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
        {"\xE2\x80\x8D\xE2\x81\xAA", "\xE2\x80\x8D\xE2\x81\xAA"},  // neighbours that stay
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Utils::escapedForLog(text), expected);
    }
    // Every byte value and every pair: valid UTF-8 without a C0 control or
    // DEL, whatever comes in.
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
        // The second byte takes the values 0x80, 0x9F and 0xBE, at the start, in the middle and
        // near the end of the continuation range.
        for (int c = 0x80; c < 0xC0; c += 0x1F) {
            all += static_cast<char>(b);
            all += static_cast<char>(c);
        }
    }
    // The input has 256 * 7 = 1792 bytes and a byte grows to at most four, so the bound of 100000
    // cuts nothing.
    const std::string escaped = Utils::escapedForLog(all, 100000);
    EXPECT_TRUE(Utils::isValidUtf8(escaped));
    for (const char c : escaped) {
        // As a plain char, which may be signed, bytes from 0x80 up could compare as negative and
        // fail the check.
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b >= 0x20 && b != 0x7F) << static_cast<int>(b);
    }
}

TEST(StringUtilsTest, EscapedForLogCutsTheOutputAtABoundary) {
    struct Case {
        std::string text;
        // Counts the output after escaping, with the dots included.
        std::size_t maxBytes;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";
    // A cut reserves three bytes for the dots and fills the rest with whole units. With two euro
    // signs and bound 8, "ab" and one sign take 5 and the dots 3; with bound 7 only 4 bytes are
    // left for text, so the sign is dropped and the result has 5 bytes. Bounds below 3 leave room
    // for that many dots only.
    const Case cases[] = {
        {std::string(200, 'x'), 128, std::string(125, 'x') + "..."},
        {std::string(128, 'x'), 128, std::string(128, 'x')},  // fits whole: no cut
        {"abc", 3, "abc"},
        {"abcd", 3, "..."},
        {"abcd", 2, ".."},
        {"abcd", 0, ""},
        {"", 0, ""},
        // The escaped text counts: three LFs need 6 bytes.
        {"\n\n\n", 6, "\\n\\n\\n"},
        {"\n\n\n", 5, "\\n..."},
        {"\n\n\n", 4, "..."},
        // A cut inside a three-byte character keeps it out whole.
        {"ab" + euro + euro + "x", 8, "ab" + euro + "..."},
        {"ab" + euro + euro + "x", 7, "ab..."},
        {"ab" + euro + euro + "x", 6, "ab..."},
        {"ab" + euro + euro + "x", 5, "ab..."},
        {"a\xF0\x9F\x98\x80" "bcd", 7, "a..."},
        // A cut inside an escape keeps it out whole.
        {"a\x01" "bcdef", 8, "a\\x01..."},
        {"a\x01" "bcdef", 7, "a..."},
        {"a\xFF\xFE" "bcdef", 11, "a\\xff..."},
        {"a\xE2\x80\xAE" "bcdef", 10, "a\\u202e..."},
        {"a\xE2\x80\xAE" "bcdef", 9, "a..."},
        {"a\"bcdef", 6, "a\\\"..."},
        {"a\"bcdef", 5, "a..."},
    };
    for (const Case& c : cases) {
        const std::string out = Utils::escapedForLog(c.text, c.maxBytes);
        EXPECT_EQ(out, c.expected) << c.maxBytes;
        // The result may be shorter than the bound, never longer.
        EXPECT_LE(out.size(), c.maxBytes);
    }
    // A long text is read only as far as the bound shows it.
    const std::string huge(8 << 20, '\x01');
    EXPECT_EQ(Utils::escapedForLog(huge, 11), "\\x01\\x01...");
}

// A record quoted in a log line stays the compact JSON it is, its strings
// made safe with JSON's own escapes; what is not one JSON value, or is too
// long, becomes a JSON string, cut with "..." inside it.
TEST(StringUtilsTest, JsonForLogKeepsARecordCompactAndSafe) {
    struct Case {
        std::string json;
        std::size_t maxBytes;
        std::string expected;
    };
    // A cut string spends two bytes on its quotes and three on the dots. The 19-byte record fits a
    // bound of 19 as it is; at 18 it becomes a string with 13 bytes of escaped text, which end
    // after 012. Four \x01 need six bytes each: bound 17 leaves 12 and shows two, bound 16 leaves
    // 11 and shows one.
    const Case cases[] = {
        {R"({"id":"AB","rx":{"address":"239.1.1.1","port":5000},"type":1})", 4096,
         R"({"id":"AB","rx":{"address":"239.1.1.1","port":5000},"type":1})"},
        {" {\n \"a\" : [ 1 , -2.5e-3 , 0 , 1E+2 , true , false , null , { } , [ ] ] }\r\n\t", 4096,
         R"({"a":[1,-2.5e-3,0,1E+2,true,false,null,{},[]]})"},
        {R"("top")", 4096, R"("top")"},
        {"42", 4096, "42"},
        // Escapes as they stand; raw characters that hide or move text
        // escaped.
        {R"({"id":"a\"b\\c\/\u202E\n"})", 4096, R"({"id":"a\"b\\c\/\u202E\n"})"},
        {"{\"id\":\"a\x7F" "b\xC2\x85\xE2\x80\xAE\xE2\x80\xA8\xE2\x81\xA6\xD8\x9C" "c\"}", 4096,
         R"({"id":"a\u007fb\u0085\u202e\u2028\u2066\u061cc"})"},
        {"{\"caf\xC3\xA9\":\"\xE4\xB8\xAD \xF0\x9F\x98\x80 \xC2\xA0\"}", 4096,
         "{\"caf\xC3\xA9\":\"\xE4\xB8\xAD \xF0\x9F\x98\x80 \xC2\xA0\"}"},
        // A near-record: raw C0 controls and ill-formed UTF-8 in a string.
        {"{\"id\":\"a\tb\x01\x1F\x08\x0C\nc\"}", 4096, R"({"id":"a\tb\u0001\u001f\b\f\nc"})"},
        {"{\"id\":\"a\xFF\xE2\x82" "b\xED\xA0\x80\"}", 4096, R"({"id":"a\ufffd\ufffdb\ufffd\ufffd\ufffd"})"},
        // Not one JSON value: a string.
        {"", 4096, R"("")"},
        {"plain text", 4096, R"("plain text")"},
        {R"({"id":)", 4096, R"("{\"id\":")"},
        {R"({'id':1})", 4096, R"("{'id':1}")"},
        {"[1,]", 4096, R"("[1,]")"},
        {"01", 4096, R"("01")"},
        {"1 2", 4096, R"("1 2")"},
        {R"({"a":1}})", 4096, R"("{\"a\":1}}")"},
        {R"({"a" 1})", 4096, R"("{\"a\" 1}")"},
        {R"({"a":tru})", 4096, R"("{\"a\":tru}")"},
        {R"(["\x"])", 4096, R"("[\"\\x\"]")"},
        {R"(["\u12G4"])", 4096, R"("[\"\\u12G4\"]")"},
        {"[1.]", 4096, R"("[1.]")"},
        {"NaN", 4096, R"("NaN")"},
        {"Fail\ned\x1B[2J\xFF", 4096, R"("Fail\ned\u001b[2J\ufffd")"},
        // Longer than the bound: a string cut with "..." inside it.
        {std::string(30, 'x'), 16, "\"" + std::string(11, 'x') + "...\""},
        {std::string(14, 'x'), 16, "\"" + std::string(14, 'x') + "\""},
        {std::string(14, 'x'), 3, "\"" + std::string(14, 'x') + "\""},  // the bound is at least 16
        {R"({"id":"0123456789"})", 19, R"({"id":"0123456789"})"},
        {R"({"id":"0123456789"})", 18, R"("{\"id\":\"012...")"},
        {"\x01\x01\x01\x01", 17, R"("\u0001\u0001...")"},
        {"\x01\x01\x01\x01", 16, R"("\u0001...")"},
    };
    for (const Case& c : cases) {
        const std::string out = Utils::jsonForLog(c.json, c.maxBytes);
        EXPECT_EQ(out, c.expected) << c.json;
        // Bounds below the minimum are raised to it, so bound 3 may still produce 16 bytes.
        EXPECT_LE(out.size(), std::max(c.maxBytes, Utils::kMinJsonForLogBytes));
    }
    // A long text is read only as far as the bound shows it.
    const std::string huge(8 << 20, '[');
    EXPECT_EQ(Utils::jsonForLog(huge, 16), R"("[[[[[[[[[[[...")");
}

// Hand-picked and random texts, records and near-records among them, at a
// roomy and a tight bound, judged by python3's json module: the output
// always parses, is valid UTF-8 without a control, bidirectional control
// or separator, has no blank outside its strings and stays within the
// bound. At the roomy bound it holds the input's value when the input is
// one JSON value (raw controls in its strings and ill-formed UTF-8
// allowed, as json.loads(strict=False) after the "replace" decoding reads
// them), else the input's text as a string; at the tight one the same, or
// when that does not fit, the start of the input's text cut with "...".
TEST(StringUtilsTest, JsonForLogOutputParsesInPythonAsTheSameValue) {
    std::mt19937 random(74);
    // Pieces that are likely to break the output: quotes and backslashes, controls, bidirectional
    // marks and separators, ill-formed UTF-8, ready-made escapes and JSON punctuation.
    const std::vector<std::string> hostile = {
        "\"", "\\", "\x01", "\x1F", "\x7F", "\xC2\x85", "\xC2\x9B", "\xE2\x80\xAE", "\xE2\x80\xA8", "\xE2\x80\xA9",
        "\xE2\x81\xA6", "\xD8\x9C", "\xFF", "\xE2\x82", "\xED\xA0\x80", "\\u202e", "\\ud800", "\\/",
        "\xF0\x9F\x98\x80", "\t", "\n", "id", " ", "{", "}", "[", "]", ":", ","};
    // Up to two copies of one of the four characters JSON allows as blanks.
    const auto blank = [&] { return std::string(random() % 3, " \t\r\n"[random() % 4]); };
    const auto text = [&] {
        std::string t;
        for (std::size_t n = random() % 8; n > 0; --n) {
            const std::string& piece = hostile[random() % hostile.size()];
            // Inside a string a lone '"' or '\' would end it or escape.
            t += piece == "\"" ? "\\\"" : piece == "\\" ? "\\\\" : piece;
        }
        return '"' + t + '"';
    };
    // A std::function, because the lambda has to call itself through a name it can capture.
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        // Below the third level only cases 0 and 1 remain, a string or a plain literal, so the
        // recursion ends. Higher up, two of six draws make an array and two an object.
        switch (depth > 2 ? random() % 2 : random() % 6) {
            case 0:
                return text();
            case 1:
                return std::vector<std::string>{"0", "-1", "12.5", "1e9", "-0.25E-2", "true", "false", "null"}
                    [random() % 8];
            case 2:
            case 3: {
                std::string a = "[" + blank();
                for (std::size_t n = random() % 4; n > 0; --n) {
                    // n counts down, so the comma is left out after the last element.
                    a += value(depth + 1) + blank() + (n > 1 ? "," + blank() : "");
                }
                return a + "]";
            }
            default: {
                std::string o = "{" + blank();
                for (std::size_t n = random() % 4; n > 0; --n) {
                    o += text() + blank() + ":" + blank() + value(depth + 1) + blank() + (n > 1 ? "," : "");
                }
                return o + "}";
            }
        }
    };
    // Cases that random texts rarely reach: 300 nested arrays with and without the last bracket, a
    // repeated name, a bad byte after the value, a byte order mark, an unfinished array and a raw
    // line feed in a string.
    std::vector<std::string> texts = {
        "", "null", std::string(300, '[') + std::string(300, ']'), std::string(300, '[') + std::string(299, ']'),
        R"({"id":"x","id":"y"})", "{\"a\":1}\xFF", "\xEF\xBB\xBF{}", "[1,2,3", "{\"a\":\"\n\"}",
    };
    while (texts.size() < 400) {
        std::string t = blank() + value(0) + blank();
        // Every fourth place in the list gets a damaged text. value() never returns an empty
        // string, so the modulo below does not divide by zero.
        if (texts.size() % 4 == 3) {
            // Most of these no longer parse.
            t.erase(random() % t.size(), 1 + random() % 3);
        }
        // A text that is too long is dropped and a new one drawn for the same place, so the list
        // still grows to 400.
        if (t.size() < 1000) {
            texts.push_back(t);
        }
    }
    // Both bounds must equal ROOMY and TIGHT in the script.
    constexpr std::size_t kRoomy = 4096;
    constexpr std::size_t kTight = 40;
    std::string input;
    for (const std::string& t : texts) {
        const std::string roomy = Utils::jsonForLog(t, kRoomy);
        const std::string tight = Utils::jsonForLog(t, kTight);
        // The header gives three lengths, for the input and the two outputs, whose bytes then
        // follow without separators.
        input += std::to_string(t.size()) + " " + std::to_string(roomy.size()) + " " + std::to_string(tight.size()) +
                 "\n" + t + roomy + tight;
    }
    // read() decodes strictly, and a decoding error is a ValueError, so ill-formed output counts
    // as unparsable. Blanks are looked for only after the string literals are removed. Python
    // accepts NaN and Infinity by default; reject() makes them errors, as jsonForLog treats them
    // as text. A tight output must equal the roomy one if that fits in 40 bytes; otherwise it has
    // to be a string of at least 30 bytes whose content before the dots starts the input's text.
    const std::string script = R"(
import json, re, sys
ROOMY, TIGHT = 4096, 40
hidden = set(range(0x20)) | {0x7F} | set(range(0x80, 0xA0)) | {0x61C, 0x200E, 0x200F} | \
         set(range(0x2028, 0x202F)) | set(range(0x2066, 0x206A))
strings = re.compile(r'"(?:[^"\\]|\\.)*"')
def reject(name):
    raise ValueError(name)
def read(out, bound):
    shown = out.decode('utf-8')
    got = json.loads(shown)
    problems = []
    if any(ord(c) in hidden for c in shown):
        problems.append('a raw hidden character')
    if re.search(r'\s', strings.sub('', shown)):
        problems.append('not compact')
    if len(out) > bound:
        problems.append('longer than the bound')
    return got, problems
data = open(sys.argv[1], 'rb').read()
while data:
    header, _, data = data.partition(b'\n')
    n, r, t = map(int, header.split())
    given, roomy, tight, data = data[:n], data[n:n + r], data[n + r:n + r + t], data[n + r + t:]
    text = given.decode('utf-8', 'replace')
    try:
        expected = json.loads(text, strict=False, parse_constant=reject)
    except (ValueError, RecursionError):
        expected = text
    try:
        got, problems = read(roomy, ROOMY)
        if got != expected or (expected is text and not isinstance(got, str)):
            problems.append('another value %r' % (got,))
        cut, more = read(tight, TIGHT)
        problems += more
        if len(roomy) <= TIGHT:
            if tight != roomy:
                problems.append('cut though it fits')
        elif not (isinstance(cut, str) and cut.endswith('...') and text.startswith(cut[:-3])
                  and len(tight) >= TIGHT - 10):
            problems.append('not cut as a string %r' % (cut,))
    except ValueError as e:
        problems = ['unparsable: %s' % e]
    print('ok' if not problems else ' '.join(problems) + ' ' + roomy.hex() + ' ' + tight.hex())
)";
    std::istringstream lines(testsupport::runPython(script, input));
    std::size_t judged = 0;
    for (std::string line; std::getline(lines, line); ++judged) {
        // Guards the index below in case the script prints more lines than there are texts.
        ASSERT_LT(judged, texts.size());
        // Shows the input through escapedForLog, since raw controls or ill-formed bytes would
        // garble the report.
        EXPECT_EQ(line, "ok") << Utils::escapedForLog(texts[judged], 1000);
    }
    // If the script printed nothing, the loop above would not run and would report no problem.
    EXPECT_EQ(judged, texts.size()) << "python3 judged every case";
}

// The name is found in any letter case and also inside a longer word, so "k" matches in "xk=1".
// Blanks around the equals sign are skipped. A quoted value runs to the same kind of quote or to
// the end of the text, which lets the other kind appear inside it; an unquoted one stops at a
// blank, tab, comma or semicolon, so "max-age=1800, other" gives 1800.
TEST(StringUtilsTest, FindAttributeValue) {
    struct Case {
        const char* text;
        const char* name;
        // Limits the value, which is cut to fit: "value" in 3 bytes becomes "val", with no
        // terminator.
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
        // Starts as the opposite of the expected result, so the call has to set it in both cases.
        bool found = !c.found;
        const std::size_t count = Utils::findAttributeValue(c.text, c.name, buffer.get(), c.bufferSize, found);
        EXPECT_EQ(found, c.found);
        // The length comes from the returned count, because the buffer is not terminated.
        EXPECT_EQ(std::string(buffer.get(), count), c.value);
    }
    bool found = false;
    // Without a buffer the call reports zero bytes but still tells that the name is there.
    EXPECT_EQ(Utils::findAttributeValue("k=1", "k", nullptr, 4, found), 0u);
    EXPECT_TRUE(found);
}

}  // namespace
