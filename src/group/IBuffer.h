// IBuffer: the wire bytes of one datagram.
#pragma once

#include <cstdint>

class IBuffer {
public:
    virtual ~IBuffer() = default;

    // The first wire byte (null while the buffer holds no storage).
    virtual std::uint8_t* data() = 0;
    virtual const std::uint8_t* data() const = 0;
    // Number of wire bytes.
    virtual std::uint64_t size() const = 0;
    // Replaces the wire bytes with a copy of `n` bytes of `bytes`; the
    // implementations state what null bytes mean.
    virtual void assign(const std::uint8_t* bytes, std::uint64_t n) = 0;

protected:
    IBuffer() = default;
};
