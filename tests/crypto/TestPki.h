// A small PKI made once per test program with the openssl CLI: a self-signed
// RSA root, an EC intermediate under it, an EC client leaf under the
// intermediate (serial 0x01A2), an EC server leaf for 127.0.0.1 under the
// root, and expired and not-yet-valid self-signed certificates.
#pragma once

#include <ctime>
#include <string>

#include "crypto/CryptoTestSupport.h"

namespace cryptotest {

class TestPki {
public:
    // Built on first use; ok() tells whether every tool run succeeded.
    static const TestPki& get() {
        static TestPki pki;
        return pki;
    }

    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return folder_.file(name); }
    std::string text(const std::string& name) const { return readFile(path(name)); }

    // Files: root.pem/.key, intermediate.pem/.key, client.pem/.key,
    // server.pem/.key, chain.pem (client leaf + intermediate),
    // expired.pem, future.pem (with .key each).

private:
    TestPki() { ok_ = folder_.ok() && build(); }

    bool run(const std::string& command) { return runCommand(command).exitCode == 0; }

    bool build() {
        const std::string d = path("");
        writeFile(path("ca.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
        writeFile(path("leaf.ext"),
                  "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=clientAuth,serverAuth\nsubjectAltName=IP:127.0.0.1\n");
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        bool ok =
            run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "root.key -out " + d +
                "root.pem -subj /CN=Ondrix\\ Test\\ Root/O=Ondrix -days 30 -set_serial 0x0100"
                " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
            run("openssl req" + ec + "-keyout " + d + "intermediate.key -out " + d +
                "intermediate.csr -subj /CN=Ondrix\\ Test\\ Intermediate/O=Ondrix") &&
            run("openssl x509 -req -in " + d + "intermediate.csr -CA " + d + "root.pem -CAkey " + d +
                "root.key -set_serial 0x1001 -days 30 -extfile " + d + "ca.ext -out " + d + "intermediate.pem") &&
            run("openssl req" + ec + "-keyout " + d + "client.key -out " + d +
                "client.csr -subj /CN=client.ondrix.test/O=Ondrix/OU=Tests") &&
            run("openssl x509 -req -in " + d + "client.csr -CA " + d + "intermediate.pem -CAkey " + d +
                "intermediate.key -set_serial 0x01A2 -days 30 -extfile " + d + "leaf.ext -out " + d + "client.pem") &&
            run("openssl req" + ec + "-keyout " + d + "server.key -out " + d + "server.csr -subj /CN=127.0.0.1") &&
            run("openssl x509 -req -in " + d + "server.csr -CA " + d + "root.pem -CAkey " + d +
                "root.key -set_serial 0x2002 -days 30 -extfile " + d + "leaf.ext -out " + d + "server.pem");
        if (!ok) {
            return false;
        }
        writeFile(path("chain.pem"), text("client.pem") + text("intermediate.pem"));
        return makeDatedCertificate("expired", -30, -1) && makeDatedCertificate("future", 1, 30);
    }

    // UTC time `days` from now in the form `openssl ca` takes.
    static std::string caDate(int days) {
        const std::time_t when = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
        std::tm utc{};
        gmtime_r(&when, &utc);
        char text[32];
        std::strftime(text, sizeof(text), "%Y%m%d%H%M%SZ", &utc);
        return text;
    }

    // A self-signed EC certificate valid from `fromDays` to `toDays` relative
    // to now; `openssl req` cannot set dates in the past, `openssl ca` can.
    bool makeDatedCertificate(const std::string& name, int fromDays, int toDays) {
        const std::string d = path("");
        writeFile(path("ca.cnf"),
                  "[ca]\ndefault_ca = test_ca\n"
                  "[test_ca]\ndatabase = " +
                      d + "index.txt\nnew_certs_dir = " + d + "\nserial = " + d +
                      "serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                      "[any]\ncommonName = supplied\n");
        writeFile(path("index.txt"), "");
        writeFile(path("serial"), "07\n");
        return run("openssl req -new" + std::string(" -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ") +
                   "-keyout " + d + name + ".key -out " + d + name + ".csr -subj /CN=" + name) &&
               run("openssl ca -batch -notext -selfsign -config " + d + "ca.cnf -keyfile " + d + name + ".key -in " +
                   d + name + ".csr -startdate " + caDate(fromDays) + " -enddate " + caDate(toDays) + " -out " + d +
                   name + ".pem");
    }

    testsupport::ScopedTempDir folder_;
    bool ok_ = false;
};

}  // namespace cryptotest
