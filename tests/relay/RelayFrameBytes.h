// Relay frames written byte by byte for tests, independent of the code that
// builds and reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace relaytest {

using Bytes = std::vector<std::uint8_t>;

// A frame as it travels: the header's fields most significant byte first,
// then `payload`. `declared` is the payload length the header states.
inline Bytes wireFrame(std::uint8_t version, std::uint16_t op, std::uint32_t transactionId, std::string_view payload,
                       std::size_t declared) {
    Bytes bytes{version,
                0,
                static_cast<std::uint8_t>(op >> 8),
                static_cast<std::uint8_t>(op),
                static_cast<std::uint8_t>(transactionId >> 24),
                static_cast<std::uint8_t>(transactionId >> 16),
                static_cast<std::uint8_t>(transactionId >> 8),
                static_cast<std::uint8_t>(transactionId),
                static_cast<std::uint8_t>(declared >> 8),
                static_cast<std::uint8_t>(declared)};
    bytes.reserve(bytes.size() + payload.size());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// A version 1 frame stating its own payload length.
inline Bytes wireFrame(std::uint16_t op, std::uint32_t transactionId, std::string_view payload) {
    return wireFrame(1, op, transactionId, payload, payload.size());
}

}  // namespace relaytest
