// IObjectPool: a pool of IPooledObject instances (see ThreadsafeObjectPool).
#pragma once

#include "foundation/IPoolBase.h"
#include "foundation/IPooledObject.h"

class IObjectPool : public IPoolBase {
public:
    // Deletes every kept object (IPoolBase::deleteKeptObjects tells when for
    // those other threads keep).
    virtual void clear() = 0;

    // A reset object from the free list or a new one; null when maxActive
    // objects are out.
    virtual IPooledObject* create() = 0;

    // Takes back an object this pool handed out (IPooledObject::release
    // calls it); keeps it or deletes it by the limits. Null is ignored.
    virtual void release(IPooledObject* object) = 0;

protected:
    using IPoolBase::IPoolBase;
};
