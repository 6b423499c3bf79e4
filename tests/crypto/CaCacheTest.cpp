// The trusted-root cache: expiry after 60 s, the trust-store switch, failed
// reads, concurrent rebuilds, and the system bundle and path locations.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "crypto/CaCache.h"
#include "crypto/Certificates.h"
#include "crypto/CryptoModule.h"
#include "crypto/TestPki.h"
#include "foundation/RecordingLogger.h"
#include "platform/TrustedRoots.h"

namespace {

using cryptotest::TestPki;

// The object list is borrowed from the store, so it is counted and not freed.
int storeSize(X509_STORE* store) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

// A clock and a root source the tests drive.
std::atomic<std::uint64_t> gNowMs{0};
// The fake clock and loader are plain functions with no state of their own, so tests steer and
// observe them through these globals. They are atomic because the concurrency test reaches them
// from several threads.
std::atomic<int> gLoads{0};
// This is the number the loader reports. Any value above 0 adds the same single certificate, so
// only 0 and 1 keep the report and the store's content in step.
std::atomic<int> gRootsPerLoad{1};
std::atomic<int> gLoadDelayMs{0};

std::uint64_t fakeNow() {
    return gNowMs.load();
}

int fakeLoader(X509_STORE* store, const std::vector<std::string>&) {
    ++gLoads;
    std::this_thread::sleep_for(std::chrono::milliseconds(gLoadDelayMs.load()));
    // With 0 the store stays untouched and 0 is returned, which is how a test imitates a failed
    // read of the roots.
    if (gRootsPerLoad.load() > 0) {
        X509* root = loadCertificateFromPem(std::string("@").append(TestPki::get().path("root.pem")));
        X509_STORE_add_cert(store, root);
        // The store takes its own reference when the certificate is added, so the one obtained
        // from loading must be released here.
        freeCertificate(root);
    }
    return gRootsPerLoad.load();
}

class CaCacheTest : public ::testing::Test {
protected:
    // The globals outlive each test, so they are put back before every one. If the test
    // certificates could not be prepared, the failed assertion keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(TestPki::get().ok());
        gNowMs = 1000;
        gLoads = 0;
        gRootsPerLoad = 1;
        gLoadDelayMs = 0;
    }

    // Appends the cache to a fresh store and returns how many objects it got.
    int appendOnce(Crypto::CaCache& cache) {
        // A new store per call means the count reflects only what the cache added. Freeing it must
        // not harm the cached certificates, since later calls append them again.
        X509_STORE* store = X509_STORE_new();
        cache.appendTo(store);
        const int size = storeSize(store);
        X509_STORE_free(store);
        return size;
    }
};

TEST_F(CaCacheTest, CacheIsReusedForSixtySecondsThenRebuilt) {
    testsupport::RecordingLogger log;
    Crypto::CaCache cache(fakeNow, fakeLoader);
    EXPECT_EQ(appendOnce(cache), 1);
    EXPECT_EQ(gLoads, 1);
    EXPECT_TRUE(log.has(ILogger::kDebug, "Crypto", "appendCachedCaCertificates rebuilding cache"));
    EXPECT_TRUE(log.has(ILogger::kDebug, "Crypto", "appendCachedCaCertificates cached 1 root CA certificates/bundles"));

    gNowMs = 1000 + Crypto::CaCache::kLifetimeMs;  // exactly 60 s: still fresh
    EXPECT_EQ(appendOnce(cache), 1);
    EXPECT_EQ(gLoads, 1);
    EXPECT_TRUE(log.has(ILogger::kDebug, "Crypto", "appendCachedCaCertificates using cached store"));

    // Age must exceed the lifetime: with a build at 1000, the cache is still used at 61000 and
    // rebuilt at 61001.
    gNowMs = 1000 + Crypto::CaCache::kLifetimeMs + 1;
    EXPECT_EQ(appendOnce(cache), 1);
    EXPECT_EQ(gLoads, 2);
    EXPECT_TRUE(log.has(ILogger::kDebug, "Crypto", "appendCachedCaCertificates cache expired - will rebuild"));
}

TEST_F(CaCacheTest, SwitchingTheTrustStoreOffAndOnForcesARebuild) {
    testsupport::RecordingLogger log;
    Crypto::CaCache cache(fakeNow, fakeLoader);
    EXPECT_TRUE(cache.usesOsTrustStore());
    EXPECT_EQ(appendOnce(cache), 1);

    cache.setUseOsTrustStore(false);
    EXPECT_TRUE(
        log.has(ILogger::kInfo, "Crypto", "operating system trust store disabled for certificate verification"));
    // With the trust store off, nothing is appended even though a fresh cache was built a moment
    // ago, and the loader is not called either.
    EXPECT_EQ(appendOnce(cache), 0);
    EXPECT_EQ(gLoads, 1);

    cache.setUseOsTrustStore(true);
    EXPECT_TRUE(log.has(ILogger::kInfo, "Crypto", "operating system trust store enabled for certificate verification"));
    // The fake clock has not moved, so the second load comes from the switch and not from expiry.
    EXPECT_EQ(appendOnce(cache), 1);
    EXPECT_EQ(gLoads, 2);

    const std::size_t lines = log.lines().size();
    cache.setUseOsTrustStore(true);  // no change: nothing logged, cache kept
    EXPECT_EQ(log.lines().size(), lines);
    EXPECT_EQ(appendOnce(cache), 1);
    EXPECT_EQ(gLoads, 2);
}

TEST_F(CaCacheTest, NoRootsWarnsAndRetriesNextTime) {
    testsupport::RecordingLogger log;
    Crypto::CaCache cache(fakeNow, fakeLoader);
    gRootsPerLoad = 0;
    EXPECT_EQ(appendOnce(cache), 0);
    EXPECT_TRUE(
        log.has(ILogger::kWarning, "Crypto", "appendCachedCaCertificates failed to cache any root CA certificates"));
    // The clock stands still here as well. The second load shows that an empty result is not held
    // for the 60 seconds but tried again on the next use.
    gRootsPerLoad = 1;
    EXPECT_EQ(appendOnce(cache), 1);
    EXPECT_EQ(gLoads, 2);
    cache.appendTo(nullptr);  // a null store is ignored
}

TEST_F(CaCacheTest, ConcurrentUsersShareOneRebuild) {
    Crypto::CaCache cache(fakeNow, fakeLoader);
    // The delay keeps the first rebuild running while the other threads arrive. Without it, one
    // thread could finish before the rest start and the test would no longer exercise waiting.
    gLoadDelayMs = 50;
    std::vector<std::thread> threads;
    std::atomic<int> filled{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (appendOnce(cache) == 1) {
                ++filled;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(gLoads, 1);
    // One load but eight filled stores: threads that arrive during the rebuild wait for its result
    // instead of going on with an empty store.
    EXPECT_EQ(filled, 8);
}

TEST_F(CaCacheTest, CopiesBelongToTheCaller) {
    Crypto::CaCache cache(fakeNow, fakeLoader);
    CertificateVector copies;
    cache.copyTo(copies);
    ASSERT_EQ(copies.size(), 1u);
    X509* root = loadCertificateFromPem(std::string("@").append(TestPki::get().path("root.pem")));
    // Zero means that both are the same certificate, although the copy came through the cache and
    // the other straight from the file.
    EXPECT_EQ(X509_cmp(copies[0], root), 0);
    freeCertificate(root);
    clearCertificateVector(copies);
}

TEST_F(CaCacheTest, LocationsDefaultToTheSystemBundle) {
    Crypto::CaCache cache;
    EXPECT_TRUE(cache.locations().empty());
    // A null pointer selects {"ROOT"}, which is not the same as the empty list of a new or reset
    // cache.
    cache.setLocations(nullptr);
    EXPECT_EQ(cache.locations(), std::vector<std::string>{"ROOT"});
    const std::vector<std::string> two = {"/a", "/b"};
    cache.setLocations(&two);
    EXPECT_EQ(cache.locations(), two);
    cache.reset();
    EXPECT_TRUE(cache.locations().empty());
}

TEST_F(CaCacheTest, SystemBundleIsReadWhole) {
    const std::string bundle = X509_get_default_cert_file();
    // Each certificate has one BEGIN line, so the line count is the number of roots. grep returns
    // a non-zero code when the file is missing or has no match, and the test is then skipped.
    const cryptotest::CommandResult count = cryptotest::runCommand("grep -c 'BEGIN CERTIFICATE' " + bundle);
    if (count.exitCode != 0) {
        GTEST_SKIP() << "no system CA bundle at " << bundle << " (install ca-certificates)";
    }
    const int expected = std::stoi(count.output);
    X509_STORE* store = X509_STORE_new();
    // The returned count and the store's actual content are checked separately, since a loader
    // could report certificates that it did not add.
    EXPECT_EQ(platform::addTrustedRootCertificates(store, {"ROOT"}), expected);
    EXPECT_EQ(storeSize(store), expected);
    X509_STORE_free(store);

    Crypto::CaCache cache;
    cache.setLocations(nullptr);
    EXPECT_EQ(appendOnce(cache), expected);
}

TEST_F(CaCacheTest, PathLocationsAndUnknownNames) {
    const TestPki& pki = TestPki::get();
    const std::string folder = pki.path("roots");
    // The folder holds two certificates and one text file, so an expected count of 2 means that
    // the text file is passed over without spoiling the rest.
    cryptotest::mustRun("mkdir -p " + folder + " && cp " + pki.path("root.pem") + " " + pki.path("intermediate.pem") +
                        " " + folder + "/ && echo not-a-certificate > " + folder + "/junk.txt");
    // Counts add up over the locations, and chain.pem contributes 2 by itself. A missing file, the
    // names "CA" and "MY", a relative path and an empty string each contribute nothing.
    struct Case {
        std::vector<std::string> locations;
        int expected;
    } cases[] = {
        {{pki.path("root.pem")}, 1},
        {{pki.path("chain.pem")}, 2},
        {{folder}, 2},
        {{folder + "/missing.pem", "CA", "MY", "relative/root.pem", ""}, 0},
        {{pki.path("root.pem"), pki.path("server.pem")}, 2},
    };
    for (const Case& c : cases) {
        X509_STORE* store = X509_STORE_new();
        EXPECT_EQ(platform::addTrustedRootCertificates(store, c.locations), c.expected) << c.locations[0];
        X509_STORE_free(store);
    }
    EXPECT_EQ(platform::addTrustedRootCertificates(nullptr, {"ROOT"}), 0);
}

TEST_F(CaCacheTest, ProcessCacheFunctions) {
    initCryptoModule(nullptr, nullptr);
    const std::vector<std::string> locations = {TestPki::get().path("root.pem")};
    setTrustedRootCertificateLocations(&locations);
    X509_STORE* store = X509_STORE_new();
    appendCachedCaCertificates(store);
    EXPECT_EQ(storeSize(store), 1);
    X509_STORE_free(store);
    CertificateVector copies;
    getCachedCaCertificates(copies);
    EXPECT_EQ(copies.size(), 1u);
    clearCertificateVector(copies);

    // The vector was cleared just before, so an empty result means that the disabled cache
    // supplied no copies.
    setUseOsTrustStore(false);
    getCachedCaCertificates(copies);
    EXPECT_TRUE(copies.empty());
    // These settings belong to the whole process, so they are put back for the tests that run
    // later.
    setUseOsTrustStore(true);
    setTrustedRootCertificateLocations(nullptr);
}

}  // namespace
