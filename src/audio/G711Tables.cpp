/*
 * Builds the four G.711 lookup tables by running the conversion functions over each possible index
 * at compile time. The encode tables are indexed by a sample's upper bits, the decode tables by
 * the code byte.
 */
#include "audio/G711Tables.h"

namespace G711 {
namespace {

// Entry i holds the code of the sample whose read bits are i and whose
// ignored bits are 0.
template <unsigned kIgnoredBits, typename Convert>
constexpr std::array<std::uint8_t, (65536 >> kIgnoredBits)> makeEncodeTable(Convert convert) {
    std::array<std::uint8_t, (65536 >> kIgnoredBits)> table{};
    for (std::uint32_t bits = 0; bits < table.size(); ++bits) {
        // Shifting back restores the sample, sign included: A-law index 8191 becomes 65528, which
        // reads as -8 and gives code 0x55.
        table[bits] = convert(static_cast<std::int16_t>(static_cast<std::uint16_t>(bits << kIgnoredBits)));
    }
    return table;
}

template <typename Convert>
constexpr std::array<std::int16_t, 256> makeDecodeTable(Convert convert) {
    std::array<std::int16_t, 256> table{};
    // The counter is wider than a byte because a byte could never reach 256 and end the loop.
    for (std::uint32_t code = 0; code < table.size(); ++code) {
        table[code] = convert(static_cast<std::uint8_t>(code));
    }
    return table;
}

}  // namespace

// constinit makes the build fail if a table would need run-time initialisation, so static
// constructors elsewhere can already use it.
constinit const std::array<std::uint8_t, (65536 >> kAlawIgnoredBits)> kAlawEncode =
    makeEncodeTable<kAlawIgnoredBits>(linearToAlaw);
constinit const std::array<std::uint8_t, (65536 >> kUlawIgnoredBits)> kUlawEncode =
    makeEncodeTable<kUlawIgnoredBits>(linearToUlaw);
constinit const std::array<std::int16_t, 256> kAlawDecode = makeDecodeTable(alawToLinear);
constinit const std::array<std::int16_t, 256> kUlawDecode = makeDecodeTable(ulawToLinear);

}  // namespace G711
