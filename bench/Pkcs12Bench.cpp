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

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes tlv(std::uint8_t tag, const Bytes& body) {
    Bytes out{tag};
    const std::size_t n = body.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        int octets = 0;
        for (std::size_t rest = n; rest != 0; rest >>= 8) {
            ++octets;
        }
        out.push_back(static_cast<std::uint8_t>(0x80 | octets));
        for (int i = octets - 1; i >= 0; --i) {
            out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        }
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> items) {
    Bytes out;
    for (const Bytes& item : items) {
        out.insert(out.end(), item.begin(), item.end());
    }
    return out;
}

// A positive INTEGER of `bits` bits, all of them set but a few.
Bytes integerOfBits(std::size_t bits) {
    Bytes value((bits + 7) / 8, 0xa5);
    value[0] = static_cast<std::uint8_t>(1u << ((bits - 1) % 8));
    if ((value[0] & 0x80) != 0) {
        value.insert(value.begin(), 0);
    }
    return tlv(0x02, value);
}

// A bundle without MAC or encryption: a key bag of `keyInfo` and a
// certificate bag of `certificate` (DER).
Bytes plainBundle(const Bytes& keyInfo, const Bytes& certificate) {
    const Bytes data = tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01});
    const Bytes keyBag = tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x01});
    const Bytes certBag = tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x0a, 0x01, 0x03});
    const Bytes x509 = tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x16, 0x01});
    const Bytes bags = tlv(
        0x30, cat({tlv(0x30, cat({keyBag, tlv(0xa0, keyInfo)})),
                   tlv(0x30, cat({certBag, tlv(0xa0, tlv(0x30, cat({x509, tlv(0xa0, tlv(0x04, certificate))})))}))}));
    const Bytes parts = tlv(0x30, tlv(0x30, cat({data, tlv(0xa0, tlv(0x04, bags))})));
    return tlv(0x30, cat({tlv(0x02, {3}), tlv(0x30, cat({data, tlv(0xa0, tlv(0x04, parts))}))}));
}

const char* const kTrustStoreJava =
    "import java.io.*;\n"
    "import java.security.KeyStore;\n"
    "import java.security.cert.*;\n"
    "import java.util.*;\n"
    "public class TrustStore {\n"
    "  public static void main(String[] a) throws Exception {\n"
    "    List<Certificate> roots = new ArrayList<>(CertificateFactory.getInstance(\"X.509\")\n"
    "        .generateCertificates(new FileInputStream(a[0])));\n"
    "    KeyStore store = KeyStore.getInstance(\"PKCS12\");\n"
    "    store.load(null, null);\n"
    "    for (int i = 0; i < Integer.parseInt(a[2]); ++i) {\n"
    "      store.setCertificateEntry(\"root-\" + i, roots.get(i % roots.size()));\n"
    "    }\n"
    "    try (FileOutputStream out = new FileOutputStream(a[1])) {\n"
    "      store.store(out, \"changeit\".toCharArray());\n"
    "    }\n"
    "  }\n"
    "}\n";

const char* const kPythonCas =
    "import sys\n"
    "from cryptography import x509\n"
    "from cryptography.hazmat.primitives import serialization\n"
    "from cryptography.hazmat.primitives.serialization import pkcs12\n"
    "end = b'-----END CERTIFICATE-----'\n"
    "roots = [x509.load_pem_x509_certificate(b + end) for b in open(sys.argv[1], 'rb').read().split(end)\n"
    "         if b'-----BEGIN' in b]\n"
    "cas = [roots[i % len(roots)] for i in range(int(sys.argv[3]))]\n"
    "open(sys.argv[2], 'wb').write(pkcs12.serialize_key_and_certificates(\n"
    "    b'cas', None, None, cas, serialization.BestAvailableEncryption(b'secret')))\n";

constexpr const char* kRoots = "/etc/ssl/certs/ca-certificates.crt";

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
              run("openssl pkcs12 -export -nokeys -in " + std::string(kRoots) + " -passout pass:secret -out " + d +
                  "roots.p12" + quiet) &&
              write(d + "cas.py", kPythonCas) &&
              run("/usr/bin/python3 " + d + "cas.py " + kRoots + " " + d + "cas-512.p12 512" + quiet) &&
              write(d + "TrustStore.java", kTrustStoreJava) &&
              run("java " + d + "TrustStore.java " + kRoots + " " + d + "keytool-150.p12 150" + quiet) &&
              run("openssl x509 -in " + d + "leaf.pem -outform DER -out " + d + "leaf.der" + quiet) &&
              run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "other.key" +
                  " -out " + d + "other.pem -subj /CN=other -days 2" + quiet) &&
              run("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + d + "other.key -out " + d + "other.p8" + quiet);
        if (ok_) {
            const Bytes certificate = read(d + "leaf.der");
            const Bytes dsa = tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01});
            const Bytes dsaKey = tlv(
                0x30,
                cat({tlv(0x02, {0}),
                     tlv(0x30,
                         cat({dsa, tlv(0x30, cat({integerOfBits(65536), integerOfBits(256), integerOfBits(65536)}))})),
                     tlv(0x04, integerOfBits(65536))}));
            ok_ = write(d + "dsa.p12", plainBundle(dsaKey, certificate)) &&
                  write(d + "stray.p12", plainBundle(read(d + "other.p8"), certificate));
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
    template <class Text>
    static bool write(const std::string& file, const Text& text) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(std::data(text)), static_cast<std::streamsize>(std::size(text)));
        return static_cast<bool>(out);
    }
    static bool write(const std::string& file, const char* text) { return write(file, std::string(text)); }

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
