// Certificate-store costs:
// - opening a store file of 100 elements (certificate and private key each);
//   target under 100 ms, most of it the one PBKDF2 key derivation, which
//   opening an empty store measures alone;
// - one save of that store (new salt, derivation, encryption, crash-safe
//   write with fsync).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "certstore/CertStore.h"

namespace {

// Measures opening and saving certificate stores with Google Benchmark. The first benchmark to
// call Fixture::get() builds the shared temporary folder and its two store files, outside the
// timed loops. openStore() serves both opening benchmarks, which differ only in the file name,
// while the save benchmark loads the large store once and then saves it repeatedly. Each one
// checks ok() before timing and reports a skipped run if the setup failed.
constexpr const char* kPassword = "0123456789abcdef";

// A folder with a P-256 certificate and key made by the openssl CLI, and the
// store files built from them.
class Fixture {
public:
    static Fixture& get() {
        // Built once on first use and destroyed at normal program exit, which removes the folder.
        static Fixture fixture;
        return fixture;
    }

    bool ok() const { return ok_; }
    std::string path(const char* name) const { return folder_ + "/" + name; }

private:
    Fixture() {
        // mkdtemp() overwrites the six X characters in place, so this must be a writable array,
        // not a pointer to a literal.
        char pattern[] = "/tmp/ondrix-certstore-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        // Set only once the folder exists; the destructor takes an empty value to mean there is
        // nothing to remove.
        folder_ = pattern;
        // With -nodes the key is written without a passphrase. Output is discarded, so the exit
        // status alone tells whether the command worked.
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                                    path("key.pem") + " -out " + path("cert.pem") +
                                    " -subj /CN=bench -days 2 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            return;
        }
        const std::string certificate = read(path("cert.pem"));
        const std::string key = read(path("key.pem"));
        CertStore store;
        ok_ = store.create(path("100.ocs").c_str(), kPassword);
        // The ids run from element-0 to element-99 over one shared certificate and key; the first
        // failure ends the loop.
        for (int k = 0; ok_ && k < 100; ++k) {
            const std::string id = "element-" + std::to_string(k);
            ok_ = store.setCertificatePem(id.c_str(), certificate.c_str(), key.c_str(), "bench tls");
        }
        CertStore empty;
        ok_ = ok_ && empty.create(path("empty.ocs").c_str(), kPassword);
    }
    ~Fixture() {
        if (!folder_.empty()) {
            // The error_code overload keeps a failed removal from throwing out of the destructor.
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
        }
    }

    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string folder_;
    bool ok_ = false;
};

void openStore(benchmark::State& state, const char* name) {
    Fixture& fixture = Fixture::get();
    if (!fixture.ok()) {
        state.SkipWithError("fixture failed (openssl CLI?)");
        return;
    }
    const std::string file = fixture.path(name);
    for (auto _ : state) {
        // A new store each time, so its construction and destruction are timed too.
        CertStore store;
        if (!store.loadFile(file.c_str(), kPassword)) {
            state.SkipWithError("open failed");
            return;
        }
        benchmark::DoNotOptimize(store);
    }
}

void BM_OpenStore100(benchmark::State& state) {
    openStore(state, "100.ocs");
}
BENCHMARK(BM_OpenStore100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenEmptyStore(benchmark::State& state) {
    openStore(state, "empty.ocs");
}
BENCHMARK(BM_OpenEmptyStore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveStore100(benchmark::State& state) {
    Fixture& fixture = Fixture::get();
    CertStore store;
    if (!fixture.ok() || !store.loadFile(fixture.path("100.ocs").c_str(), kPassword)) {
        state.SkipWithError("fixture failed");
        return;
    }
    for (auto _ : state) {
        if (!store.save()) {
            state.SkipWithError("save failed");
            return;
        }
    }
}
// Wall time also counts waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_SaveStore100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
