/*
 * Checks that names set through the Platform calls are kept per thread and in full, apart from the
 * shorter copy the OS holds, and what a reader's buffer contains when there is no name or too
 * little room. Each test names a thread of its own, so the test runner's thread keeps its name.
 */
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>
#include <pthread.h>

#include <cstring>

#include <string>
#include <thread>

namespace {

std::string currentName() {
    char buffer[1024];
    PlatformGetThreadName(buffer, sizeof(buffer));
    return buffer;
}

TEST(ThreadNames, NamesArePerThreadAndKeptWhole) {
    std::string seen;
    std::string native;
    std::thread t([&] {
        PlatformSetThreadName("a-rather-long-thread-name");
        seen = currentName();
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        native = buf;
    });
    t.join();
    EXPECT_EQ(seen, "a-rather-long-thread-name");
    EXPECT_EQ(native, "a-rather-long-t");  // the OS keeps 15 characters
}

TEST(ThreadNames, UnnamedThreadLeavesBufferZeroed) {
    std::thread t([] {
        char buffer[16];
        // Filled with 'x' so that bytes the call leaves untouched would show.
        std::memset(buffer, 'x', sizeof(buffer));
        PlatformGetThreadName(buffer, sizeof(buffer));
        for (char c : buffer) {
            EXPECT_EQ(c, '\0');
        }
    });
    t.join();
}

TEST(ThreadNames, ReplacedForgottenAndTooLongForBuffer) {
    std::thread t([] {
        PlatformSetThreadName("first");
        PlatformSetThreadName(nullptr);
        EXPECT_EQ(currentName(), "");
        PlatformSetThreadName("second");
        EXPECT_EQ(currentName(), "second");
        char small[6];
        PlatformGetThreadName(small, sizeof(small));  // "second" needs 7 bytes
        // A name that does not fit with its NUL is not cut short: the buffer starts with a NUL, an
        // empty name.
        EXPECT_EQ(std::string(small, 1), std::string(1, '\0'));
        PlatformOnThreadEnded();
        EXPECT_EQ(currentName(), "");
    });
    t.join();
}

}  // namespace
