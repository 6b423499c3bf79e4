// The engine identity and policy settings the engine and host tests share.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/FileContents.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"

namespace testsupport {

// A self-signed P-256 certificate and its key.
struct TestIdentity {
    std::string certificatePem;
    std::string keyPem;
};

// A new one, made by the openssl CLI; empty texts when it fails.
inline TestIdentity makeTestIdentity() {
    ScopedTempDir folder;
    const std::string key = folder.file("key.pem");
    const std::string certificate = folder.file("cert.pem");
    runShell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=ondrix-test -keyout " +
        shellQuote(key) + " -out " + shellQuote(certificate) + " 2>/dev/null </dev/null");
    return TestIdentity{readFile(certificate), readFile(key)};
}

// Made once per process.
inline const TestIdentity& testIdentity() {
    static const TestIdentity identity = makeTestIdentity();
    return identity;
}

// Data in `dataDirectory`, "lo" as the interface, the watchdog, timelines and
// audio (hardware too) off, the test identity. Callers add the database and
// their own settings.
inline nlohmann::json basePolicy(const std::string& dataDirectory) {
    const TestIdentity& identity = testIdentity();
    return {
        {"dataDirectory", dataDirectory},
        {"security", {{"certificate", {{"certificate", identity.certificatePem}, {"key", identity.keyPem}}}}},
        {"networking", {{"defaultNic", "lo"}}},
        {"audio", {{"enabled", false}, {"hardwareEnabled", false}}},
        {"timelines", {{"enabled", false}}},
        {"internals", {{"watchdog", {{"enabled", false}}}}},
    };
}

}  // namespace testsupport
