// Shared by the interrogation tests of the discovery manager and of the
// host: the documents a Koravel device and a Trellisware radio serve, and
// the python3 document server (document_server.py) that serves them over
// HTTP or HTTPS, with the certificates of tests/net/make_certs.py.
#pragma once

#include <string>
#include <vector>

#include "support/FileContents.h"
#include "support/PeerProcess.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"
#include "support/TestPaths.h"

namespace discoverytest {

// The folder of make_certs.py's certificates, made once per test program;
// empty when python3-cryptography could not make them.
inline const std::string& certificateFolder() {
    static testsupport::ScopedTempDir folder;
    static const bool made =
        testsupport::runShell("exec /usr/bin/python3 " +
                              testsupport::shellQuote(std::string(testpaths::kNetTestDir) + "/make_certs.py") + " " +
                              testsupport::shellQuote(folder.path()))
            .exitCode == 0;
    static const std::string empty;
    return made ? folder.path() : empty;
}

inline std::string certificate(const std::string& name) {
    return certificateFolder() + "/" + name;
}

// A radio with two channels on distinct endpoints; the key must never reach
// a log line.
inline constexpr const char* kComsecKey = "C0MSEC-7F3A-9B21-SECRET";
inline const std::string kRadioConfiguration =
    std::string(R"({"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"Alpha","comsec_key":")") + kComsecKey +
    R"("},{"name":"Bravo","comsec_key":"K2"}]})";
inline constexpr const char* kRadioVoiceGateway =
    R"([{"ingress":{"enable":true,"address":"239.1.1.1","port":5000},)"
    R"("egress":{"enable":true,"address":"239.1.1.1","port":5000}},)"
    R"({"ingress":{"enable":true,"address":"239.1.1.2","port":5002},)"
    R"("egress":{"enable":true,"address":"239.1.1.2","port":5002}}])";

// A Koravel talk-group document of device `device` with groups `ids`.
inline std::string koravelDocument(const std::string& device, const std::vector<std::string>& ids) {
    std::string groups;
    int port = 6000;
    for (const std::string& id : ids) {
        const std::string endpoint = R"({"address":"239.2.2.2","port":)" + std::to_string(port += 2) + "}";
        groups += (groups.empty() ? "" : ",") + std::string(R"({"type":1,"id":")") + id + R"(","name":"TG )" + id +
                  R"(","rx":)" + endpoint + R"(,"tx":)" + endpoint + "}";
    }
    return R"({"talkGroups":[)" + groups + R"(],"thingInfo":{"id":")" + device + R"("}})";
}

// The document server with `arguments`; see document_server.py.
inline std::string documentServer(const std::string& arguments) {
    return std::string("exec /usr/bin/python3 ") + testsupport::shellQuote(testpaths::kDocumentServerScript) + " " +
           arguments;
}

// Server arguments for TLS with make_certs.py's server certificate, requiring
// a client certificate issued by its CA.
inline std::string tlsRequiringClientCertificate() {
    return "--cert " + certificate("server.pem") + " --key " + certificate("server.key") +
           " --client-ca " + certificate("ca.pem");
}

// "--route PATH=FILE", the file written with `body` in `folder`.
inline std::string route(const testsupport::ScopedTempDir& folder, const std::string& path, const std::string& body) {
    const std::string file = folder.file("doc" + std::to_string(std::hash<std::string>{}(path)));
    testsupport::writeFile(file, body);
    return " --route " + path + "=" + file;
}

// The Trellisware report of a radio at `address`.
inline std::string radioReport(const std::string& address) {
    return R"({"id":"radio-1","type":"_cheetahs._tcp","name":"radio","address":{"address":")" + address +
           R"(","port":0}})";
}

// The Koravel report of device `id` with `uri` and configuration `version`.
inline std::string koravelReport(const std::string& id, const std::string& uri, unsigned version) {
    return R"({"id":")" + id + R"(","type":"_vklkoravelcore._tcp","name":"device","uri":")" + uri +
           R"(","configurationVersion":)" + std::to_string(version) + "}";
}

}  // namespace discoverytest
