// The host application's transport function of a network device it
// registered: the same signature as OndrixNetworkDeviceTransportFunction of
// the public header. Called with (device id, operation, "{}", data, length,
// parameter, 0, 0); operations: 0 start (0 is success), 1 stop, 2 send one
// datagram, 3 receive into the buffer waiting at most `parameter` ms (the
// bytes received, below 1 none).
#pragma once

#include <cstdint>

using HostTransportFunction = std::int64_t (*)(std::uint64_t deviceId, std::int32_t operation, const char* json,
                                               std::uint8_t* data, std::uint64_t length, std::int64_t parameter,
                                               std::int64_t reserved1, std::int64_t reserved2);

enum HostTransportOperation : std::int32_t {
    kHostTransportStart = 0,
    kHostTransportStop = 1,
    kHostTransportSend = 2,
    kHostTransportReceive = 3,
};
