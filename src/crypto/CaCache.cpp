/*
 * Serves root certificates to TLS set-ups from one X509_STORE that is filled on demand by the
 * loader and then read until it ages out or is dropped. A request goes through appendTo, which
 * checks the switch, discards an expired store, rebuilds when none is left and then adds the
 * certificates to the caller's store. copyTo runs on top of appendTo, so the switch and the expiry
 * apply to it too. The free functions at the end forward to the one process-wide instance.
 */
#include "crypto/CaCache.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "platform/TrustedRoots.h"

namespace Crypto {

namespace {

constexpr const char* kTag = "Crypto";

std::uint64_t monotonicNow() {
    return Utils::monotonicMs();
}

}  // namespace

CaCache::CaCache() : CaCache(&monotonicNow, &platform::addTrustedRootCertificates) {}

CaCache::CaCache(NowMs now, RootLoader loader) : now_(now), loader_(loader) {}

CaCache::~CaCache() {
    X509_STORE_free(cache_);
}

// The caller must hold mutex_. X509_STORE_free accepts null, so dropping an empty cache does
// nothing.
void CaCache::dropCacheLocked() {
    X509_STORE_free(cache_);
    cache_ = nullptr;
    builtAtMs_ = 0;
}

void CaCache::appendTo(X509_STORE* store) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (store == nullptr || !useOsTrustStore_) {
        return;
    }
    if (cache_ != nullptr) {
        // An age of exactly 60000 ms still counts as fresh; 60001 ms leads to a rebuild.
        if (now_() - builtAtMs_ > kLifetimeMs) {
            LOGD(kTag, "appendCachedCaCertificates cache expired - will rebuild");
            dropCacheLocked();
        } else {
            LOGD(kTag, "appendCachedCaCertificates using cached store");
        }
    }
    if (cache_ == nullptr) {
        // Taken before the loader runs, so the time spent reading counts towards the age. If
        // loading fails the value stays behind, but it is not looked at while cache_ is null.
        builtAtMs_ = now_();
        LOGD(kTag, "appendCachedCaCertificates rebuilding cache");
        X509_STORE* fresh = X509_STORE_new();
        if (fresh == nullptr) {
            LOGE(kTag, "appendCachedCaCertificates: X509_STORE_new failed");
            return;
        }
        const int count = loader_(fresh, locations_);
        if (count <= 0) {
            LOGW(kTag, "appendCachedCaCertificates failed to cache any root CA certificates");
            X509_STORE_free(fresh);
            return;
        }
        LOGD(kTag, "appendCachedCaCertificates cached %d root CA certificates/bundles", count);
        cache_ = fresh;
    }
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(cache_);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // A store can also hold revocation lists, for which this returns null.
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            // The target store takes its own reference, so the certificate stays usable there
            // after the cache is dropped.
            X509_STORE_add_cert(store, certificate);
        }
    }
}

void CaCache::copyTo(CertificateVector& certificates) {
    X509_STORE* temporary = X509_STORE_new();
    if (temporary == nullptr) {
        return;
    }
    // mutex_ is held only inside this call; the copying below works on the temporary store without
    // it. With the trust store switched off the temporary store stays empty and nothing is
    // appended.
    appendTo(temporary);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(temporary);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            if (X509* copy = X509_dup(certificate)) {
                certificates.push_back(copy);
            }
        }
    }
    X509_STORE_free(temporary);
}

void CaCache::setUseOsTrustStore(bool use) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        changed = use != useOsTrustStore_;
        useOsTrustStore_ = use;
        if (changed) {
            dropCacheLocked();
        }
    }
    if (changed) {
        LOGI(kTag, "%s",
             use ? "operating system trust store enabled for certificate verification"
                 : "operating system trust store disabled for certificate verification");
    }
}

bool CaCache::usesOsTrustStore() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return useOsTrustStore_;
}

void CaCache::setLocations(const std::vector<std::string>* locations) {
    // Filled before the lock is taken, so copying the list or asking the platform does not hold up
    // TLS set-ups.
    std::vector<std::string> replacement;
    if (locations != nullptr) {
        replacement = *locations;
    } else {
        platform::appendDefaultTrustedRootLocations(replacement);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    locations_ = std::move(replacement);
}

std::vector<std::string> CaCache::locations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return locations_;
}

void CaCache::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    dropCacheLocked();
    useOsTrustStore_ = true;
    locations_.clear();
}

CaCache& processCaCache() {
    static CaCache* cache = new CaCache();
    return *cache;
}

}  // namespace Crypto

void setUseOsTrustStore(bool use) {
    Crypto::processCaCache().setUseOsTrustStore(use);
}

void setTrustedRootCertificateLocations(const std::vector<std::string>* locations) {
    Crypto::processCaCache().setLocations(locations);
}

void appendCachedCaCertificates(X509_STORE* store) {
    Crypto::processCaCache().appendTo(store);
}

void getCachedCaCertificates(CertificateVector& certificates) {
    Crypto::processCaCache().copyTo(certificates);
}
