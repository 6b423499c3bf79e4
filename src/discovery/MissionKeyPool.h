// The key material of one mission attempt and the byte sequences drawn from
// it. Draws walk the pool from its start, wrapping at its end, and no draw
// starts with the same bytes as an earlier one: each draw differs from every
// earlier draw over the length of the shorter of the two, so identifiers,
// passwords and addresses drawn from one pool never repeat one another.
//
// A plain value used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class MissionKeyPool {
public:
    // Takes the key material; the first draw starts at its first byte.
    explicit MissionKeyPool(std::vector<std::uint8_t> material);

    // Draws `count` bytes into `out`. When the bytes at the read position
    // repeat the start of an earlier draw, the start moves one byte on
    // (wrapping) until they do not. False, nothing drawn, when `count` is 0
    // or larger than the pool, or when no start in the pool gives a new
    // draw.
    bool draw(std::size_t count, std::uint8_t* out);

    const std::vector<std::uint8_t>& material() const { return material_; }

private:
    struct Draw {
        std::size_t start;
        std::size_t length;
    };

    bool repeatsEarlierDraw(std::size_t start, std::size_t count) const;

    std::vector<std::uint8_t> material_;
    // The material twice over, so a draw that wraps reads one straight run.
    std::vector<std::uint8_t> doubled_;
    std::size_t readPosition_ = 0;
    std::vector<Draw> draws_;
};
