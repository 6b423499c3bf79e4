/*
 * Keeps a list of owned attachments, identified by address and guarded by one mutex. The removing
 * methods move objects out of the list under the lock and delete them after it is released, so an
 * attachment's destructor may call back into the list without deadlock.
 */
#include "audio/Attacher.h"

#include <algorithm>

Attacher::~Attacher() {
    std::vector<std::unique_ptr<Attachment>> doomed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        doomed.swap(objects_);
    }
}

void Attacher::attach(Attachment* object) {
    if (object == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A second unique_ptr to the same object would delete it twice.
    const bool present = std::any_of(objects_.begin(), objects_.end(),
                                     [object](const std::unique_ptr<Attachment>& held) { return held.get() == object; });
    if (!present) {
        objects_.emplace_back(object);
    }
}

void Attacher::detach(Attachment* object) {
    std::unique_ptr<Attachment> doomed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Compares addresses only, so a pointer that is not held is never dereferenced.
        const auto it = std::find_if(objects_.begin(), objects_.end(),
                                     [object](const std::unique_ptr<Attachment>& held) { return held.get() == object; });
        if (it == objects_.end()) {
            return;
        }
        doomed = std::move(*it);
        objects_.erase(it);
    }
}

void Attacher::detachAll() {
    // Declared before the lock, so it is destroyed after the lock is released.
    std::vector<std::unique_ptr<Attachment>> doomed;
    std::lock_guard<std::mutex> lock(mutex_);
    doomed.swap(objects_);
}

std::vector<Attachment*> Attacher::getAttached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Attachment*> list;
    list.reserve(objects_.size());
    for (const auto& object : objects_) {
        list.push_back(object.get());
    }
    return list;
}
