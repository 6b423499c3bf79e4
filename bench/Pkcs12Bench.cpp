// Opening PKCS#12 bundles (loadPkcs12), each as one call a host or ocstool
// makes:
// - trust bundles: the system's roots written by the openssl CLI, 512 CA
//   certificates (the bound) written by python3's cryptography, a keystore
//   of 150 trusted certificates written as keytool writes one;
// - a leaf and its key sealed with the openssl CLI's defaults (2048
//   iterations), as a reference;
// - refusals that must take well under a second: a 25 KB bundle whose DSA
//   key has p, g and private value of 65536 bits (OpenSSL took about ten
//   minutes to decode it) beside an unrelated EC certificate, and a bundle
//   whose key belongs to none of its certificates;
// - a bundle whose derivations together pass the budget only at its last
//   one (the openssl CLI's defaults at 3,400,000 iterations): the MAC and
//   the certificates' part are derived before the key's derivation is
//   refused, the most a refused bundle can cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchSmoke.h"
#include "crypto/ByteArray.h"
#include "crypto/Certificates.h"
#include "crypto/CryptoModule.h"
#include "crypto/Pkcs12Builder.h"
#include "crypto/TrustBundles.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The bundles, made once with the outside tools.
class Fixture {
public:
    static Fixture& get() {
        static Fixture fixture;
        return fixture;
    }

    bool ok() const { return ok_; }
    Bytes bytes(const char* name) const { return read(path(name)); }

private:
    Fixture() {
        char pattern[] = "/tmp/ondrix-pkcs12-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        folder_ = pattern;
        initCryptoModule(nullptr, nullptr);
        const std::string d = folder_ + "/";
        const std::string quiet = " >/dev/null 2>&1";
        ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "leaf.key" +
                  " -out " + d + "leaf.pem -subj /CN=bench -days 2" + quiet) &&
              run("openssl pkcs12 -export -in " + d + "leaf.pem -inkey " + d + "leaf.key -passout pass:secret -out " +
                  d + "leaf.p12" + quiet) &&
              run("openssl pkcs12 -export -in " + d + "leaf.pem -inkey " + d + "leaf.key -iter 3400000 " +
                  "-passout pass:secret -out " + d + "budget.p12" + quiet) &&
              run("openssl pkcs12 -export -nokeys -in " + std::string(cryptotest::kSystemRoots) +
                  " -passout pass:secret -out " + d + "roots.p12" + quiet) &&
              run(cryptotest::pythonBundleCommand(d, d + "cas-512.p12", "", "", 512) + quiet) &&
              run(cryptotest::keytoolTrustStoreCommand(d, "keytool-150.p12", 150) + quiet) &&
              run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "other.key" + quiet) &&
              run("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + d + "other.key -out " + d + "other.p8" + quiet);
        if (ok_) {
            const std::string certificate = text(d + "leaf.pem");
            cryptotest::BundleShape dsa;
            dsa.keyDer = cryptotest::der::dsaPrivateKeyInfo(65536, 256, 65536, 65536);
            cryptotest::BundleShape stray;
            stray.keyDer = read(d + "other.p8");
            ok_ = write(d + "dsa.p12", cryptotest::buildShapedBundle(certificate, std::string(), dsa)) &&
                  write(d + "stray.p12", cryptotest::buildShapedBundle(certificate, std::string(), stray));
        }
    }
    ~Fixture() {
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    std::string path(const char* name) const { return folder_ + "/" + name; }
    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
    static Bytes read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::string text(const std::string& file) {
        const Bytes bytes = read(file);
        return std::string(bytes.begin(), bytes.end());
    }
    static bool write(const std::string& file, const Bytes& bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return !bytes.empty() && static_cast<bool>(out);
    }

    std::string folder_;
    bool ok_ = false;
};

// Opens bundle `name` once per iteration; `opens` tells whether it must.
void openBundle(benchmark::State& state, const char* name, const char* password, bool opens) {
    Fixture& fixture = Fixture::get();
    if (!fixture.ok()) {
        state.SkipWithError("fixture failed (openssl CLI, python3, java?)");
        return;
    }
    const Bytes data = fixture.bytes(name);
    ByteArray bundle;
    bundle.append(data.data(), data.size());
    for (auto _ : state) {
        X509* certificate = nullptr;
        EVP_PKEY* key = nullptr;
        std::string error;
        if (loadPkcs12(bundle, password, &certificate, &key, error) != opens) {
            state.SkipWithError(opens ? ("did not open: " + error).c_str() : "opened");
            return;
        }
        freeCertificate(certificate);
        freeKey(key);
    }
    state.counters["bytes"] = static_cast<double>(data.size());
}

void BM_OpenSystemRoots(benchmark::State& state) {
    openBundle(state, "roots.p12", "secret", true);
}
BENCHMARK(BM_OpenSystemRoots)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Open512Cas(benchmark::State& state) {
    openBundle(state, "cas-512.p12", "secret", true);
}
BENCHMARK(BM_Open512Cas)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenKeytool150(benchmark::State& state) {
    openBundle(state, "keytool-150.p12", "changeit", true);
}
BENCHMARK(BM_OpenKeytool150)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenLeaf(benchmark::State& state) {
    openBundle(state, "leaf.p12", "secret", true);
}
BENCHMARK(BM_OpenLeaf)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefuseOversizedDsaKey(benchmark::State& state) {
    openBundle(state, "dsa.p12", nullptr, false);
}
BENCHMARK(BM_RefuseOversizedDsaKey)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RefuseStrayKey(benchmark::State& state) {
    openBundle(state, "stray.p12", nullptr, false);
}
BENCHMARK(BM_RefuseStrayKey)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RefuseAtTheBudgetsEnd(benchmark::State& state) {
    openBundle(state, "budget.p12", "secret", false);
}
BENCHMARK(BM_RefuseAtTheBudgetsEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::iterations(3));

}  // namespace

BENCHMARK_MAIN();
