// ThreadsafeObjectPool<T>: a locked pool of ready-made T objects, where T
// derives from IPooledObject and is default-constructible.
//
// create hands out the most recently returned object, or constructs a new
// one (outside the lock) and gives it this pool. release resets the object
// and keeps it unless the limits of IPoolBase say to delete it; an object
// accounts for its pooledSize() after the reset.
//
// The pool must outlive every object it handed out; destroying it deletes
// only the kept objects. Every operation is thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/IObjectPool.h"

template <typename T>
class ThreadsafeObjectPool : public IObjectPool {
    static_assert(std::is_base_of_v<IPooledObject, T>, "pooled types implement IPooledObject");

public:
    ThreadsafeObjectPool() = default;
    ~ThreadsafeObjectPool() override { deleteAll(takeFreeList()); }

    void clear() override { deleteAll(takeFreeList()); }

    T* create() override {
        T* object = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!admitLocked()) {
                return nullptr;
            }
            if (!free_.empty()) {
                object = free_.back().first;
                countHitLocked(free_.back().second);
                free_.pop_back();
            } else {
                // Counted before the object is made, so that racing hand-outs
                // cannot pass maxActive together.
                countMissLocked();
            }
        }
        if (object == nullptr) {
            try {
                object = new T();
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                cancelMissLocked();
                throw;
            }
            object->setPool(this);
        }
        object->reset();
        return object;
    }

    // `object` must be a T this pool handed out.
    void release(IPooledObject* object) override {
        if (object == nullptr) {
            return;
        }
        T* pooled = static_cast<T*>(object);
        // The limits are checked against the size the object had in use;
        // once kept it accounts for its size after the reset.
        const std::uint64_t sizeInUse = pooled->pooledSize();
        pooled->reset();
        const std::uint64_t keptSize = pooled->pooledSize();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (countReleaseLocked(sizeInUse)) {
                try {
                    free_.emplace_back(pooled, keptSize);
                    countKeptLocked(keptSize);
                    return;
                } catch (const std::bad_alloc&) {
                    // The free list cannot grow: the object is deleted instead.
                }
            }
        }
        delete pooled;
    }

private:
    using FreeList = std::vector<std::pair<T*, std::uint64_t>>;

    FreeList takeFreeList() {
        FreeList taken;
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(free_);
        countClearedLocked();
        return taken;
    }

    static void deleteAll(const FreeList& objects) {
        for (const auto& [object, size] : objects) {
            delete object;
        }
    }

    // Kept objects with the size they were accounted with; the back is the
    // most recently returned. Guarded by mutex_.
    FreeList free_;
};
