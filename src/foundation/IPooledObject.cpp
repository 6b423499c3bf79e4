/*
 * Ends an object's use through its pool when it has one; without a pool it deletes itself, so such
 * an object must come from new.
 */
#include "foundation/IPooledObject.h"

#include "foundation/IObjectPool.h"

IPooledObject::~IPooledObject() = default;

void IPooledObject::setPool(IObjectPool* pool) {
    pool_ = pool;
}

void IPooledObject::release() {
    if (pool_ != nullptr) {
        pool_->release(this);
    } else {
        delete this;
    }
}
