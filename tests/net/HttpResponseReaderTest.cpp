// HttpResponseReader: the same bytes give the same response whether they
// arrive whole or one byte at a time.
#include <gtest/gtest.h>

#include <string>

#include "net/HttpResponseReader.h"

namespace {

using State = HttpResponseReader::State;

// One input and what the reader must report once all of it is fed. Input that stops early is a
// case too: it expects the state the reader waits in and the body so far.
struct Case {
    const char* name;
    std::string bytes;
    State state;
    // 0 in the cases that end in kHead or kMalformed, even where the status line itself reads 200.
    std::int32_t status;
    std::string body;
};

// The fields carry no Content-Length, so a head that is accepted completes at its blank line with
// an empty body.
std::string headWithFields(int count) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < count; ++i) {
        head += "X-Field-" + std::to_string(i) + ": v\r\n";
    }
    return head + "\r\n";
}

HttpResponseReader readWhole(const std::string& bytes) {
    HttpResponseReader reader;
    reader.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return reader;
}

// Feeds on after the response is complete or malformed, so a final state has to survive further
// bytes.
HttpResponseReader readBytewise(const std::string& bytes) {
    HttpResponseReader reader;
    for (char c : bytes) {
        // This byte is gone after each pass, so the reader can't rely on the caller's buffer
        // between feeds.
        const auto byte = static_cast<std::uint8_t>(c);
        reader.feed(&byte, 1);
    }
    return reader;
}

TEST(HttpResponseReader, WholeOrBytewiseGiveTheSameResponse) {
    // Lengths that are refused count as no length, not as a malformed head: 62 zeros and a 3 give
    // a body of 3 bytes, one more zero gives none, and so does 2^64, one past the largest 64-bit
    // value. The NUL case passes its size, 27, because a string built from the bare literal would
    // end at the NUL.
    const Case cases[] = {
        {"body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", State::kComplete, 200, "hello"},
        {"bytes past the body", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nokEXTRA", State::kComplete, 200, "ok"},
        {"no body", "HTTP/1.0 204 No Content\r\n\r\n", State::kComplete, 204, ""},
        {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 1\n\nx", State::kComplete, 200, "x"},
        {"body missing", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf", State::kBody, 200, "half"},
        {"head missing", "HTTP/1.1 200 OK\r\nContent-Le", State::kHead, 0, ""},
        {"64 fields", headWithFields(64), State::kComplete, 200, ""},
        {"65 fields", headWithFields(65), State::kMalformed, 0, ""},
        {"63-digit length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(62, '0') + "3\r\n\r\nabc",
         State::kComplete, 200, "abc"},
        {"64-digit length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(63, '0') + "3\r\n\r\nabc",
         State::kComplete, 200, ""},
        {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nabc", State::kComplete,
         200, ""},
        {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", State::kComplete, 200, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", State::kMalformed, 0, ""},
        {"NUL in head", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), State::kMalformed, 0, ""},
    };
    for (const Case& k : cases) {
        for (const HttpResponseReader& reader : {readWhole(k.bytes), readBytewise(k.bytes)}) {
            EXPECT_EQ(reader.state(), k.state) << k.name;
            EXPECT_EQ(reader.statusCode(), k.status) << k.name;
            EXPECT_EQ(reader.body(), k.body) << k.name;
        }
    }
}

TEST(HttpResponseReader, ReadSizeFollowsWhatIsMissing) {
    HttpResponseReader reader;
    EXPECT_EQ(reader.nextReadSize(), HttpResponseReader::kReadChunkBytes);
    // Four body bytes come with the head, which leaves 20000 - 4 = 19996 missing, still enough for
    // a full chunk.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n0123";
    reader.feed(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    EXPECT_EQ(reader.bodyBytesMissing(), 19996u);
    EXPECT_EQ(reader.nextReadSize(), HttpResponseReader::kReadChunkBytes);
    // 19996 - 19990 leaves 6, less than a chunk, so the next read size shrinks to just that.
    const std::string rest(19990, 'x');
    reader.feed(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    EXPECT_EQ(reader.nextReadSize(), 6u);
    // Two bytes more than are missing: "gh" must not reach the body.
    reader.feed(reinterpret_cast<const std::uint8_t*>("abcdefgh"), 8);
    EXPECT_EQ(reader.state(), State::kComplete);
    EXPECT_EQ(reader.nextReadSize(), 0u);
    EXPECT_EQ(reader.body().size(), 20000u);
    // The last feed starts at offset 4 + 19990 = 19994.
    EXPECT_EQ(reader.body().substr(19994), "abcdef");
}

}  // namespace
