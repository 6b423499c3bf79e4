// The python3 device peer (device_peer.py) that announces Koravel devices
// and Cistech gateways, run as a builder and as a sender.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/ShellCommand.h"
#include "support/TestPaths.h"

namespace discoverytest {

// "exec python3 device_peer.py <mode> <arguments>" (arguments quoted by the
// caller).
inline std::string devicePeer(const std::string& mode, const std::string& arguments) {
    return "exec /usr/bin/python3 " + testsupport::shellQuote(testpaths::kDevicePeerScript) + " " + mode + " " +
           arguments;
}

// A Cistech announcement of `channelText` (cut to `cut` bytes when not
// negative) and the id the peer expects for it from `sender`. Empty when
// python3 is missing.
struct CistechAnnouncement {
    std::vector<std::uint8_t> datagram;
    std::string id;
};

inline CistechAnnouncement cistechAnnouncement(const std::string& channelText, const std::string& sender,
                                               int cut = -1) {
    std::string arguments = "--text " + testsupport::shellQuote(channelText) + " --sender " + sender;
    if (cut >= 0) {
        arguments += " --cut " + std::to_string(cut);
    }
    std::istringstream printed(testsupport::runShell(devicePeer("cistech", arguments)).output);
    std::string hex;
    CistechAnnouncement built;
    printed >> hex >> built.id;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        built.datagram.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return built;
}

}  // namespace discoverytest
