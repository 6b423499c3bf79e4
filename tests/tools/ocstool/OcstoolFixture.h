// Fixtures for the ocstool command-line tests: certificates, keys and
// PKCS#12 bundles made once per test program with the openssl CLI, a
// temporary folder per test, and shorthands to run the built ocstool and the
// independent python3 reader of store files.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crypto/CryptoTestSupport.h"
#include "support/TestPaths.h"
#include "tools/ocstool/ToolProcess.h"

namespace tooltest {

inline const char* const kOcstool = testpaths::kOcstoolProgram;
inline const char* const kStoreReader = testpaths::kCertStoreFileScript;
inline constexpr const char* kPython = "/usr/bin/python3";

// Made with the openssl CLI: ec.pem/.key (self-signed P-256), rsa.pem/.key
// (self-signed RSA), ca.pem/.key and leaf.pem/.key under it, chain.pem (leaf
// then ca), bundle.p12 (ec, password "p12secret"), open.p12 (rsa, empty
// password), empty.bin, garbage.bin and notpem.txt.
class Pki {
public:
    static const Pki& get() {
        static Pki pki;
        return pki;
    }
    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return folder_.file(name); }
    std::string text(const std::string& name) const { return cryptotest::readFile(path(name)); }

private:
    Pki() { ok_ = folder_.ok() && build(); }

    bool run(const std::string& command) { return cryptotest::runCommand(command).exitCode == 0; }

    bool build() {
        const std::string d = path("");
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        const bool made =
            run("openssl req -x509" + ec + "-keyout " + d + "ec.key -out " + d +
                "ec.pem -subj /CN=ocstool-ec -days 30") &&
            run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "rsa.key -out " + d +
                "rsa.pem -subj /CN=ocstool-rsa/O=Ondrix -days 30") &&
            run("openssl req -x509" + ec + "-keyout " + d + "ca.key -out " + d +
                "ca.pem -subj /CN=ocstool-ca -days 30 -addext basicConstraints=critical,CA:TRUE") &&
            run("openssl req" + ec + "-keyout " + d + "leaf.key -out " + d + "leaf.csr -subj /CN=ocstool-leaf") &&
            run("openssl x509 -req -in " + d + "leaf.csr -CA " + d + "ca.pem -CAkey " + d +
                "ca.key -set_serial 0x0B0C -days 30 -out " + d + "leaf.pem") &&
            run("openssl pkcs12 -export -inkey " + d + "ec.key -in " + d + "ec.pem -passout pass:p12secret -out " + d +
                "bundle.p12") &&
            run("openssl pkcs12 -export -inkey " + d + "rsa.key -in " + d + "rsa.pem -passout pass: -out " + d +
                "open.p12");
        if (!made) {
            return false;
        }
        cryptotest::writeFile(path("chain.pem"), text("leaf.pem") + text("ca.pem"));
        cryptotest::writeFile(path("empty.bin"), "");
        cryptotest::writeFile(path("garbage.bin"), "this is not a PKCS#12 bundle");
        cryptotest::writeFile(path("notpem.txt"),
                              "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
        return true;
    }

    testsupport::ScopedTempDir folder_;
    bool ok_ = false;
};

class OcstoolTest : public ::testing::Test {
protected:
    static constexpr const char* kPassword = "0A1B2C3D4E5F60718293A4B5C6D7E8F9";

    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ASSERT_TRUE(Pki::get().ok());
        store_ = folder_.file("store.ocs");
    }

    static std::string pki(const std::string& name) { return Pki::get().path(name); }

    // ocstool with `args` after the program name.
    static ProcessResult tool(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
        std::vector<std::string> argv{kOcstool};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions withDefaults = options;
        // A key component left in the caller's environment would change
        // every store's key.
        withDefaults.environment.try_emplace("ONDRIX_CERTSTORE_KEY_COMPONENT", std::nullopt);
        return runProcess(argv, withDefaults);
    }

    // ocstool on this test's store with its password.
    ProcessResult onStore(const std::vector<std::string>& args, const ProcessOptions& options = {}) const {
        std::vector<std::string> all{store_, std::string("--pass:") + kPassword};
        all.insert(all.end(), args.begin(), args.end());
        return tool(all, options);
    }

    // The independent reader/writer of store files (python3, hashlib and
    // cryptography only).
    static ProcessResult storeScript(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
        std::vector<std::string> argv{kPython, kStoreReader};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProcess(argv, options);
    }

    // Creates the store and adds elements "ec" (with key, tags "a, b;c"),
    // "rsa" (certificate only) and "chain" (leaf and CA certificates).
    void makeStore() {
        ASSERT_EQ(onStore({"create"}).exitCode, 0);
        ASSERT_EQ(onStore({"add", "ec", pki("ec.pem"), pki("ec.key"), "--tags:a, b;c"}).exitCode, 0);
        ASSERT_EQ(onStore({"add", "rsa", pki("rsa.pem")}).exitCode, 0);
        ASSERT_EQ(onStore({"add", "chain", pki("chain.pem"), "--tags:tls"}).exitCode, 0);
    }

    // The lines after the banner (the banner is 6 lines when present).
    static std::vector<std::string> afterBanner(const ProcessResult& result) {
        std::vector<std::string> lines = result.outLines();
        if (lines.size() >= 6 && lines[0] == std::string(81, '-') && lines[5] == lines[0]) {
            lines.erase(lines.begin(), lines.begin() + 6);
        }
        return lines;
    }

    static unsigned fileMode(const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
    }

    testsupport::ScopedTempDir folder_;
    std::string store_;
};

}  // namespace tooltest
