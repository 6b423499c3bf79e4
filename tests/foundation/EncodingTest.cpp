/*
 * Checks the hex, Base64, CRC-16 and bit inversion helpers of Utils in two ways. Tables of fixed
 * inputs pin the edge cases: null pointers, zero lengths, separators, white space and malformed
 * text. The last test then fills buffers from a fixed seed, has one python3 run encode them all,
 * and compares its answers line by line with the helpers, decoding them back as well. The tests
 * share no state and can run in any order.
 */
#include "foundation/Encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/PythonOracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

using testsupport::runPython;

TEST(EncodingTest, BytesToHex) {
    // 0x0A and 0x00 would show a lost leading zero, and the literal 0x9c that the output is upper
    // case whatever the source looks like.
    const std::uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x9c};
    EXPECT_EQ(Utils::bytesToHex(bytes, 2), "0AFF");
    EXPECT_EQ(Utils::bytesToHex(bytes, 4), "0AFF009C");
    EXPECT_EQ(Utils::bytesToHexWithSeparator(bytes, 2, ':'), "0A:FF");
    EXPECT_EQ(Utils::bytesToHexWithSeparator(bytes, 1, ':'), "0A");
    // A '\0' separator means none: no NUL ends up between the pairs.
    EXPECT_EQ(Utils::bytesToHexWithSeparator(bytes, 2, '\0'), "0AFF");
    EXPECT_EQ(Utils::bytesToHex(bytes, 0), "");
    EXPECT_EQ(Utils::bytesToHex(nullptr, 5), "");
    EXPECT_EQ(Utils::bytesToHexWithSeparator(nullptr, 5, '-'), "");
}

// In the NUL row the escape takes all three octal digits, so that "1B" stays text: the five
// characters are 0, A, NUL, 1 and B.
TEST(EncodingTest, IsHexString) {
    struct Case {
        const char* text;
        std::size_t length;  // SIZE_MAX: the text's own length
        bool expected;
    };
    constexpr std::size_t kOwn = SIZE_MAX;
    // clang-format off
    const Case cases[] = {
        {"0a1B", kOwn, true},
        {"0A:1B", kOwn, true},
        {"0A:1B2c:dE", kOwn, true},
        {"ff", kOwn, true},
        {"0A1B", 2, true},      // only the first pair is looked at
        {"0A1", kOwn, false},
        {"0A:", kOwn, false},
        {":0A", kOwn, false},
        {"0A::1B", kOwn, false},
        {"0G", kOwn, false},
        {"0A 1B", kOwn, false},
        {"", kOwn, false},
        {"0A1B", 0, false},
        {"0A1B", 3, false},     // the length cuts a pair
        {"0A:1B", 3, false},    // the length ends on ':'
        {"0A", 4, false},       // the terminator inside the length
        {"0A\0001B", 5, false},  // NUL inside the length
        {nullptr, 4, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        // strlen is reached only for rows marked kOwn; the null row brings its own length, since
        // strlen of a null pointer is undefined.
        const std::size_t length = c.length == kOwn ? std::strlen(c.text) : c.length;
        EXPECT_EQ(Utils::isHexString(c.text, length), c.expected)
            << (c.text != nullptr ? c.text : "(null)") << " length " << length;
    }
}

TEST(EncodingTest, HexToBytes) {
    struct Case {
        const char* text;
        std::size_t capacity;
        Bytes expected;  // empty: refused, nothing written
    };
    const Case cases[] = {
        {"0a1B", 2, {0x0A, 0x1B}},
        {"0A:1b:FF", 3, {0x0A, 0x1B, 0xFF}},
        {"00ff", 8, {0x00, 0xFF}},
        {"0A1B2C", 2, {}},  // does not fit
        {"0A1", 8, {}},
        {"0A::1B", 8, {}},
        {"zz", 8, {}},
        {"", 8, {}},
        {nullptr, 8, {}},
    };
    for (const Case& c : cases) {
        // Prefilled with 0xEE, so that bytes left alone can be told from written ones: "00ff" with
        // room for 8 writes two and must leave six.
        Bytes out(c.capacity, 0xEE);
        const std::size_t written = Utils::hexToBytes(c.text, out.data(), c.capacity);
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        // Must stop the test on a mismatch, because the next line builds a range that ends at
        // `written`.
        ASSERT_EQ(written, c.expected.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + written), c.expected);
        // For a refused text `written` is 0, so the loop covers the whole buffer: "0A1B2C" with
        // room for 2 may not leave its first two bytes behind.
        for (std::size_t i = written; i < out.size(); ++i) {
            EXPECT_EQ(out[i], 0xEE) << "byte " << i << " written";
        }
    }
    EXPECT_EQ(Utils::hexToBytes("0A", nullptr, 0), 0u);
}

TEST(EncodingTest, Base64Rfc4648Vectors) {
    // The lengths cover each padding: "f" needs two signs, "fo" one and "foo" none.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Utils::base64Encode(plain, std::strlen(plain)), encoded);
        // Holds a stale byte, so that decoding "" has to clear the vector to match.
        Bytes decoded{0x01};
        EXPECT_TRUE(Utils::base64Decode(encoded, decoded)) << encoded;
        EXPECT_EQ(decoded, bytesOf(plain)) << encoded;
    }
    EXPECT_EQ(Utils::base64Encode(nullptr, 3), "");
}

// White space is skipped wherever it stands, even between two padding signs. Missing padding, data
// after the padding, the URL-safe '-' and '_' and a NUL each refuse the whole text.
TEST(EncodingTest, Base64DecodeIsStrict) {
    struct Case {
        // A string_view keeps the row with a NUL inside at its four characters.
        std::string_view text;
        bool accepted;
        std::string_view decoded;
    };
    const Case cases[] = {
        {"YW Jj", true, "abc"},     {" Zm9v\r\nYmFy\t\v\f", true, "foobar"},
        {"YQ= =", true, "a"},       {" \n ", true, ""},
        {"YWJ", false, ""},         {"Y===", false, ""},
        {"=AAA", false, ""},        {"YQ=a", false, ""},
        {"YQ==YQ==", false, ""},    {"YQ==\nYQ", false, ""},
        {"Zm9-", false, ""},        {"Zm9_", false, ""},
        {"Zm9.", false, ""},        {std::string_view("Zm\0v", 4), false, ""},
        {"Zm9\xC3\xA9", false, ""},
    };
    for (const Case& c : cases) {
        // The stale bytes show that decoding replaces and does not append: "YW Jj" must end as 3
        // bytes, not 5.
        Bytes out{0x01, 0x02};
        EXPECT_EQ(Utils::base64Decode(c.text, out), c.accepted) << c.text;
        EXPECT_EQ(out, bytesOf(c.decoded)) << c.text;  // emptied on failure
    }
}

TEST(EncodingTest, Crc16CcittFalse) {
    EXPECT_EQ(Utils::crc16Ccitt("123456789", 9), 0x29B1);
    EXPECT_EQ(Utils::crc16Ccitt("abc", 3), 0x514A);
    // With no bytes to process the start value 0xFFFF comes back, and a null pointer counts as no
    // bytes whatever its length.
    EXPECT_EQ(Utils::crc16Ccitt("", 0), 0xFFFF);
    EXPECT_EQ(Utils::crc16Ccitt(nullptr, 10), 0xFFFF);
}

TEST(EncodingTest, InvertBits) {
    std::uint8_t bytes[] = {0x00, 0xFF, 0x5A, 0x01};
    // The length is 3 of 4, so the last 0x01 has to stay. Inverting the same range again restores
    // it.
    Utils::invertBits(bytes, 3);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0xFF, 0x00, 0xA5, 0x01}));
    Utils::invertBits(bytes, 3);
    EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x00, 0xFF, 0x5A, 0x01}));
    Utils::invertBits(nullptr, 3);
}

// Random buffers of many lengths, checked against python3's binascii and
// base64 modules: hex, Base64 (and MIME-wrapped Base64 decoding) and CRC.
TEST(EncodingTest, MatchesPythonOnRandomBuffers) {
    // The fixed seed gives the same buffers on each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    std::vector<Bytes> buffers;
    // Lengths 0 to 79 meet each remainder modulo 3 and pass 57, the number of bytes encodebytes
    // puts on one line.
    for (std::size_t length = 0; length < 80; ++length) {
        buffers.emplace_back(length);
    }
    for (std::size_t length : {255u, 1000u, 4097u}) {
        buffers.emplace_back(length);
    }
    std::string input;
    for (Bytes& buffer : buffers) {
        for (std::uint8_t& b : buffer) {
            b = static_cast<std::uint8_t>(random());
        }
        // Each buffer travels as its decimal length, a newline and the raw bytes. The script cuts
        // by count, so a newline among the random bytes does no harm.
        input += std::to_string(buffer.size()) + "\n";
        input.append(buffer.begin(), buffer.end());
    }
    // The line breaks of the MIME form become '|', which Base64 does not use, so that each buffer
    // answers with exactly one line; they are put back before decoding.
    const std::string script = R"(
import base64, binascii, sys
data = open(sys.argv[1], 'rb').read()
while data:
    header, _, data = data.partition(b'\n')
    n = int(header)
    chunk, data = data[:n], data[n:]
    mime = base64.encodebytes(chunk).decode().replace('\n', '|')
    print(chunk.hex().upper(), base64.b64encode(chunk).decode(), binascii.crc_hqx(chunk, 0xFFFF), mime)
)";
    std::istringstream lines(runPython(script, input));
    for (const Bytes& buffer : buffers) {
        SCOPED_TRACE("length " + std::to_string(buffer.size()));
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << "python3 gave no answer";
        std::istringstream fields(line);
        std::string hex, base64, mime;
        unsigned crc = 0;
        // For an empty buffer the hex and Base64 fields are empty and >> skips the blanks, so
        // reading `hex` first would swallow the CRC.
        if (buffer.empty()) {
            fields >> crc;
        } else {
            fields >> hex >> base64 >> crc >> mime;
        }
        EXPECT_EQ(Utils::bytesToHex(buffer.data(), buffer.size()), hex);
        EXPECT_EQ(Utils::base64Encode(buffer.data(), buffer.size()), base64);
        EXPECT_EQ(Utils::crc16Ccitt(buffer.data(), buffer.size()), crc);

        std::string lowerHex = hex;
        for (char& c : lowerHex) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // One spare byte gives the empty buffer a real address and lets a surplus byte show once
        // resize has applied the returned count.
        Bytes fromHex(buffer.size() + 1, 0);
        fromHex.resize(Utils::hexToBytes(lowerHex.c_str(), fromHex.data(), fromHex.size()));
        EXPECT_EQ(fromHex, buffer);

        std::replace(mime.begin(), mime.end(), '|', '\n');
        Bytes decoded;
        EXPECT_TRUE(Utils::base64Decode(mime, decoded));
        EXPECT_EQ(decoded, buffer);
    }
}

}  // namespace
