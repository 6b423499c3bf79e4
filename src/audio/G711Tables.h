// G.711 A-law and mu-law conversions and their lookup tables.
//
// The conversions are those of the ITU-T G.711 reference code: A-law on the 13
// most significant bits with even-bit inversion, mu-law on the 14 most
// significant bits with a bias of 33 and a clip at 8159, mu-law expansion
// with a bias of 132. The tables are made from them at compile time and are
// read-only, so any thread may use them.
//
// A-law reads only the sample's 13 most significant bits and mu-law its 14,
// so their encode tables hold one entry per value of those bits (8192 and
// 16384 entries): a whole 16-bit table would give the same codes from eight
// and four times the memory, and would take clang's compile-time evaluation
// past its step limit.
#pragma once

#include <array>
#include <cstdint>

namespace G711 {

constexpr std::uint8_t linearToAlaw(std::int16_t sample) {
    constexpr std::int32_t kSegmentEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    std::int32_t value = sample >> 3;
    std::int32_t mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        value = -value - 1;
    }
    std::int32_t segment = 0;
    while (segment < 8 && value > kSegmentEnds[segment]) {
        ++segment;
    }
    if (segment >= 8) {
        return static_cast<std::uint8_t>(0x7F ^ mask);
    }
    std::int32_t code = segment << 4;
    code |= (segment < 2 ? value >> 1 : value >> segment) & 0x0F;
    return static_cast<std::uint8_t>(code ^ mask);
}

constexpr std::int16_t alawToLinear(std::uint8_t code) {
    const std::int32_t value = code ^ 0x55;
    std::int32_t t = (value & 0x0F) << 4;
    const std::int32_t segment = (value & 0x70) >> 4;
    if (segment == 0) {
        t += 8;
    } else {
        t += 0x108;
        t <<= segment - 1;
    }
    return static_cast<std::int16_t>((value & 0x80) != 0 ? t : -t);
}

constexpr std::uint8_t linearToUlaw(std::int16_t sample) {
    constexpr std::int32_t kSegmentEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    constexpr std::int32_t kBias = 0x21;
    constexpr std::int32_t kClip = 8159;
    std::int32_t value = sample >> 2;
    std::int32_t mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    if (value > kClip) {
        value = kClip;
    }
    value += kBias;
    std::int32_t segment = 0;
    while (segment < 8 && value > kSegmentEnds[segment]) {
        ++segment;
    }
    if (segment >= 8) {
        return static_cast<std::uint8_t>(0x7F ^ mask);
    }
    const std::int32_t code = (segment << 4) | ((value >> (segment + 1)) & 0x0F);
    return static_cast<std::uint8_t>(code ^ mask);
}

constexpr std::int16_t ulawToLinear(std::uint8_t code) {
    constexpr std::int32_t kBias = 0x84;
    const std::int32_t value = static_cast<std::uint8_t>(~code);
    std::int32_t t = ((value & 0x0F) << 3) + kBias;
    t <<= (value & 0x70) >> 4;
    return static_cast<std::int16_t>((value & 0x80) != 0 ? kBias - t : t - kBias);
}

// Bits of a sample below those the conversions read.
constexpr unsigned kAlawIgnoredBits = 3;
constexpr unsigned kUlawIgnoredBits = 2;

// Encode tables are indexed by the bits the conversion reads (the sample's 16
// bits read as unsigned, shifted right by the ignored bits); use encodeAlaw
// and encodeUlaw.
extern const std::array<std::uint8_t, (65536 >> kAlawIgnoredBits)> kAlawEncode;
extern const std::array<std::uint8_t, (65536 >> kUlawIgnoredBits)> kUlawEncode;
extern const std::array<std::int16_t, 256> kAlawDecode;
extern const std::array<std::int16_t, 256> kUlawDecode;

inline std::uint8_t encodeAlaw(std::int16_t sample) {
    return kAlawEncode[static_cast<std::uint16_t>(sample) >> kAlawIgnoredBits];
}

inline std::uint8_t encodeUlaw(std::int16_t sample) {
    return kUlawEncode[static_cast<std::uint16_t>(sample) >> kUlawIgnoredBits];
}

}  // namespace G711
