// CountedPlace: one unit of a shared count, given back when its holder is
// destroyed. A task that carries one keeps its place counted until it has
// run or has been discarded unrun, whichever comes first; a moved-from
// holder gives nothing back. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

class CountedPlace {
public:
    // Adds one to `count` and holds that place.
    static CountedPlace take(std::atomic<std::uint32_t>& count) {
        count.fetch_add(1);
        return CountedPlace(count);
    }
    // Holds a place the caller has already added to `count`.
    static CountedPlace adopt(std::atomic<std::uint32_t>& count) { return CountedPlace(count); }

    CountedPlace(CountedPlace&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    CountedPlace(const CountedPlace&) = delete;
    CountedPlace& operator=(const CountedPlace&) = delete;
    CountedPlace& operator=(CountedPlace&&) = delete;
    ~CountedPlace() {
        if (count_ != nullptr) {
            count_->fetch_sub(1);
        }
    }

private:
    explicit CountedPlace(std::atomic<std::uint32_t>& count) : count_(&count) {}

    std::atomic<std::uint32_t>* count_;
};
