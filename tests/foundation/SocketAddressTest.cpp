/*
 * Checks the classification of address text, the building of socket addresses and the asynchronous
 * resolver behind name lookups. Numeric hosts are converted directly, while names go through a
 * resolver thread that is polled until it has a final status. Tests that need fixed answers run
 * their lookups inside runWithHostsFile() and check the collected results after it returns,
 * skipping when the system does not permit the setup. Families are given as 2 for IPv4 and 23 for
 * IPv6, which differs from the native AF_INET6, while the sockaddr structures hold the native
 * values.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "RecordingLogger.h"
#include "foundation/AsyncAddressResolver.h"
#include "foundation/SocketAddress.h"
#include "support/ProcessThreads.h"
#include "support/ScopedTempDir.h"

namespace {

// Looks at the whole sockaddr_storage from offset `from` to its end, so bytes left over from an
// earlier fill are found even beyond the part the address uses.
bool allZeroFrom(const sockaddr_storage& s, std::size_t from) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
    for (std::size_t i = from; i < sizeof(s); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// Gives the address without its port, and an empty string for a family other than the two handled.
std::string textOf(const sockaddr_storage& s) {
    char text[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, text, sizeof(text));
    } else if (s.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, text, sizeof(text));
    }
    return text;
}

// Polls until the resolver has finished (or the hang limit passes).
std::int32_t waitForResolver(AsyncAddressResolver* resolver, std::vector<sockaddr_storage>* results) {
    // Each poll overwrites the status, so the caller gets that of the last one: still kResolving
    // when the limit passed first. `results` may be null when only the status matters.
    std::int32_t status = resolver->poll(results);
    testsupport::waitFor([&] {
        status = resolver->poll(results);
        return status != AsyncAddressResolver::kResolving;
    });
    return status;
}

// Runs `body` on a thread whose name lookups see only `hosts`: the thread
// gets a mount namespace of its own with /etc/hosts replaced, host lookups
// limited to that file, and the DNS server set to the loopback address, so no
// query leaves the machine. Threads it starts (the resolvers) share that
// view. Returns why it could not, or "".
std::string runWithHostsFile(const std::string& hosts, const std::function<void()>& body) {
    // Declared outside the thread so that the folder outlives it: the files mounted below lie in
    // there.
    const testsupport::ScopedTempDir dir;
    if (!dir.ok()) {
        return "no temporary folder";
    }
    const std::string& folder = dir.path();
    const std::pair<std::string, std::string> files[] = {
        {"/etc/hosts", hosts},
        {"/etc/nsswitch.conf", "hosts: files\n"},
        {"/etc/resolv.conf", "nameserver 127.0.0.1\n"},
    };
    std::string failure;
    // unshare() moves only the calling thread to the new namespace, so the rest of the process
    // keeps its normal files. Nothing is unmounted by hand, because the mounts go away with the
    // last thread in the namespace. The join comes before `failure` is read, so neither it nor
    // what the body writes needs a lock.
    std::thread([&] {
        // Making the whole tree private, recursively, keeps the mounts below from spreading back
        // to the namespace the thread came from. Both calls need privileges that a test run often
        // lacks.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_PRIVATE | MS_REC, nullptr) != 0) {
            failure = std::string("mount namespaces are not allowed here: ") + std::strerror(errno);
            return;
        }
        for (std::size_t i = 0; i < std::size(files); ++i) {
            const auto& [target, content] = files[i];
            const std::string source = folder + "/" + std::to_string(i);
            // The stream is a temporary: it is flushed and closed at the end of this statement,
            // before the file is mounted.
            std::ofstream(source) << content;
            // A bind mount needs an existing target, so a file the system does not have is passed
            // over and not counted as a failure.
            if (::access(target.c_str(), F_OK) == 0 &&
                ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                failure = "cannot replace " + target + ": " + std::strerror(errno);
                return;
            }
        }
        body();
    }).join();
    return failure;
}

TEST(AddressTextTest, FamilyAndClass) {
    struct Case {
        const char* text;
        int family;
        int addressClass;
    };
    const Case cases[] = {
        {"239.255.0.1", 2, 2}, {"223.255.255.255", 2, 1}, {"224.0.0.0", 2, 2},
        {"127.0.0.1", 2, 1},   {"ff02::1", 23, 4},        {"fe80::1", 23, 3},
        {"::1", 23, 3},        {"::ffff:1.2.3.4", 23, 3}, {"relay.local", -1, 0},
        {"", -1, 0},           {"1.2.3", -1, 0},          {"256.1.1.1", -1, 0},
        {" 1.2.3.4", -1, 0},   {"1.2.3.4 ", -1, 0},       {"fe80::1%lo", -1, 0},
        {"01.2.3.4", -1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utils::addressFamilyOf(c.text), c.family) << '"' << c.text << '"';
        EXPECT_EQ(Utils::classifyAddress(c.text), c.addressClass) << '"' << c.text << '"';
        EXPECT_EQ(Utils::isIpv4Address(c.text), c.family == 2) << '"' << c.text << '"';
        EXPECT_EQ(Utils::isIpv6Address(c.text), c.family == 23) << '"' << c.text << '"';
    }
}

TEST(AddressTextTest, LoopbackAddresses) {
    EXPECT_STREQ(Utils::loopbackAddress(2), "127.0.0.1");
    EXPECT_STREQ(Utils::loopbackAddress(23), "::1");
    // An unknown family gives null and not a default address, so a caller has to check before
    // using the text.
    EXPECT_EQ(Utils::loopbackAddress(0), nullptr);
    EXPECT_EQ(Utils::loopbackAddress(AF_INET6), nullptr);  // the native value is not the engine's
}

TEST(MakeSocketAddressTest, NumericAddressesStartNoResolver) {
    // The counter covers the whole process and other tests raise it, so only the difference means
    // something.
    const std::uint64_t threadsBefore = AsyncAddressResolver::threadsStarted();
    sockaddr_storage out;
    // The non-zero fill reveals any byte that the call leaves unwritten.
    std::memset(&out, 0xAB, sizeof(out));
    // The result is the length of the address structure: 16 for sockaddr_in, 28 for sockaddr_in6.
    ASSERT_EQ(Utils::makeSocketAddress("127.0.0.1", 8080, &out, 0), 16);
    const auto* in = reinterpret_cast<const sockaddr_in*>(&out);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(in->sin_port, htons(8080));
    EXPECT_EQ(textOf(out), "127.0.0.1");
    // Family, port and address take 2 + 2 + 4 = 8 bytes. The padding of sockaddr_in and the rest
    // of the storage must be zeroed.
    EXPECT_TRUE(allZeroFrom(out, 8));

    // A numeric address is taken as it is, whatever family is preferred.
    std::memset(&out, 0xAB, sizeof(out));
    ASSERT_EQ(Utils::makeSocketAddress("::1", 65535, &out, 2), 28);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&out);
    EXPECT_EQ(in6->sin6_family, AF_INET6);
    EXPECT_EQ(in6->sin6_port, htons(65535));
    EXPECT_EQ(in6->sin6_flowinfo, 0u);
    EXPECT_EQ(in6->sin6_scope_id, 0u);
    EXPECT_EQ(textOf(out), "::1");
    EXPECT_TRUE(allZeroFrom(out, 28));

    EXPECT_EQ(AsyncAddressResolver::threadsStarted(), threadsBefore);
}

TEST(MakeSocketAddressTest, FailuresLogOneLineAndLeaveTheOutputAlone) {
    struct Case {
        const char* host;
        int port;
        const char* line;
    };
    // A null host is reported like an empty one. The ports lie on either side of the valid range,
    // which ends at 65535, and are rejected even though the address itself is good.
    const Case cases[] = {
        {"", 80, "failed to resolve address ''"},
        {nullptr, 80, "failed to resolve address ''"},
        {"127.0.0.1", 70000, "invalid port 70000 for address '127.0.0.1'"},
        {"127.0.0.1", -1, "invalid port -1 for address '127.0.0.1'"},
    };
    for (const Case& c : cases) {
        // A new logger for each case, so the single line expected below belongs to this case
        // alone.
        testsupport::RecordingLogger log;
        const std::uint64_t threadsBefore = AsyncAddressResolver::threadsStarted();
        sockaddr_storage out;
        std::memset(&out, 0xAB, sizeof(out));
        // A copy of the filled storage: on failure not one byte of the output may differ from it.
        const sockaddr_storage before = out;
        EXPECT_EQ(Utils::makeSocketAddress(c.host, c.port, &out, 0), -1) << c.line;
        EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0) << c.line;
        ASSERT_EQ(log.lines().size(), 1u) << c.line;
        EXPECT_TRUE(log.has(ILogger::kError, "IP", c.line)) << log.lines()[0].message;
        if (c.host == nullptr || c.host[0] == '\0') {
            EXPECT_EQ(AsyncAddressResolver::threadsStarted(), threadsBefore) << "an empty host starts no resolver";
        }
    }
}

TEST(MakeSocketAddressTest, AnUnresolvableNameFails) {
    testsupport::RecordingLogger log;
    sockaddr_storage out;
    std::memset(&out, 0xAB, sizeof(out));
    const sockaddr_storage before = out;
    // Starts at 0, not at the expected -1, so the check below cannot pass unless the call stored
    // its result.
    int length = 0;
    const std::string failure =
        runWithHostsFile("", [&] { length = Utils::makeSocketAddress("no-such-host.invalid", 80, &out, 0); });
    // The skip has to stand in the test itself, because GTEST_SKIP returns only from the function
    // it is in.
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
    EXPECT_EQ(length, -1);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has(ILogger::kError, "IP", "failed to resolve address 'no-such-host.invalid'"));
}

TEST(MakeSocketAddressTest, ResolvesANameWithThePreferredFamily) {
    const std::uint64_t threadsBefore = AsyncAddressResolver::threadsStarted();
    sockaddr_storage out{};
    ASSERT_EQ(Utils::makeSocketAddress("localhost", 443, &out, 0), 16) << "IPv4 answers come first";
    EXPECT_EQ(textOf(out), "127.0.0.1");
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&out)->sin_port, htons(443));
    ASSERT_EQ(Utils::makeSocketAddress("localhost", 443, &out, 2), 16);
    // The counterpart of the numeric case: a name does start a resolver thread.
    EXPECT_GT(AsyncAddressResolver::threadsStarted(), threadsBefore);
}

TEST(MakeSocketAddressTest, PreferredFamilyChoosesAmongTheAnswers) {
    struct Case {
        const char* host;
        int preferredFamily;
        int length;
        const char* address;
    };
    // Preference 0 takes IPv4 where there is one and falls back to IPv6, as v6only.test shows. A
    // stated family is binding: v6only.test with 2 fails, although an IPv6 answer exists.
    const Case cases[] = {
        {"both.test", 0, 16, "127.1.2.3"}, {"both.test", 2, 16, "127.1.2.3"}, {"both.test", 23, 28, "::1"},
        {"v6only.test", 0, 28, "::1"},     {"v6only.test", 23, 28, "::1"},    {"v6only.test", 2, -1, ""},
    };
    std::vector<std::pair<int, std::string>> got;
    testsupport::RecordingLogger log;
    const std::string failure =
        runWithHostsFile("127.0.0.1 localhost\n127.1.2.3 both.test\n::1 both.test\n::1 v6only.test\n", [&] {
            // Results are only gathered here and are compared after the thread has been joined.
            for (const Case& c : cases) {
                sockaddr_storage out{};
                const int length = Utils::makeSocketAddress(c.host, 7, &out, c.preferredFamily);
                got.emplace_back(length, length > 0 ? textOf(out) : "");
            }
        });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, cases[i].length) << cases[i].host << " " << cases[i].preferredFamily;
        EXPECT_EQ(got[i].second, cases[i].address) << cases[i].host << " " << cases[i].preferredFamily;
    }
    // Of all the cases only v6only.test with family 2 fails, and successful lookups log nothing.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.has(ILogger::kError, "IP", "failed to resolve address 'v6only.test'"));
}

TEST(AsyncAddressResolverTest, CollectsResultsFamilyByFamily) {
    std::vector<sockaddr_storage> results;
    std::int32_t status = AsyncAddressResolver::kResolving;
    const std::string failure = runWithHostsFile("127.1.2.3 both.test\n::1 both.test\n127.1.2.4 both.test\n", [&] {
        // start() hands the caller a reference, which has to be given back with release() once
        // polling is over.
        AsyncAddressResolver* resolver = AsyncAddressResolver::start("both.test", {23, 2});
        EXPECT_EQ(resolver->host(), "both.test");
        status = waitForResolver(resolver, &results);
        resolver->release();
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
    ASSERT_EQ(status, AsyncAddressResolver::kResolved);
    std::vector<std::string> texts;
    for (const sockaddr_storage& r : results) {
        texts.push_back(textOf(r));
        EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&r)->sin_port, 0);  // same place in both families
        EXPECT_TRUE(allZeroFrom(r, r.ss_family == AF_INET ? 16 : 28));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"::1", "127.1.2.3", "127.1.2.4"}));
}

TEST(AsyncAddressResolverTest, OnlyTheWantedFamiliesAreKept) {
    AsyncAddressResolver* resolver = AsyncAddressResolver::start("localhost", {2});
    std::vector<sockaddr_storage> results;
    ASSERT_EQ(waitForResolver(resolver, &results), AsyncAddressResolver::kResolved);
    // The resolver can go before the results are read, since poll() copied them into the caller's
    // vector.
    resolver->release();
    // Without this check an empty result would pass the loop below unnoticed.
    ASSERT_FALSE(results.empty());
    for (const sockaddr_storage& r : results) {
        EXPECT_EQ(r.ss_family, AF_INET);
    }
}

TEST(AsyncAddressResolverTest, UnresolvableNameFinishesWithoutAddress) {
    // One placeholder element makes an untouched vector distinguishable from one that was cleared.
    std::vector<sockaddr_storage> results(1);
    std::int32_t status = AsyncAddressResolver::kResolving;
    const std::string failure = runWithHostsFile("", [&] {
        AsyncAddressResolver* resolver = AsyncAddressResolver::start("no-such-host.invalid", {2, 23});
        status = waitForResolver(resolver, &results);
        resolver->release();
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
    EXPECT_EQ(status, AsyncAddressResolver::kNoAddress);
    EXPECT_EQ(results.size(), 1u) << "results are copied only after a successful lookup";
}

TEST(AsyncAddressResolverTest, OwnersMayReleaseWhileTheThreadRuns) {
    // The thread holds its own reference: releasing first is safe, and the
    // last release (by whichever side comes last) frees the object. ASan
    // reports a use after free or a leak if that is wrong.
    for (int i = 0; i < 16; ++i) {
        AsyncAddressResolver::start(i % 2 == 0 ? "localhost" : "127.0.0.1", {2})->release();
    }
    AsyncAddressResolver* resolver = AsyncAddressResolver::start("localhost", {2});
    // addRef() returns the count before the call. It is at least 1 for this test's own reference,
    // and higher while the thread still holds one.
    EXPECT_GE(resolver->addRef(), 1);
    resolver->release();
    EXPECT_EQ(waitForResolver(resolver, nullptr), AsyncAddressResolver::kResolved);
    // The thread drops its reference right after publishing the status.
    std::int32_t previous = 0;
    // Each try takes a reference and returns it at once, so the count stays balanced. A previous
    // count of 1 means that only the test's own reference is left.
    testsupport::waitFor([&] {
        previous = resolver->addRef();
        resolver->release();
        return previous == 1;
    });
    EXPECT_EQ(previous, 1) << "the finished thread keeps no reference";
    // Gives back the reference from start(); the one added by the first addRef() was already
    // released before the wait.
    resolver->release();
}

}  // namespace
