/*
 * Sets up OpenSSL for the process and can switch it once to a FIPS provider. initCryptoModule
 * cleans the environment, loads the providers and installs the certificate lookups; setFipsCrypto
 * works only after that has succeeded. The state is a set of atomic flags for the queries, plus
 * the FIPS curve and suite lists under a mutex of their own. deinitCryptoModule undoes the flags,
 * lookups and root cache but neither the providers nor the spent FIPS attempt, so a later
 * initCryptoModule reuses the loaded providers.
 */
#include "crypto/CryptoModule.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "crypto/CaCache.h"
#include "crypto/OpenSslHandles.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"

namespace {

constexpr const char* kTag = "Crypto";
constexpr const char* kDefaultCurves = "secp521r1:secp384r1:secp256r1";
constexpr const char* kDefaultCipherSuites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
constexpr const char* kFipsModuleFile = "vkl-fips.so";
constexpr std::size_t kMaxModuleFolderLength = 260;

// The integrity value that belongs to the delivered FIPS module file; they
// are replaced together. No module is delivered with this build, so the value
// is a placeholder and activation fails the module's self-test.
constexpr const char* kFipsModuleMac =
    "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00";

// The text ends inside the "module-mac" line so that activateFips can append the value directly;
// the marker in the "module" line is replaced with the module's path.
constexpr const char* kFipsConfiguration =
    "openssl_conf = openssl_init\n"
    "config_diagnostics = 1\n"
    "[openssl_init]\n"
    "providers = provider_sect\n"
    "[provider_sect]\n"
    "fips = fips_sect\n"
    "[fips_sect]\n"
    "activate = 1\n"
    "conditional-errors = 1\n"
    "security-checks = 1\n"
    "module = @VKL_FIPS_MODULE@\n"
    "module-mac = ";

// Variables through which the environment could steer OpenSSL.
constexpr const char* kOpenSslVariables[] = {
    "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "OPENSSL_ia32cap",      "RANDFILE",        "QLOGDIR",         "OSSL_QFILTER",
};

// Differs from gInitialised when the default provider could not be loaded: set-up has then run,
// but crypto is not ready.
std::atomic<bool> gReady{false};
std::atomic<bool> gInitialised{false};
std::atomic<bool> gFipsActive{false};
// Set by the first setFipsCrypto call that finds the module ready, and not reset by
// deinitCryptoModule.
std::atomic<bool> gFipsAttempted{false};

// Providers are loaded once per process and never unloaded: once a provider
// has been loaded explicitly OpenSSL no longer falls back to the default one,
// so unloading would leave the process without algorithms. The handles stay
// reachable here for the life of the process.
std::once_flag gProvidersOnce;
std::mutex gProvidersMutex;

// Allocated once and deliberately not deleted, so the handles also survive the destruction of
// static objects at process exit.
std::vector<OSSL_PROVIDER*>& loadedProviders() {
    static auto* providers = new std::vector<OSSL_PROVIDER*>;
    return *providers;
}

// Returns null, and records nothing, when the provider cannot be loaded. The list has its own lock
// because both set-up and the FIPS switch append to it.
OSSL_PROVIDER* loadProvider(const char* name) {
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, name);
    if (provider != nullptr) {
        std::lock_guard<std::mutex> lock(gProvidersMutex);
        loadedProviders().push_back(provider);
    }
    return provider;
}

bool gDefaultProviderLoaded = false;  // written once, under gProvidersOnce

std::mutex gFipsSettingsMutex;
std::string gFipsCurves = kDefaultCurves;              // guarded by gFipsSettingsMutex
std::string gFipsCipherSuites = kDefaultCipherSuites;  // guarded by gFipsSettingsMutex

void loadProviders() {
    gDefaultProviderLoaded = loadProvider("default") != nullptr;
    // Optional: Debian ships it, other systems may not.
    if (loadProvider("legacy") == nullptr) {
        LOGD(kTag, "legacy provider not available");
    }
    // A missing legacy provider leaves entries in the error queue, which a later caller would take
    // for its own failure.
    ERR_clear_error();
}

struct ConfFree {
    void operator()(CONF* conf) const { NCONF_free(conf); }
};

// Builds the configuration in memory, loads it, then loads the "fips" and "base" providers and
// changes the default property query last. A failure at any earlier step therefore leaves
// algorithm selection as it was.
bool activateFips(const std::string& modulePath) {
    std::string configuration = kFipsConfiguration;
    configuration += kFipsModuleMac;
    configuration += "\n";
    configuration = Utils::replaceAll(configuration, "@VKL_FIPS_MODULE@", modulePath);
    LOGI(kTag, "loading fips module '%s'\n%s", modulePath.c_str(), configuration.c_str());

    Crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        LOGF(kTag, "BIO_new failed\n");
        return false;
    }
    loadProvider("null");
    if (BIO_puts(bio.get(), configuration.c_str()) <= 0) {
        LOGF(kTag, "BIO_puts failed\n");
        return false;
    }
    std::unique_ptr<CONF, ConfFree> conf(NCONF_new_ex(nullptr, nullptr));
    long errorLine = 0;
    if (!conf || NCONF_load_bio(conf.get(), bio.get(), &errorLine) <= 0) {
        return false;
    }
    // Makes the "fips" section known to OpenSSL, with the module's path and integrity value, so
    // this must come before the provider is loaded by name.
    if (CONF_modules_load(conf.get(), nullptr, 0) <= 0) {
        LOGF(kTag, "CONF_modules_load failed");
        return false;
    }
    conf.reset();
    if (loadProvider("fips") == nullptr) {
        LOGF(kTag, "OSSL_PROVIDER_load (fips) failed");
        return false;
    }
    // The FIPS provider brings no encoders or decoders for key files; the base provider supplies
    // them.
    if (loadProvider("base") == nullptr) {
        LOGF(kTag, "OSSL_PROVIDER_load (base) failed");
        return false;
    }
    // The default provider stays loaded, so this property is what steers fetches without a query
    // of their own to FIPS implementations.
    if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
        LOGF(kTag, "EVP_default_properties_enable_fips failed");
        return false;
    }
    return true;
}

}  // namespace

bool initCryptoModule(CertificateLookup certificateLookup, CertificateLookup privateKeyLookup) {
    // Repeated calls leave the lookups of the first call in place and ignore the new ones until
    // deinitCryptoModule has run.
    if (gInitialised.load()) {
        return gReady.load();
    }
    // Must precede the first OpenSSL initialisation, which could otherwise act on these variables.
    for (const char* name : kOpenSslVariables) {
        ::unsetenv(name);
    }
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // Runs once per process even across a tear-down and a new set-up; gDefaultProviderLoaded keeps
    // the result of that first run.
    std::call_once(gProvidersOnce, loadProviders);

    // Set before the outcome is known, so a failed set-up is not tried again on the next call,
    // which just returns false.
    gInitialised.store(true);
    gReady.store(false);
    gFipsActive.store(false);
    Crypto::processCaCache().reset();
    setCertificateLookups(certificateLookup, privateKeyLookup);
    if (!gDefaultProviderLoaded) {
        LOGF(kTag, "OSSL_PROVIDER_load (default) failed");
        return false;
    }
    gReady.store(true);
    return true;
}

void deinitCryptoModule() {
    gReady.store(false);
    gInitialised.store(false);
    gFipsActive.store(false);
    setCertificateLookups(nullptr, nullptr);
    Crypto::processCaCache().reset();
}

bool isCryptoModuleReady() {
    return gReady.load();
}

bool isFipsModeActive() {
    return gFipsActive.load();
}

std::string getCryptoLibraryVersion() {
    const char* version = OpenSSL_version(OPENSSL_VERSION);
    return version != nullptr && version[0] != '\0' ? version : "unknown";
}

bool setFipsCrypto(const char* moduleFolder, bool /*debug*/, const char* curves, const char* cipherSuites) {
    // The order matters: a call made before the module is ready stops at the first test and does
    // not use up the attempt. The exchange lets just one of several concurrent callers through.
    if (!gReady.load() || gFipsAttempted.exchange(true)) {
        return false;
    }
    std::string folder = moduleFolder != nullptr ? moduleFolder : "";
    // A folder of 260 characters passes and one of 261 is refused; the attempt is already spent by
    // then.
    if (folder.size() > kMaxModuleFolderLength) {
        LOGF(kTag, "fips module folder longer than %zu characters", kMaxModuleFolderLength);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(gFipsSettingsMutex);
        // Stored before activation is tried, so fipsCurves and fipsCipherSuites return these
        // values even if activation fails.
        gFipsCurves = curves != nullptr && curves[0] != '\0' ? curves : kDefaultCurves;
        gFipsCipherSuites = cipherSuites != nullptr && cipherSuites[0] != '\0' ? cipherSuites : kDefaultCipherSuites;
    }
    gFipsActive.store(false);
    // For example, the folder "C:\fips" gives "C:/fips/vkl-fips.so".
    const std::string modulePath = Utils::replaceAll(folder + "/" + kFipsModuleFile, "\\", "/");
    const bool active = activateFips(modulePath);
    ERR_clear_error();
    gFipsActive.store(active);
    return active;
}

std::string fipsCurves() {
    // The string is copied while the lock is held, so the caller's copy is unaffected by a
    // concurrent setFipsCrypto.
    std::lock_guard<std::mutex> lock(gFipsSettingsMutex);
    return gFipsCurves;
}

std::string fipsCipherSuites() {
    std::lock_guard<std::mutex> lock(gFipsSettingsMutex);
    return gFipsCipherSuites;
}
