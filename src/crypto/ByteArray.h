// An owned, growable byte buffer handed between the crypto wrappers, the
// certificate store and the HTTP client.
#pragma once

#include <cstdint>

class ByteArray {
public:
    ByteArray() = default;
    ~ByteArray();
    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;
    ByteArray(ByteArray&& other) noexcept;
    ByteArray& operator=(ByteArray&& other) noexcept;

    // Appends `count` bytes from `bytes`. Grows to exactly the length needed
    // (the old bytes are copied into a new block). A null `bytes` or a count
    // of 0 appends nothing. Throws std::bad_alloc when memory runs out, the
    // buffer then unchanged.
    void append(const void* bytes, std::uint64_t count);

    // Frees the bytes; capacity and length become 0.
    void clear() noexcept;

    // Users read and write these directly: `data` points to `capacity`
    // allocated bytes (null when none), of which the first `length` are in
    // use. A block put in `data` by hand must come from new[].
    std::uint8_t* data = nullptr;
    std::uint64_t capacity = 0;
    std::uint64_t length = 0;
};
