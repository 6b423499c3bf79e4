/*
 * Pins down three HTTP parsing functions by feeding them literal text and comparing the results.
 * The lenient parseHttpMessageHead hands back a filled HttpMessageHead for each input here, with
 * zero or empty values where the text gives none. The strict parseHttpResponseHead fills an output
 * object and returns the head's length in bytes, kHttpHeadIncomplete when the text stops too
 * early, or kHttpHeadMalformed. parseHttpHeaderFields gives the same kinds of result but starts at
 * the first field and stores into a map the caller supplies. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "foundation/HttpMessageHead.h"

namespace {

// Six lines follow the status line but four headers result: the line without a colon is dropped,
// and the two X-Twice spellings share one entry, where the later value wins.
TEST(HttpMessageHeadTest, ParsesStatusLineHeadersAndBody) {
    const HttpMessageHead head = parseHttpMessageHead(
        "HTTP/1.1 404 Not Found\r\n"
        "Content-Type:\ttext/plain \r\n"
        "Upgrade:websocket\r\n"
        "X-Twice: first\r\n"
        "x-TWICE: second\r\n"
        "this line has no colon\r\n"
        "Empty:\r\n"
        "\r\n"
        "\r\nbody: not a header\r\n");
    EXPECT_EQ(head.version, "HTTP/1.1");
    EXPECT_EQ(head.statusCode, 404);
    EXPECT_EQ(head.reason, "Not Found");
    EXPECT_EQ(head.headers.size(), 4u);
    EXPECT_EQ(head.getHeader("content-type"), "text/plain");
    EXPECT_EQ(head.getHeader("upgrade"), "websocket");
    EXPECT_EQ(head.getHeader("x-twice"), "second");
    EXPECT_EQ(head.getHeader("X-Twice"), "second");
    // A field with no value and an absent field both read as an empty string, so it is the count
    // of 4 above that shows the Empty field was stored.
    EXPECT_EQ(head.getHeader("empty"), "");
    EXPECT_EQ(head.getHeader("missing"), "");
    EXPECT_EQ(head.body, "\r\nbody: not a header\r\n") << "the body is kept byte for byte";
}

TEST(HttpMessageHeadTest, LenientEdgeCases) {
    struct Case {
        const char* text;
        const char* version;
        int statusCode;
        const char* reason;
        std::size_t headers;
        const char* body;
    };
    // A status that is not a number, or is too large for an int, gives 0 and an empty reason. That
    // is also how request lines come out: "GET /index.html HTTP/1.1" puts GET in version and finds
    // no number in the second word. Runs of spaces around the status are skipped, while the double
    // space inside "No  Content" stays.
    const Case cases[] = {
        {"", "", 0, "", 0, ""},
        {"HTTP/1.0 200 OK", "HTTP/1.0", 200, "OK", 0, ""},
        {"HTTP/1.1 200 OK\nA: 1\n\nrest", "HTTP/1.1", 200, "OK", 1, "rest"},
        {"HTTP/1.1 200 OK\r\nA: 1\r\n", "HTTP/1.1", 200, "OK", 1, ""},  // no blank line: no body
        {"HTTP/1.1 200 OK\r\nA: 1\r\n\r", "HTTP/1.1", 200, "OK", 1, ""},
        {"HTTP/1.1 101\r\n\r\n", "HTTP/1.1", 101, "", 0, ""},
        {"HTTP/1.1   204   No  Content \r\n\r\n", "HTTP/1.1", 204, "No  Content", 0, ""},
        {"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", "GET", 0, "", 1, ""},
        {"NOTIFY * HTTP/1.1\r\nNT: x\r\nLOCATION: http://h/\r\n\r\n", "NOTIFY", 0, "", 2, ""},
        {"HTTP/1.1 2OO OK\r\n\r\n", "HTTP/1.1", 0, "", 0, ""},
        {"HTTP/1.1 99999999999 OK\r\n\r\n", "HTTP/1.1", 0, "", 0, ""},
    };
    for (const Case& c : cases) {
        const HttpMessageHead head = parseHttpMessageHead(c.text);
        EXPECT_EQ(head.version, c.version) << c.text;
        EXPECT_EQ(head.statusCode, c.statusCode) << c.text;
        EXPECT_EQ(head.reason, c.reason) << c.text;
        EXPECT_EQ(head.headers.size(), c.headers) << c.text;
        EXPECT_EQ(head.body, c.body) << c.text;
    }
}

TEST(HttpMessageHeadTest, ReadsOnlyTheGivenBytes) {
    // The view ends inside a header line of a larger buffer; nothing past it
    // may be read (ASan checks the exact-size heap copy).
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n\r\n";
    // The cut falls after "123": 17 bytes of status line, 16 of "Content-Length: " and 3 digits
    // make n = 36. The copy has no terminator, so a parser that relied on one would run off the
    // heap block.
    const std::size_t n = whole.find("45");
    std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), whole.data(), n);
    const HttpMessageHead head = parseHttpMessageHead(std::string_view(exact.get(), n));
    EXPECT_EQ(head.getHeader("content-length"), "123");
    HttpMessageHead strict;
    // The lenient parser takes the cut line as a whole header, but the strict one must wait for
    // the line end, or a caller could act on a length of 123 instead of 12345.
    EXPECT_EQ(parseHttpResponseHead(std::string_view(exact.get(), n), strict), kHttpHeadIncomplete);
}

// Models a response arriving piece by piece: each prefix, from 0 bytes to one short of the full
// head, must ask for more and never be refused.
TEST(StrictResponseHeadTest, CompleteHeadAndEveryPrefixOfIt) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Folded: one\r\n  two\r\nServer:  test  \r\n\r\n";
    const std::string response = head + "0123456789";
    for (std::size_t n = 0; n < head.size(); ++n) {
        HttpMessageHead parsed;
        ASSERT_EQ(parseHttpResponseHead(std::string_view(response).substr(0, n), parsed), kHttpHeadIncomplete)
            << "prefix of " << n << " bytes";
    }
    HttpMessageHead parsed;
    // The result counts the head including its blank line, 78 of the 88 bytes here, so it is also
    // the offset at which the body starts. The body itself is not copied into the parsed object.
    ASSERT_EQ(parseHttpResponseHead(response, parsed), static_cast<long>(head.size()));
    EXPECT_EQ(parsed.version, "HTTP/1.1");
    EXPECT_EQ(parsed.statusCode, 200);
    EXPECT_EQ(parsed.reason, "OK");
    EXPECT_EQ(parsed.getHeader("content-length"), "10");
    // A line starting with blanks continues the previous value, and the line break with its
    // indentation becomes a single space.
    EXPECT_EQ(parsed.getHeader("x-folded"), "one two");
    EXPECT_EQ(parsed.getHeader("server"), "test");
    EXPECT_EQ(parsed.body, "");
}

TEST(StrictResponseHeadTest, WellFormedVariants) {
    struct Case {
        const char* text;
        long length;
        int status;
    };
    // The lengths are byte counts, so bare line feeds count one each: 19 + 13 + 1 = 33 for the 302
    // case, with "body" left out. Bytes above 0x7F are accepted in a value, and a missing reason
    // or an empty value is no error.
    const Case cases[] = {
        {"HTTP/1.1 204\r\n\r\n", 16, 204},
        {"HTTP/1.0 302 Found\nLocation: /x\n\nbody", 33, 302},
        {"HTTP/1.1 200 OK\r\nA:\r\n\r\n", 23, 200},
        {"HTTP/1.1 500 Internal Server Error\r\nX: caf\xc3\xa9\r\n\r\n", 48, 500},
    };
    for (const Case& c : cases) {
        HttpMessageHead parsed;
        EXPECT_EQ(parseHttpResponseHead(c.text, parsed), c.length) << c.text;
        EXPECT_EQ(parsed.statusCode, c.status) << c.text;
    }
}

TEST(StrictResponseHeadTest, MalformedHeads) {
    // The case with a NUL passes its length of 27 explicitly; built from the bare literal, the
    // string would end at the NUL and be merely incomplete. A fold on the first field line fails
    // because there is no earlier value to continue.
    const std::string cases[] = {
        "HTTX/1.1 200 OK\r\n\r\n",
        "HTTX",  // refused before the line is complete
        "HTTP/1.1 20 OK\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n",
        "HTTP/11 200 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nName : x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
        "HTTP/1.1 200 OK\r\n: value\r\n\r\n",
        "HTTP/1.1 200 OK\r\n  folded first\r\n\r\n",
        std::string("HTTP/1.1 200 OK\r\nA: x\0y\r\n\r\n", 27),
        "HTTP/1.1 200 OK\r\nA: x\ry\r\n\r\n",
        "HTTP/1.1 200 O\x01K\r\n\r\n",
    };
    for (const std::string& text : cases) {
        HttpMessageHead parsed;
        EXPECT_EQ(parseHttpResponseHead(text, parsed), kHttpHeadMalformed) << text;
    }
}

TEST(StrictResponseHeadTest, FieldCountAndSizeAreBounded) {
    auto withFields = [](int n) {
        std::string text = "HTTP/1.1 200 OK\r\n";
        // Numbered names keep the fields distinct; repeated names would share one map entry and
        // the size check for 64 would fail.
        for (int i = 0; i < n; ++i) {
            text.append("F").append(std::to_string(i)).append(": v\r\n");
        }
        return text + "\r\n";
    };
    HttpMessageHead parsed;
    EXPECT_GT(parseHttpResponseHead(withFields(64), parsed), 0);
    EXPECT_EQ(parsed.headers.size(), 64u);
    EXPECT_EQ(parseHttpResponseHead(withFields(65), parsed), kHttpHeadMalformed);
    // The third argument replaces the default limit of 64 fields, so three fields already exceed a
    // limit of 2.
    EXPECT_EQ(parseHttpResponseHead(withFields(3), parsed, 2), kHttpHeadMalformed);

    // The text is 17 + 3 + 70000 = 70020 bytes with no end to its last line. Refusing it under the
    // default size limit stops a caller from buffering forever; with the fourth argument at 100000
    // it is simply incomplete again.
    const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a');
    EXPECT_EQ(parseHttpResponseHead(endless, parsed), kHttpHeadMalformed) << "incomplete but over the limit";
    EXPECT_EQ(parseHttpResponseHead(endless, parsed, 64, 100000), kHttpHeadIncomplete);
}

// The output map is not rolled back on failure: fields accepted before the stop remain, so callers
// must look at the result before relying on the map being whole.
TEST(HeaderFieldsTest, FieldsBeforeAStopAreKept) {
    const struct {
        const char* what;
        std::string text;
        long result;
        std::size_t fields;  // kept: A (and B)
    } cases[] = {
        {"complete", "A: 1\r\nB: 2\r\n\r\nbody", 14, 2},
        {"malformed line", "A: 1\r\nno colon\r\nB: 2\r\n\r\n", kHttpHeadMalformed, 1},
        {"a third field over a limit of 2", "A: 1\r\nB: 2\r\nC: 3\r\n\r\n", kHttpHeadMalformed, 2},
        {"unterminated last line", "A: 1\r\nB: 2", kHttpHeadIncomplete, 1},
        {"no blank line", "A: 1\r\nB: 2\r\n", kHttpHeadIncomplete, 2},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers;
        EXPECT_EQ(parseHttpHeaderFields(c.text, headers, 2), c.result) << c.what;
        // The size has to be checked before the lookup below, because operator[] inserts a missing
        // key and would change the count.
        EXPECT_EQ(headers.size(), c.fields) << c.what;
        EXPECT_EQ(headers["a"], "1") << c.what;
    }
}

}  // namespace
