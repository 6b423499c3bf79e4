// Trust bundles made by the tools people make them with: PKCS#12 files of
// many CA certificates (the system's roots), with or without a leaf and its
// key, written by the openssl CLI, python3's cryptography package and Java's
// keytool classes. The roots come from the system's CA bundle. Each maker
// writes its program into a folder and gives the command that runs it (the
// tests and the benchmarks run it their own way).
#pragma once

#include <fstream>
#include <string>

namespace cryptotest {

// The system's roots, as PEM (Debian: some 144 certificates).
inline const char* const kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// A Java program that writes a PKCS12 keystore of `count` trusted
// certificate entries, the roots of argv[0] repeated as needed, sealed with
// "changeit" as keytool seals one (its defaults: AES-256 and an HMAC-SHA256
// MAC).
inline const char* const kTrustStoreJava =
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
    "    int count = Integer.parseInt(a[2]);\n"
    "    for (int i = 0; i < count; ++i) {\n"
    "      store.setCertificateEntry(\"root-\" + i, roots.get(i % roots.size()));\n"
    "    }\n"
    "    try (FileOutputStream out = new FileOutputStream(a[1])) {\n"
    "      store.store(out, \"changeit\".toCharArray());\n"
    "    }\n"
    "  }\n"
    "}\n";

// Writes `text` to the file `path`; false when it cannot.
inline bool writeProgram(const std::string& path, const char* text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// The command that writes into `folder` (ending in '/') a keystore of
// `count` trusted certificates as keytool makes one, named `name`.
inline std::string keytoolTrustStoreCommand(const std::string& folder, const std::string& name, int count) {
    writeProgram(folder + "TrustStore.java", kTrustStoreJava);
    return "java " + folder + "TrustStore.java " + kSystemRoots + " " + folder + name + " " + std::to_string(count);
}

// A python3 program that writes the bundle argv[2] of the leaf argv[3], its
// key argv[4] (both may be "-": none) and `count` (argv[5]) CA certificates,
// the roots of argv[1] repeated as needed, sealed with "secret".
inline const char* const kPythonBundle =
    "import sys\n"
    "from cryptography import x509\n"
    "from cryptography.hazmat.primitives import serialization\n"
    "from cryptography.hazmat.primitives.serialization import pkcs12\n"
    "end = b'-----END CERTIFICATE-----'\n"
    "roots = [x509.load_pem_x509_certificate(block + end) for block in open(sys.argv[1], 'rb').read().split(end)\n"
    "         if b'-----BEGIN' in block]\n"
    "leaf = None if sys.argv[3] == '-' else x509.load_pem_x509_certificate(open(sys.argv[3], 'rb').read())\n"
    "key = None if sys.argv[4] == '-' else serialization.load_pem_private_key(open(sys.argv[4], 'rb').read(), None)\n"
    "cas = [roots[i % len(roots)] for i in range(int(sys.argv[5]))]\n"
    "open(sys.argv[2], 'wb').write(pkcs12.serialize_key_and_certificates(\n"
    "    b'bundle', key, leaf, cas, serialization.BestAvailableEncryption(b'secret')))\n";

// The command that writes `bundle` (a path) with python3's cryptography:
// `leafPem` and `keyPem` (paths, or empty: none) and `count` roots.
inline std::string pythonBundleCommand(const std::string& folder, const std::string& bundle, const std::string& leafPem,
                                       const std::string& keyPem, int count) {
    writeProgram(folder + "bundle.py", kPythonBundle);
    return "/usr/bin/python3 " + folder + "bundle.py " + kSystemRoots + " " + bundle + " " +
           (leafPem.empty() ? "-" : leafPem) + " " + (keyPem.empty() ? "-" : keyPem) + " " + std::to_string(count);
}

}  // namespace cryptotest
