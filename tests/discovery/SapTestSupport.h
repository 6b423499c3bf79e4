// What the discovery tests share: the python3 SAP peer (sap_peer.py) run as
// a builder, a checker, a sender and a listener, and hex conversion.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/ShellCommand.h"
#include "support/TestPaths.h"

namespace discoverytest {

inline std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::vector<std::uint8_t> bytesOf(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// "exec python3 sap_peer.py <mode> --shared <shared> <arguments>".
inline std::string sapPeer(const std::string& mode, const std::string& shared, const std::string& arguments = "") {
    return "exec /usr/bin/python3 " + testsupport::shellQuote(testpaths::kSapPeerScript) + " " + mode + " --shared " +
           testsupport::shellQuote(shared) + " " + arguments;
}

// A datagram built by the peer with `arguments`.
inline std::vector<std::uint8_t> peerAdvert(const std::string& shared, const std::string& arguments) {
    return bytesOf(testsupport::runShell(sapPeer("build", shared, arguments)).output);
}

// What the peer finds in `bytes`.
inline nlohmann::json peerCheck(const std::string& shared, const std::vector<std::uint8_t>& bytes) {
    const std::string out = testsupport::runShell("echo " + hexOf(bytes) + " | " + sapPeer("check", shared)).output;
    return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace discoverytest
