// The trusted-root cache: the operating system's root certificates, read
// once and shared by every TLS set-up for 60 seconds.
//
// Reading the system bundle takes milliseconds; a TLS set-up only copies
// certificate references out of the cached store. The cache is rebuilt when
// it is older than kLifetimeMs, after the trust-store switch changes, and
// after deinitCryptoModule. One mutex guards the cached store, its age, the
// switch and the location list; appendTo holds it while it rebuilds, so
// concurrent TLS set-ups (relay and HTTP threads) wait for one rebuild.
// Log lines use the tag "Crypto".
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/Certificates.h"

namespace Crypto {

class CaCache {
public:
    static constexpr std::uint64_t kLifetimeMs = 60000;

    using NowMs = std::uint64_t (*)();
    // Adds the roots of the locations to the store; returns the count read.
    using RootLoader = int (*)(X509_STORE* store, const std::vector<std::string>& locations);

    // Defaults: the monotonic clock and the platform's root reader.
    CaCache();
    // For tests: another clock or root source.
    CaCache(NowMs now, RootLoader loader);
    ~CaCache();
    CaCache(const CaCache&) = delete;
    CaCache& operator=(const CaCache&) = delete;

    // Adds every cached root certificate to `store` (null: nothing), building
    // the cache first when there is none or it has expired. Does nothing
    // while the operating-system trust store is switched off. When no root
    // can be read, warns and keeps no cache, so the next call tries again.
    void appendTo(X509_STORE* store);

    // Appends copies of the cached roots to `certificates`; the caller owns
    // them.
    void copyTo(CertificateVector& certificates);

    // Switches use of the operating-system roots (on at construction). A
    // change drops the cache and is logged at information level.
    void setUseOsTrustStore(bool use);
    bool usesOsTrustStore() const;

    // Replaces the locations the cache is built from (the names of
    // platform/TrustedRoots.h); null installs the platform's default. Takes
    // effect at the next rebuild.
    void setLocations(const std::vector<std::string>* locations);
    std::vector<std::string> locations() const;

    // Back to the state after construction: no cache, no locations, the
    // operating-system trust store in use.
    void reset();

private:
    void dropCacheLocked();

    const NowMs now_;
    const RootLoader loader_;
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    X509_STORE* cache_ = nullptr;
    std::uint64_t builtAtMs_ = 0;
    bool useOsTrustStore_ = true;
    std::vector<std::string> locations_;
};

// The process's cache, used by the functions below. Never destroyed (TLS
// set-ups may still run while static objects are torn down); its store is
// freed by deinitCryptoModule.
CaCache& processCaCache();

}  // namespace Crypto

// The process cache's operations under their long-standing names.
void setUseOsTrustStore(bool use);
void setTrustedRootCertificateLocations(const std::vector<std::string>* locations);
void appendCachedCaCertificates(X509_STORE* store);
void getCachedCaCertificates(CertificateVector& certificates);
