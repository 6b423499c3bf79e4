// IPooledObject: an object that lives in an IObjectPool (RTP and blob
// packets). Its pool constructs it, gives it the pool with setPool and takes
// it back through release.
//
// An object belongs to one holder at a time; that holder ends its use with
// release.
#pragma once

#include <cstdint>

class IObjectPool;

class IPooledObject {
public:
    virtual ~IPooledObject();

    IPooledObject(const IPooledObject&) = delete;
    IPooledObject& operator=(const IPooledObject&) = delete;

    // Clears the object for its next use; storage may stay allocated.
    virtual void reset() = 0;

    // Remembers the owning pool (set by the pool right after construction).
    virtual void setPool(IObjectPool* pool);

    // Gives the object back to its pool, or deletes it when it has none. The
    // object must not be used afterwards.
    virtual void release();

    // Bytes the object accounts for while kept in its pool.
    virtual std::uint64_t pooledSize() const = 0;

    IObjectPool* pool() const { return pool_; }

protected:
    IPooledObject() = default;

private:
    IObjectPool* pool_ = nullptr;
};
