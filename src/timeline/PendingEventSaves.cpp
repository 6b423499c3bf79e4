#include "timeline/PendingEventSaves.h"

#include <utility>

PendingEventSaves::Token::Token(PendingEventSaves* owner, std::string eventId)
    : owner_(owner), eventId_(std::move(eventId)) {
    if (owner_ != nullptr) {
        owner_->add(eventId_);
    }
}

PendingEventSaves::Token::~Token() {
    release();
}

PendingEventSaves::Token::Token(Token&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), eventId_(std::move(other.eventId_)) {}

PendingEventSaves::Token& PendingEventSaves::Token::operator=(Token&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        eventId_ = std::move(other.eventId_);
    }
    return *this;
}

void PendingEventSaves::Token::release() {
    if (PendingEventSaves* owner = std::exchange(owner_, nullptr)) {
        owner->remove(eventId_);
    }
}

PendingEventSaves::Token PendingEventSaves::begin(PendingEventSaves* owner, const std::string& eventId) {
    return Token(owner, eventId);
}

bool PendingEventSaves::contains(const std::string& eventId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.count(eventId) != 0;
}

void PendingEventSaves::add(const std::string& eventId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pending_[eventId];
}

void PendingEventSaves::remove(const std::string& eventId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(eventId);
    if (it != pending_.end() && --it->second <= 0) {
        pending_.erase(it);
    }
}
