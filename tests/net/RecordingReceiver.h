// An IPacketReceiver for tests: records every call a datagram connection
// makes (counts, contexts, the datagrams with their senders) and waits for
// them; buffers come from its own pool.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/BufferPool.h"
#include "group/IPacketReceiver.h"
#include "support/WaitLimits.h"

namespace nettest {

// A datagram as the receiver got it.
struct Received {
    std::string bytes;
    sockaddr_storage sender{};
};

// Records every IPacketReceiver call; buffers come from its own pool.
class RecordingReceiver : public IPacketReceiver {
public:
    void onPacketReceiverConnected(std::uint64_t context) override { count(connected, context); }
    void onPacketReceiverConnectFailed(std::uint64_t context) override { count(connectFailed, context); }
    void onPacketReceiverDisconnected(std::uint64_t context) override { count(disconnected, context); }
    void onPacketReceived(std::uint64_t context, RefPtr<ReferencedBuffer> buffer) override {
        Received r;
        r.bytes.assign(reinterpret_cast<const char*>(buffer->data().data()), buffer->data().length());
        if (!buffer->peerAddress().empty()) {  // a host transport gives no sender
            std::memcpy(&r.sender, buffer->peerAddress().data(),
                        std::min<std::size_t>(sizeof(r.sender), buffer->peerAddress().length()));
        }
        buffer.reset();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastContext = context;
            datagrams_.push_back(r);
        }
        changed_.notify_all();
    }
    ReferencedBuffer* allocateBuffer(std::uint64_t /*context*/, const void* data, std::size_t length) override {
        return pool_.allocate(data, length);
    }
    void onPacketSendFailed(std::uint64_t context) override { count(sendFailed, context); }

    std::vector<Received> datagrams() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return datagrams_;
    }

    // Waits until `n` datagrams have arrived.
    bool waitForDatagrams(std::size_t n, int timeoutMs = testsupport::kHangLimitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return datagrams_.size() >= n; });
    }
    // Waits until `counter` reaches `n`.
    bool waitFor(const std::atomic<int>& counter, int n, int timeoutMs = testsupport::kHangLimitMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return counter.load() >= n; });
    }

    std::atomic<int> connected{0};
    std::atomic<int> connectFailed{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> sendFailed{0};
    std::atomic<std::uint64_t> lastContext{0};

private:
    void count(std::atomic<int>& counter, std::uint64_t context) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lastContext = context;
            counter.fetch_add(1);
        }
        changed_.notify_all();
    }

    BufferPool pool_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> datagrams_;
};

}  // namespace nettest
