// SmartBuffer<T>: an owned, growable array of T (bytes, 16-bit samples or
// floats) used inside packets and pooled buffers.
//
// The buffer keeps its array between uses: shrinking the length never frees
// memory, and growing past the capacity makes an array 2.5 times the needed
// size, so steady traffic stops allocating. While `fixed` is set no operation
// changes the buffer (contents, length and array stay as they are).
//
// Sizes are in elements. Contents stay below kMaxElements, so no array (the
// extra element made for an empty buffer included) passes it: a size that
// would reach it throws std::length_error and a failed allocation
// std::bad_alloc; either leaves the buffer unchanged.
// Not synchronised: one holder at a time uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

template <typename T>
class SmartBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "SmartBuffer holds plain values");

public:
    // Largest element count an array may have.
    static constexpr std::uint64_t kMaxElements =
        static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);

    SmartBuffer() = default;
    virtual ~SmartBuffer() = default;

    SmartBuffer(const SmartBuffer&) = delete;
    SmartBuffer& operator=(const SmartBuffer&) = delete;
    SmartBuffer(SmartBuffer&& other) noexcept { swap(other); }
    SmartBuffer& operator=(SmartBuffer&& other) noexcept {
        SmartBuffer(std::move(other)).swap(*this);
        return *this;
    }

    // The array (null while there is none), its size and the elements in use.
    T* data() noexcept { return data_.get(); }
    const T* data() const noexcept { return data_.get(); }
    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t length() const noexcept { return length_; }
    bool empty() const noexcept { return length_ == 0; }

    bool isFixed() const noexcept { return fixed_; }
    void setFixed(bool fixed) noexcept { fixed_ = fixed; }

    // Appends and assignments that fitted the existing array, and arrays made.
    std::uint64_t inPlaceAppends() const noexcept { return inPlaceAppends_; }
    std::uint64_t reallocations() const noexcept { return reallocations_; }

    // Marks the first `n` elements as in use (for callers that write into the
    // array directly). False, and no change, when fixed or n > capacity.
    bool setLength(std::uint64_t n) noexcept {
        if (fixed_ || n > capacity_) {
            return false;
        }
        length_ = n;
        return true;
    }

    // Capacity to make for `needed` elements: needed x 2.5 + 1 when the
    // buffer already has an array, needed + 1 when it has none.
    std::uint64_t growCapacity(std::uint64_t needed) const {
        if (capacity_ == 0) {
            return needed + 1;
        }
        const double grown = static_cast<double>(needed) * 2.5 + 1.0;
        if (grown >= static_cast<double>(kMaxElements)) {
            return kMaxElements;
        }
        return static_cast<std::uint64_t>(grown);
    }

    // Room for `n` elements without keeping the contents: when the capacity
    // is below n, the array is replaced by one of n + 1 (length 0); otherwise
    // contents and length stay.
    void allocate(std::uint64_t n) {
        if (fixed_ || capacity_ >= n) {
            return;
        }
        if (n >= kMaxElements) {
            throw std::length_error("SmartBuffer: size out of range");
        }
        replaceArray(n + 1, 0);
        length_ = 0;
    }

    // Same as allocate.
    void reserve(std::uint64_t n) { allocate(n); }

    // Frees the array: no data, capacity and length 0, not fixed. Nothing
    // while fixed.
    void deallocate() noexcept {
        if (fixed_) {
            return;
        }
        data_.reset();
        capacity_ = 0;
        length_ = 0;
    }

    // Replaces the contents with a copy of `n` elements of `src`.
    //   src and n > 0: copied, growing the array when it is too small;
    //   src and n = 0: the buffer becomes empty, keeping its array;
    //   no src, n > 0: room for n is reserved and the buffer emptied;
    //   no src, n = 0: the array is freed.
    // `src` may point into this buffer.
    void assign(const T* src, std::uint64_t n) {
        if (fixed_) {
            return;
        }
        if (src == nullptr) {
            if (n == 0) {
                deallocate();
            } else {
                allocate(n);
                length_ = 0;
            }
            return;
        }
        if (n == 0) {
            length_ = 0;
            return;
        }
        checkSize(n);
        if (capacity_ < n) {
            replaceArrayCopying(growCapacity(n), 0, src, n);
        } else {
            ++inPlaceAppends_;
            std::memmove(data_.get(), src, n * sizeof(T));
        }
        length_ = n;
    }

    // Appends a copy of `n` elements of `src`, keeping the contents.
    //   src and n > 0: appended, growing the array to growCapacity(length + n)
    //                  when it is too small;
    //   src and n = 0: nothing;
    //   no src, n > 0: allocate(n);
    //   no src, n = 0: the array is freed.
    // `src` may point into this buffer.
    void append(const T* src, std::uint64_t n) {
        if (fixed_) {
            return;
        }
        if (src == nullptr) {
            if (n == 0) {
                deallocate();
            } else {
                allocate(n);
            }
            return;
        }
        if (n == 0) {
            return;
        }
        checkSize(n);
        const std::uint64_t needed = length_ + n;
        if (capacity_ < needed) {
            replaceArrayCopying(growCapacity(needed), length_, src, n);
        } else {
            ++inPlaceAppends_;
            std::memmove(data_.get() + length_, src, n * sizeof(T));
        }
        length_ = needed;
    }

    // Drops the first min(n, length) elements, moving the rest to the front.
    void consume(std::uint64_t n) noexcept {
        if (fixed_ || n == 0 || length_ == 0) {
            return;
        }
        if (n >= length_) {
            length_ = 0;
            return;
        }
        length_ -= n;
        std::memmove(data_.get(), data_.get() + n, length_ * sizeof(T));
    }

    void swap(SmartBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        std::swap(length_, other.length_);
        std::swap(fixed_, other.fixed_);
        std::swap(inPlaceAppends_, other.inPlaceAppends_);
        std::swap(reallocations_, other.reallocations_);
    }

private:
    // Refuses contents of kMaxElements or more: the array made for them
    // (needed + 1 when there is none, as allocate makes) would pass the
    // limit. Neither side can wrap whatever length_ holds, so the compiler
    // too sees that no copy past the limit follows.
    void checkSize(std::uint64_t n) const {
        if (n >= kMaxElements || length_ >= kMaxElements - n) {
            throw std::length_error("SmartBuffer: size out of range");
        }
    }

    // Makes an array of `capacity`, keeping the first `keep` elements.
    void replaceArray(std::uint64_t capacity, std::uint64_t keep) { replaceArrayCopying(capacity, keep, nullptr, 0); }

    // Makes an array of `capacity`, keeps the first `keep` elements and copies
    // `n` elements of `src` after them, before the old array is freed (src
    // may lie in it). Leaves the buffer unchanged when the array cannot be
    // made.
    void replaceArrayCopying(std::uint64_t capacity, std::uint64_t keep, const T* src, std::uint64_t n) {
        auto array = std::make_unique_for_overwrite<T[]>(static_cast<std::size_t>(capacity));
        if (keep > 0) {
            std::memcpy(array.get(), data_.get(), keep * sizeof(T));
        }
        if (n > 0) {
            std::memcpy(array.get() + keep, src, n * sizeof(T));
        }
        data_ = std::move(array);
        capacity_ = capacity;
        ++reallocations_;
    }

    std::unique_ptr<T[]> data_;
    std::uint64_t capacity_ = 0;
    std::uint64_t length_ = 0;
    bool fixed_ = false;
    std::uint64_t inPlaceAppends_ = 0;
    std::uint64_t reallocations_ = 0;
};
