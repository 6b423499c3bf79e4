// RefPtr: one counted reference on a ReferenceCountedObject (or any type
// with addRef/release), released when the holder goes. Copies take a
// reference of their own; moves hand the one they hold over.
//
// A plain value used by one thread at a time; the count itself is atomic, so
// holders on different threads may share an object.
#pragma once

#include <utility>

template <typename T>
class RefPtr {
public:
    RefPtr() = default;
    // Takes a new reference on `object` (null: holds nothing).
    explicit RefPtr(T* object) : object_(object) {
        if (object_ != nullptr) {
            object_->addRef();
        }
    }
    // Takes over a reference the caller already holds.
    static RefPtr adopt(T* object) {
        RefPtr holder;
        holder.object_ = object;
        return holder;
    }

    RefPtr(const RefPtr& other) : RefPtr(other.object_) {}
    RefPtr(RefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    RefPtr& operator=(RefPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~RefPtr() { reset(); }

    void reset() {
        if (T* object = std::exchange(object_, nullptr)) {
            object->release();
        }
    }
    // Hands the reference to the caller, who releases it.
    T* detach() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};
