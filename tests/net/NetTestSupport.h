// Shared by the network tests: a receiver that records what a datagram
// connection reports, outside peer programs (the python3 scripts of this
// folder, openssl s_server) as independent far ends, and free ports.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/RecordingLogger.h"
#include "net/RecordingReceiver.h"
#include "support/FreePort.h"
#include "support/PeerProcess.h"
#include "support/ShellCommand.h"
#include "support/TestPaths.h"

namespace nettest {

// Debian's interpreter, called directly: a version-manager shim earlier on
// the path can cost seconds per start.
inline constexpr const char* kPython = "/usr/bin/python3";

using testsupport::PeerProcess;

// A python3 script of this folder with its arguments, as a shell command.
inline std::string pythonCommand(const std::string& script, const std::string& arguments) {
    return std::string("exec ") + kPython + " " +
           testsupport::shellQuote(std::string(testpaths::kNetTestDir) + "/" + script) + " " + arguments;
}

// The python3 UDP peer receiving: bound (and joined) when constructed;
// datagrams() waits for it to end (after its count or its time-out) and
// returns one JSON record per datagram.
class PythonUdpReceiver {
public:
    explicit PythonUdpReceiver(const std::string& arguments)
        : peer_(pythonCommand("udp_peer.py", "recv " + arguments)) {}

    // The bound port; 0 when the peer did not start.
    int port() const { return peer_.port(); }

    std::vector<nlohmann::json> datagrams() {
        std::vector<nlohmann::json> records;
        for (const std::string& line : peer_.lines()) {
            records.push_back(nlohmann::json::parse(line, nullptr, false));
        }
        return records;
    }

private:
    PeerProcess peer_;
};

// Sends with the python3 peer; the local port it sent from, 0 on failure.
inline int pythonSend(const std::string& arguments) {
    const testsupport::ShellResult r = testsupport::runShell(pythonCommand("udp_peer.py", "send " + arguments));
    int port = 0;
    return r.exitCode == 0 && std::sscanf(r.output.c_str(), "sent %d", &port) == 1 ? port : 0;
}

using testsupport::freePort;

inline int freeUdpPort(int family = AF_INET) {
    return freePort(SOCK_DGRAM, family);
}

// The number of recorded log lines whose message contains `text`.
inline std::size_t countLines(const testsupport::RecordingLogger& log, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) {
        n += line.message.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The address text and port (host order) of a sender address.
inline std::string endpointText(const sockaddr_storage& address) {
    char text[64] = {};
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        port = ntohs(a->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
        port = ntohs(a->sin6_port);
    }
    return std::string(text) + ":" + std::to_string(port);
}

}  // namespace nettest
