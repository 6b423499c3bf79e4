#include "net/quic/QuicErrors.h"

#include <openssl/err.h>

#include <deque>
#include <mutex>
#include <vector>

#include "crypto/CryptoErrors.h"

namespace {

// ---------------------------------------------------------------------------
// Texts on OpenSSL's error queue
//
// OpenSSL prints a queued error as its library's and its reason's registered
// texts, so each distinct text gets a reason code of a library "QUIC" of its
// own, registered on first use and kept for the process. The texts come from
// a small fixed set (the engine's and GnuTLS' static texts, alert names,
// verification results); past kMaxReasons distinct texts a general one is
// used.

constexpr int kMaxReasons = 512;

class QuicErrorTexts {
public:
    static QuicErrorTexts& instance() {
        static QuicErrorTexts texts;
        return texts;
    }

    void raise(const std::string& text) {
        int reason = 1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reason = reasonOf(text);
        }
        ERR_new();
        ERR_set_debug(OPENSSL_FILE, OPENSSL_LINE, "QUIC");
        ERR_set_error(library_, reason, nullptr);
    }

private:
    QuicErrorTexts() : library_(ERR_get_next_error_library()) {
        entries_.push_back(Entry{"QUIC", {}});
        load(entries_.back(), 0);  // the library's own name
        reasonOf("QUIC connection failed");
    }

    struct Entry {
        std::string text;
        ERR_STRING_DATA data[2];
    };

    // Under mutex_.
    int reasonOf(const std::string& text) {
        for (std::size_t i = 1; i < entries_.size(); ++i) {
            if (entries_[i].text == text) {
                return static_cast<int>(i);
            }
        }
        if (static_cast<int>(entries_.size()) >= kMaxReasons) {
            return 1;
        }
        entries_.push_back(Entry{text, {}});
        const int reason = static_cast<int>(entries_.size() - 1);
        load(entries_.back(), reason);
        return reason;
    }

    // Reason 0 names the library; its code must be complete here, as a zero
    // code ends the list.
    void load(Entry& entry, int reason) {
        entry.data[0].error = reason == 0 ? ERR_PACK(library_, 0, 0) : ERR_PACK(0, 0, reason);
        entry.data[0].string = entry.text.c_str();
        entry.data[1].error = 0;
        entry.data[1].string = nullptr;
        ERR_load_strings(library_, entry.data);
    }

    std::mutex mutex_;
    const int library_;
    std::deque<Entry> entries_;  // stable addresses: OpenSSL keeps pointers into them
};

}  // namespace

namespace QuicErrors {

void raise(const std::string& text) {
    QuicErrorTexts::instance().raise(text);
}

std::string takeText() {
    const std::vector<std::string> errors = getCryptoErrors();
    if (errors.empty()) {
        return "none";
    }
    std::string text;
    for (const std::string& error : errors) {
        text += text.empty() ? error : "\n" + error;
    }
    return text;
}

}  // namespace QuicErrors
