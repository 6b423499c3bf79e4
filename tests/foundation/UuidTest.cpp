/*
 * Exercises the UUID helpers on raw 16-byte values and their text form. A fixed sample pins down
 * formatting, parsing and comparison, while freshly generated identifiers are checked for layout
 * and sent through parsing and formatting again. Null pointers are passed in several places
 * because the helpers give them defined results: a null source reads as the all-zero identifier,
 * and a null destination makes parsing fail.
 */
#include "foundation/Uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>

namespace {

using Uuid = std::array<std::uint8_t, Utils::kUuidSize>;

// All sixteen bytes differ, so any reordering of bytes between storage and text shows up in the
// comparison.
constexpr Uuid kSample = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr const char* kSampleText = "{00112233-4455-6677-8899-aabbccddeeff}";

bool isLowerHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

TEST(UuidTest, TextIsBracedLowerCaseInStorageOrder) {
    // The old content must be replaced, not appended to.
    std::string text = "old";
    EXPECT_TRUE(Utils::uuidToString(kSample.data(), text));
    EXPECT_EQ(text, kSampleText);
    EXPECT_TRUE(Utils::uuidBytesToString(kSample.data(), text));
    EXPECT_EQ(text, kSampleText);
    EXPECT_TRUE(Utils::uuidToString(nullptr, text));
    EXPECT_EQ(text, "{00000000-0000-0000-0000-000000000000}");
}

TEST(UuidTest, NewIdentifiersAreRandomVersion4AndRoundTrip) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string text = Utils::newUuidString();
        SCOPED_TRACE(text);
        ASSERT_EQ(text.size(), 38u);
        EXPECT_EQ(text.front(), '{');
        EXPECT_EQ(text.back(), '}');
        // The 38 characters are a brace at 0 and 37, dashes at 9, 14, 19 and 24, and hex digits
        // elsewhere. Positions 15 and 20, checked below, are therefore the first digits of the
        // third and fourth groups.
        for (std::size_t pos = 1; pos < 37; ++pos) {
            if (pos == 9 || pos == 14 || pos == 19 || pos == 24) {
                EXPECT_EQ(text[pos], '-');
            } else {
                EXPECT_TRUE(isLowerHex(text[pos])) << "position " << pos;
            }
        }
        EXPECT_EQ(text[15], '4');                                          // version
        EXPECT_NE(std::string("89ab").find(text[20]), std::string::npos);  // RFC 4122 variant

        Uuid bytes{};
        ASSERT_TRUE(Utils::uuidFromString(text.c_str(), bytes.data()));
        EXPECT_FALSE(Utils::isNullUuid(bytes.data()));
        std::string again;
        Utils::uuidToString(bytes.data(), again);
        EXPECT_EQ(again, text);
        seen.insert(text);
    }
    // The set drops duplicates, so a repeated identifier would leave fewer than 64 entries.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(UuidTest, ParsesOnlyTheAcceptedForms) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const std::string tooLong(1000, 'a');
    // Length is decisive: 36 characters without a leading brace or 38 in total can pass, 35, 37
    // and 39 cannot. Hex digits are checked at their own positions, which is why ':' inside the
    // first group fails although '_' in a separator's place passes.
    const Case cases[] = {
        {"{00112233-4455-6677-8899-aabbccddeeff}", true},
        {"00112233-4455-6677-8899-aabbccddeeff", true},
        {"{00112233-4455-6677-8899-AABBCCDDEEFF}", true},
        {"00112233-4455-6677-8899-aabbccddeeffXY", true},  // 38 without '{': last two ignored
        {"00112233_4455+6677.8899 aabbccddeeff", true},    // separators are not examined
        {"00112233-4455-6677-8899-aabbccddeef", false},    // 35
        {"00112233-4455-6677-8899-aabbccddeeff0", false},  // 37
        {"{00112233-4455-6677-8899-aabbccddee}", false},   // 36 starting with '{'
        {"{00112233-4455-6677-8899-aabbccddeeff]", false},
        {"{00112233-4455-6677-8899-aabbccddeeff}}", false},
        {"0011223g-4455-6677-8899-aabbccddeeff", false},
        {"00:11:22-4455-6677-8899-aabbccddeeff", false},
        {"00112233-4455-6677-8899-aabbccddee f", false},
        {"", false},
        {nullptr, false},
        {tooLong.c_str(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        Uuid bytes;
        // The non-zero fill proves that a rejected text clears the buffer rather than leaving it
        // alone.
        bytes.fill(0xEE);
        EXPECT_EQ(Utils::uuidFromString(c.text, bytes.data()), c.accepted);
        EXPECT_EQ(bytes, c.accepted ? kSample : Uuid{});  // zeroed on failure
    }
    EXPECT_FALSE(Utils::uuidFromString(kSampleText, nullptr));
}

TEST(UuidTest, CompareAndNull) {
    Uuid other = kSample;
    EXPECT_EQ(Utils::uuidEquals(kSample.data(), other.data()), 0);
    // Lowering the last byte from 0xFF to 0x00 makes the copy the smaller one. The result is a
    // three-way order like memcmp's, where 0 means equal, so it must not be used as a boolean.
    other[15] = 0x00;
    EXPECT_GT(Utils::uuidEquals(kSample.data(), other.data()), 0);
    EXPECT_LT(Utils::uuidEquals(other.data(), kSample.data()), 0);

    const Uuid zero{};
    EXPECT_TRUE(Utils::isNullUuid(zero.data()));
    EXPECT_FALSE(Utils::isNullUuid(kSample.data()));
    EXPECT_TRUE(Utils::isNullUuid(nullptr));
    EXPECT_EQ(Utils::uuidEquals(nullptr, zero.data()), 0);
    EXPECT_NE(Utils::uuidEquals(nullptr, kSample.data()), 0);
}

}  // namespace
