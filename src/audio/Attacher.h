// Attacher: a small mutex-guarded list of owned objects that a stream carries
// (a talker's receive processor derives from it to keep the processors
// attached to its decoded audio).
//
// Each object is owned once attached and deleted through its virtual
// destructor when detached, when all are detached, or with the Attacher. Any
// thread; getAttached hands out a copy of the list, whose pointers stay valid
// only while the objects stay attached.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

class Attachment {
public:
    virtual ~Attachment() = default;
};

class Attacher {
public:
    Attacher() = default;
    // Deletes every attached object.
    virtual ~Attacher();

    Attacher(const Attacher&) = delete;
    Attacher& operator=(const Attacher&) = delete;

    // Takes ownership of `object` unless it is already attached; null is
    // ignored.
    void attach(Attachment* object);
    // Deletes `object` and removes it; nothing when it is not attached.
    void detach(Attachment* object);
    // Deletes every object and empties the list.
    void detachAll();
    // The attached objects in attachment order.
    std::vector<Attachment*> getAttached() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Attachment>> objects_;  // guarded by mutex_
};
