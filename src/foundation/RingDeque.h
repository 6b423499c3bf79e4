// A double-ended queue in one contiguous ring of slots that is reused, so a
// queue that has reached its working size pushes and pops without
// allocating. Capacity doubles when the ring is full and is given back only
// through releaseStorage.
//
// Every slot always holds a constructed T: a push move-assigns into a slot,
// and a popped slot keeps whatever state the caller left in it (callers move
// the element out first). T must be default-constructible and
// nothrow-move-assignable. Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

template <typename T>
class RingDeque {
public:
    RingDeque() = default;
    RingDeque(const RingDeque&) = delete;
    RingDeque& operator=(const RingDeque&) = delete;
    RingDeque(RingDeque&& other) noexcept { swap(other); }
    RingDeque& operator=(RingDeque&& other) noexcept {
        swap(other);
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

    // Element `index` counted from the front; index < size().
    T& at(std::size_t index) { return slots_[(head_ + index) & (capacity_ - 1)]; }
    T& front() { return at(0); }

    void pushBack(T&& value) { backSlot() = std::move(value); }

    // Opens a place at the back (or the front) and returns its slot, still
    // holding whatever it held last, for the caller to fill in place.
    T& backSlot() {
        growIfFull();
        return at(size_++);
    }
    T& frontSlot() {
        growIfFull();
        head_ = (head_ + capacity_ - 1) & (capacity_ - 1);
        ++size_;
        return slots_[head_];
    }

    void pushFront(T&& value) { frontSlot() = std::move(value); }

    // Drops the front element's place; move the element out first.
    void popFront() {
        head_ = (head_ + 1) & (capacity_ - 1);
        --size_;
    }

    // Hands every element for which `match` holds to `take` (by rvalue, front
    // to back) and closes the gaps; the others keep their order.
    template <typename Match, typename Take>
    void extractIf(Match&& match, Take&& take) {
        std::size_t kept = 0;
        for (std::size_t k = 0; k < size_; ++k) {
            T& element = at(k);
            if (match(element)) {
                take(std::move(element));
            } else {
                if (kept != k) {
                    at(kept) = std::move(element);
                }
                ++kept;
            }
        }
        size_ = kept;
    }

    // Gives the storage of an empty ring to the caller (to be freed outside
    // a lock); the ring starts again from no capacity.
    std::unique_ptr<T[]> releaseStorage() {
        head_ = 0;
        capacity_ = 0;
        return std::move(slots_);
    }

    void swap(RingDeque& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

private:
    static constexpr std::size_t kInitialCapacity = 16;

    void growIfFull() {
        if (size_ < capacity_) {
            return;
        }
        const std::size_t capacity = capacity_ == 0 ? kInitialCapacity : capacity_ * 2;
        std::unique_ptr<T[]> slots(new T[capacity]);
        for (std::size_t k = 0; k < size_; ++k) {
            slots[k] = std::move(at(k));
        }
        slots_ = std::move(slots);
        capacity_ = capacity;
        head_ = 0;
    }

    std::unique_ptr<T[]> slots_;
    std::size_t capacity_ = 0;  // 0 or a power of two
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};
