// PendingEventSaves: the events whose file or row is still being written.
// An event is added before its file is written and taken off when the last
// of its save tasks has run (or was discarded), so grooming, which runs on
// the same executor as those tasks, never deletes a file whose row is still
// to come and so never leaves a row without its file.
//
// Any thread; one mutex.
#pragma once

#include <map>
#include <mutex>
#include <string>

class PendingEventSaves {
public:
    // Holds one pending mark for an event until destroyed. Move-only.
    class Token {
    public:
        Token() = default;
        Token(PendingEventSaves* owner, std::string eventId);
        ~Token();
        Token(Token&& other) noexcept;
        Token& operator=(Token&& other) noexcept;
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;

    private:
        void release();

        PendingEventSaves* owner_ = nullptr;
        std::string eventId_;
    };

    // A mark for `eventId` (null owner: none).
    static Token begin(PendingEventSaves* owner, const std::string& eventId);

    bool contains(const std::string& eventId) const;

private:
    void add(const std::string& eventId);
    void remove(const std::string& eventId);

    mutable std::mutex mutex_;
    std::map<std::string, int> pending_;  // marks per event id
};
