// The python3 test relay (tests/relay/test_relay.py) as a test runs it: its
// control connection and its JSON log, and the certificates of
// tests/net/make_certs.py that it and its clients present. A program that
// uses it sets kNetTestDir and kRelayTestDir (support/TestPaths.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/FileContents.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"
#include "support/TestPaths.h"
#include "support/WaitLimits.h"

namespace testsupport {

// The folder of the certificates and the relays' logs, one per program.
inline const ScopedTempDir& relayTestFolder() {
    static ScopedTempDir dir;
    return dir;
}

// The folder holding make_certs.py's certificates (ca, server, client,
// selfsigned, wrongname, ...), made once per program; "" when they could not
// be made.
inline const std::string& relayCertificates() {
    static const bool made =
        runShell("/usr/bin/python3 " + shellQuote(std::string(testpaths::kNetTestDir) + "/make_certs.py") + " " +
                 shellQuote(relayTestFolder().path()))
            .exitCode == 0;
    static const std::string empty;
    return made ? relayTestFolder().path() : empty;
}

inline std::string relayCertificateFile(const std::string& name) {
    return relayCertificates() + "/" + name;
}

// The hello frame a relay link sends first on every connection, in hex as it
// must lie on the wire: version 1, reserved 0, op 19, transaction 0, the
// length, then the compact JSON.
inline std::string relayHelloFrameHex() {
    const std::string body =
        R"({"capabilities":["udpStreaming","sharedKeyAes256FullIv","sharedKeyAes256IdxIv",)"
        R"("sharedKeyChaCha20FullIv","sharedKeyChaCha20IdxIv","noMessageSigning"]})";
    std::string frame = {1, 0, 0, 19, 0, 0, 0, 0, static_cast<char>(body.size() >> 8),
                         static_cast<char>(body.size() & 0xFF)};
    frame += body;
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : frame) {
        const auto b = static_cast<unsigned char>(c);
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// One test relay process, presenting the server certificate, with `options`
// added to its command line. Stopped by the destructor.
class TestRelay {
public:
    explicit TestRelay(const std::string& options) {
        static int counter = 0;
        logPath_ = relayTestFolder().file("relay-" + std::to_string(++counter) + ".jsonl");
        const std::string command = "exec /usr/bin/python3 " +
                                    shellQuote(std::string(testpaths::kRelayTestDir) + "/test_relay.py") +
                                    " --cert " + shellQuote(relayCertificateFile("server.pem")) + " --key " +
                                    shellQuote(relayCertificateFile("server.key")) + " --log " +
                                    shellQuote(logPath_) + " " + options;
        pipe_ = popen(command.c_str(), "r");
        char line[512];
        int controlPort = 0;
        while (pipe_ != nullptr && fgets(line, sizeof(line), pipe_) != nullptr) {
            if (std::sscanf(line, "CONTROL %d", &controlPort) == 1) {
                continue;
            }
            if (std::sscanf(line, "LISTENING %d", &port_) == 1) {
                break;
            }
        }
        if (controlPort > 0) {
            control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(controlPort));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(control_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                ::close(control_);
                control_ = -1;
            }
        }
    }
    ~TestRelay() {
        if (control_ >= 0) {
            command({{"cmd", "quit"}});
            ::close(control_);
        }
        if (pipe_ != nullptr) {
            pclose(pipe_);
        }
    }
    TestRelay(const TestRelay&) = delete;
    TestRelay& operator=(const TestRelay&) = delete;

    bool ready() const { return port_ > 0 && control_ >= 0; }
    int port() const { return port_; }
    const std::string& logPath() const { return logPath_; }

    // One control command and its reply ({"ok": ...}).
    nlohmann::json command(const nlohmann::json& c) {
        const std::string text = c.dump() + "\n";
        if (::send(control_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
            return {{"ok", false}, {"error", "send failed"}};
        }
        std::string reply;
        char ch = 0;
        while (::recv(control_, &ch, 1, 0) == 1 && ch != '\n') {
            reply += ch;
        }
        return nlohmann::json::parse(reply, nullptr, false);
    }
    bool ok(const nlohmann::json& c) { return command(c).value("ok", false); }

    // Waits (inside the relay) until its counters reach `until`.
    bool waitUntil(const nlohmann::json& until, int timeoutMs = kHangLimitMs) {
        return ok({{"cmd", "wait"}, {"until", until}, {"timeoutMs", timeoutMs}});
    }

    // The log records of `event` written so far.
    std::vector<nlohmann::json> events(const std::string& event) {
        command({{"cmd", "mark"}, {"text", "read"}});
        std::vector<nlohmann::json> out;
        std::string text = readFile(logPath_);
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            const nlohmann::json record = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
            if (record.is_object() && record.value("event", "") == event) {
                out.push_back(record);
            }
            start = end + 1;
        }
        return out;
    }

    // Relay frames the link sent with `op`, as the relay decoded them.
    std::vector<nlohmann::json> framesIn(int op) {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json& f : events("frame")) {
            if (f.value("dir", "") == "in" && f["header"].value("op", -1) == op) {
                out.push_back(f);
            }
        }
        return out;
    }

    // "" when the relay, after waiting for it, got exactly one hello, laid out
    // as relayHelloFrameHex(), on the only TLS session so far, in which the
    // client presented a certificate named `clientCN`; else what it found.
    std::string oneHelloFrom(const std::string& clientCN) {
        if (!waitUntil({{"framesIn", {{"19", 1}}}})) {
            return "no hello arrived";
        }
        const std::vector<nlohmann::json> hellos = framesIn(19);
        if (hellos.size() != 1 || hellos[0]["hex"] != relayHelloFrameHex()) {
            return "hellos: " + nlohmann::json(hellos).dump();
        }
        const std::vector<nlohmann::json> tls = events("tls");
        if (tls.size() != 1 || tls[0]["clientCN"] != clientCN) {
            return "TLS sessions: " + nlohmann::json(tls).dump();
        }
        return "";
    }

private:
    FILE* pipe_ = nullptr;
    int port_ = 0;
    int control_ = -1;
    std::string logPath_;
};

}  // namespace testsupport
