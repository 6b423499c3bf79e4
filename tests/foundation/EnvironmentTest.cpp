/*
 * Checks the helpers that read switches, strings and references from the process environment, plus
 * a few process queries. The fixture's tests set up to two variables, and TearDown unsets both so
 * that no value leaks into the next test.
 */
#include "foundation/Environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class EnvironmentTest : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("ONDRIX_TEST_X");
        unsetenv("ONDRIX_TEST_LOOP");
    }
};

TEST_F(EnvironmentTest, BooleanSwitches) {
    struct Case {
        const char* value;  // null: unset
        bool defaultValue;
        bool expected;
    };
    // An empty value counts as set and reads as false even when the default is true; the default
    // decides only for an unset variable.
    const Case cases[] = {
        {"yes", false, true}, {"Yes", false, true}, {"true", false, true}, {"1", false, true},
        {"no", true, false},  {"0", true, false},   {"", true, false},     {nullptr, true, true},
        {nullptr, false, false},
    };
    for (const Case& c : cases) {
        if (c.value != nullptr) {
            setenv("ONDRIX_TEST_X", c.value, 1);
        } else {
            unsetenv("ONDRIX_TEST_X");
        }
        EXPECT_EQ(Utils::getEnvBool("ONDRIX_TEST_X", c.defaultValue), c.expected)
            << (c.value != nullptr ? c.value : "(unset)");
    }
}

TEST_F(EnvironmentTest, GetEnvCopiesAndCuts) {
    // Room for three characters and the terminator: "abcdef" is cut to "abc", and the call still
    // returns true.
    char buffer[4];
    EXPECT_FALSE(Utils::getEnv("ONDRIX_TEST_X", buffer, sizeof(buffer)));
    setenv("ONDRIX_TEST_X", "abcdef", 1);
    EXPECT_TRUE(Utils::getEnv("ONDRIX_TEST_X", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(Utils::getEnvString("ONDRIX_TEST_X", "d"), "abcdef");
    unsetenv("ONDRIX_TEST_X");
    EXPECT_EQ(Utils::getEnvString("ONDRIX_TEST_X", "d"), "d");
    EXPECT_EQ(Utils::getEnvString("ONDRIX_TEST_X", nullptr), "");
}

TEST_F(EnvironmentTest, ExpandsReferences) {
    setenv("ONDRIX_TEST_X", "1", 1);
    EXPECT_EQ(Utils::expandEnvironmentVariables("a$@{ONDRIX_TEST_X}b$@{ONDRIX_TEST_X}c"), "a1b1c");
    // Without the closing brace the text passes through unchanged, although the variable is set.
    EXPECT_EQ(Utils::expandEnvironmentVariables("open $@{ONDRIX_TEST_X"), "open $@{ONDRIX_TEST_X");
    EXPECT_EQ(Utils::expandEnvironmentVariables(nullptr), "");
    unsetenv("ONDRIX_TEST_X");
    // A reference to an unset variable becomes nothing, so "a", "b" and "c" close up.
    EXPECT_EQ(Utils::expandEnvironmentVariables("a$@{ONDRIX_TEST_X}b$@{ONDRIX_TEST_X}c"), "abc");
}

TEST_F(EnvironmentTest, SelfReferenceIsNotExpandedAgain) {
    // The value names itself. Scanning the result again would grow it without end.
    setenv("ONDRIX_TEST_LOOP", "<$@{ONDRIX_TEST_LOOP}>", 1);
    EXPECT_EQ(Utils::expandEnvironmentVariables("x$@{ONDRIX_TEST_LOOP}y"), "x<$@{ONDRIX_TEST_LOOP}>y");
}

TEST_F(EnvironmentTest, LongValuesAreCutTo511) {
    setenv("ONDRIX_TEST_X", std::string(600, 'v').c_str(), 1);
    EXPECT_EQ(Utils::expandEnvironmentVariables("$@{ONDRIX_TEST_X}").size(), 511u);
}

TEST(ProcessQueries, FixedAnswers) {
    // Start at 1, so that a sum of 0 shows the call wrote to them.
    int a = 1, b = 1, c = 1;
    Utils::getOsVersion(a, b, c);
    EXPECT_EQ(a + b + c, 0);
    EXPECT_EQ(Utils::maxFileDescriptors(), 1024);
    EXPECT_GT(Utils::processId(), 0);
    EXPECT_NE(Utils::hardwareConcurrency(), 0);
}

}  // namespace
