// A capture file of UDP datagrams written for outside dissectors (tshark):
// each datagram in an Ethernet frame with an IPv4 (127.0.0.1 to 127.0.0.1,
// with its header checksum) and a UDP header to `port`, one record per
// second. And the lines a tshark command prints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

inline void putBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void putLe32(std::ofstream& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    out.write(b, 4);
}

// One Ethernet frame carrying `payload` in a UDP datagram from port 40000.
inline std::vector<std::uint8_t> udpFrame(const std::vector<std::uint8_t>& payload, std::uint16_t port) {
    std::vector<std::uint8_t> frame(12, 0);
    putBe16(frame, 0x0800);
    const std::size_t ipStart = frame.size();
    const auto udpLength = static_cast<std::uint16_t>(8 + payload.size());
    frame.insert(frame.end(), {0x45, 0});
    putBe16(frame, static_cast<std::uint16_t>(20 + udpLength));
    frame.insert(frame.end(), {0, 1, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
    std::uint32_t sum = 0;
    for (std::size_t i = ipStart; i < ipStart + 20; i += 2) {
        sum += static_cast<std::uint32_t>(frame[i] << 8 | frame[i + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    frame[ipStart + 10] = static_cast<std::uint8_t>(~sum >> 8);
    frame[ipStart + 11] = static_cast<std::uint8_t>(~sum);
    putBe16(frame, 40000);
    putBe16(frame, port);
    putBe16(frame, udpLength);
    putBe16(frame, 0);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Classic pcap, little-endian, Ethernet, one record per datagram; records
// are 20 ms apart.
inline void writePcap(const std::string& path, const std::vector<std::vector<std::uint8_t>>& datagrams,
                      std::uint16_t port) {
    std::ofstream out(path, std::ios::binary);
    putLe32(out, 0xA1B2C3D4);
    const char version[4] = {2, 0, 4, 0};
    out.write(version, 4);
    putLe32(out, 0);
    putLe32(out, 0);
    putLe32(out, 65535);
    putLe32(out, 1);
    std::uint64_t micros = 1000000;
    for (const auto& datagram : datagrams) {
        const std::vector<std::uint8_t> frame = udpFrame(datagram, port);
        putLe32(out, static_cast<std::uint32_t>(micros / 1000000));
        putLe32(out, static_cast<std::uint32_t>(micros % 1000000));
        putLe32(out, static_cast<std::uint32_t>(frame.size()));
        putLe32(out, static_cast<std::uint32_t>(frame.size()));
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
        micros += 20000;
    }
}

// The lines `command` prints on standard output; `status` its exit status.
inline std::vector<std::string> commandLines(const std::string& command, int* status = nullptr) {
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return lines;
    }
    char buffer[8192];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        lines.push_back(line);
    }
    const int result = ::pclose(pipe);
    if (status != nullptr) {
        *status = result;
    }
    return lines;
}

}  // namespace testsupport
