// Process-wide set-up of the crypto library: providers, the certificate
// lookups behind "@certstore://" references, the trusted-root state, and the
// one-time switch to a FIPS provider.
//
// initCryptoModule runs once at library set-up, before other threads use
// crypto; deinitCryptoModule at the library tear-down. setFipsCrypto is
// meant to run right after set-up: it changes what is created from then on.
// The queries may be called from any thread.
#pragma once

#include <string>

#include "crypto/CertificateReference.h"

// Keeps outside configuration away from OpenSSL (its configuration file,
// module folder, certificate locations, capability override, seed file and
// QUIC logging variables are removed from the environment; no configuration
// file is read), loads the "default" provider and, when present, the "legacy"
// one (so PKCS#12 bundles sealed with RC2-40 open), stores the two lookups
// and resets the trusted-root state. Returns the ready flag: false only when
// the default provider cannot be loaded (logged at fatal level under
// "Crypto"). Later calls return the flag and do nothing else.
bool initCryptoModule(CertificateLookup certificateLookup, CertificateLookup privateKeyLookup);

// Clears the ready, initialised and FIPS-active flags, removes the lookups
// and frees the trusted-root cache and locations. Providers stay loaded (the
// process may still use OpenSSL); the FIPS attempt stays spent.
void deinitCryptoModule();

bool isCryptoModuleReady();
bool isFipsModeActive();

// OpenSSL's version text, "unknown" when it has none.
std::string getCryptoLibraryVersion();

// One attempt per process to switch to the FIPS provider module
// "vkl-fips.so" in `moduleFolder` (backslashes read as '/'), with TLS in
// FIPS mode limited to `curves` and the TLS 1.3 `cipherSuites` (null or
// empty: "secp521r1:secp384r1:secp256r1" and
// "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"). On success every
// algorithm fetched afterwards comes from the FIPS provider. Returns whether
// FIPS mode is active; false without a log line when the module is not ready
// or a previous attempt was made, otherwise failures are logged at fatal
// level under "Crypto" and the process keeps its non-FIPS algorithms. `debug`
// has no effect.
bool setFipsCrypto(const char* moduleFolder, bool debug, const char* curves, const char* cipherSuites);

// The curve list and TLS 1.3 suites that TLS contexts use in FIPS mode.
std::string fipsCurves();
std::string fipsCipherSuites();
