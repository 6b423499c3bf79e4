// ThreadsafeObjectPool<T>: a pool of ready-made T objects, where T derives
// from IPooledObject and is default-constructible. IPoolBase keeps the
// objects and applies the limits; this template only makes, resets and
// deletes them.
//
// create hands out the most recently returned object, or constructs a new
// one (outside the lock) and gives it this pool; either way it resets the
// object. release resets the object and keeps it unless the limits of
// IPoolBase say to delete it; the limits see the size the object had in use,
// and a kept object accounts for its pooledSize() after the reset. clear
// deletes the kept objects as IPoolBase::deleteKeptObjects describes.
//
// The pool must outlive every object it handed out, and no thread may use it
// while it is destroyed; destroying it deletes only the kept objects. Every
// other operation is thread-safe.
#pragma once

#include <cstdint>
#include <type_traits>

#include "foundation/IObjectPool.h"

template <typename T>
class ThreadsafeObjectPool : public IObjectPool {
    static_assert(std::is_base_of_v<IPooledObject, T>, "pooled types implement IPooledObject");

public:
    ThreadsafeObjectPool() : IObjectPool(&ThreadsafeObjectPool::deleteObject) {}

    void clear() override { deleteKeptObjects(); }

    T* create() override {
        T* object = static_cast<T*>(takeObject());
        if (object != nullptr) {
            object->reset();
        }
        return object;
    }

    // `object` must be a T this pool handed out.
    void release(IPooledObject* object) override {
        if (object == nullptr) {
            return;
        }
        T* pooled = static_cast<T*>(object);
        const std::uint64_t sizeInUse = pooled->pooledSize();
        pooled->reset();
        giveObject(pooled, sizeInUse, pooled->pooledSize());
    }

private:
    static void deleteObject(void* object) { delete static_cast<T*>(object); }

    void* makeObject() override {
        T* object = new T();
        object->setPool(this);
        return object;
    }
};
