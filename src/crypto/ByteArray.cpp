/*
 * Manages a single new[] block by hand: moves hand the block over and leave the source empty, and
 * append replaces it when it is too small.
 */
#include "crypto/ByteArray.h"

#include <cstring>
#include <utility>

ByteArray::~ByteArray() {
    clear();
}

ByteArray::ByteArray(ByteArray&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      capacity(std::exchange(other.capacity, 0)),
      length(std::exchange(other.length, 0)) {}

ByteArray& ByteArray::operator=(ByteArray&& other) noexcept {
    // Without this check a self-move would free the block and then take back null.
    if (this != &other) {
        clear();
        data = std::exchange(other.data, nullptr);
        capacity = std::exchange(other.capacity, 0);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

void ByteArray::append(const void* bytes, std::uint64_t count) {
    if (bytes == nullptr || count == 0) {
        return;
    }
    const std::uint64_t needed = length + count;
    if (capacity < needed) {
        auto* grown = new std::uint8_t[needed];
        if (length > 0) {
            std::memcpy(grown, data, length);
        }
        // Freed only after the new block exists and holds the old bytes.
        delete[] data;
        data = grown;
        capacity = needed;
    }
    std::memcpy(data + length, bytes, count);
    length = needed;
}

void ByteArray::clear() noexcept {
    delete[] data;
    data = nullptr;
    capacity = 0;
    length = 0;
}
