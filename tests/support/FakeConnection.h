// A datagram connection without sockets, for tests of what owns datagram
// traffic (groups, discovery): it keeps what it is given to send, shows the
// addresses it was configured with, and hands datagrams to its owner as a
// reader thread would.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ReferencedBuffer.h"
#include "group/IDatagramSocketConnection.h"
#include "group/IPooledPacket.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

class FakeConnection : public IDatagramSocketConnection {
public:
    // One made not `startable` refuses to start.
    FakeConnection(const char* name, std::int32_t kind, IPacketReceiver* owner, std::uint64_t context,
                   bool startable = true)
        : IDatagramSocketConnection(name, kind, owner, context), startable_(startable) {}
    bool start() override {
        running = startable_;
        return startable_;
    }
    bool stop() override {
        running = false;
        return true;
    }
    void enqueue(ReferencedBuffer*) override {}
    void enqueuePacket(IPooledPacket* packet) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sent.emplace_back(packet->data(), packet->data() + packet->size());
        packet->release();
    }
    bool isQueueEmpty() override { return queueEmpty; }
    std::vector<Bytes> datagrams() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent;
    }
    IPacketReceiver* owner() const { return receiver_; }
    std::uint64_t kindOfConnection() const { return context(); }
    const std::string& rx() const { return rxAddress_; }
    // "address:port" of each direction.
    std::string rxEndpoint() const { return rxAddress_ + ":" + std::to_string(rxPort_); }
    std::string txEndpoint() const { return txAddress_ + ":" + std::to_string(txPort_); }
    const std::string& nic() const { return nicName_; }
    std::int32_t rejoinSecs() const { return multicastRejoinSecs_; }

    // A datagram as a reader thread hands it over.
    void deliver(const Bytes& bytes) {
        receiver_->onPacketReceived(context(), RefPtr<ReferencedBuffer>::adopt(
                                                   receiver_->allocateBuffer(context(), bytes.data(), bytes.size())));
    }
    // The same with the sender's address record kept beside it, as a UDP
    // connection keeps it.
    void deliverFrom(const Bytes& bytes, const std::vector<unsigned char>& senderRecord) {
        RefPtr<ReferencedBuffer> buffer =
            RefPtr<ReferencedBuffer>::adopt(receiver_->allocateBuffer(context(), bytes.data(), bytes.size()));
        if (buffer) {
            buffer->peerAddress().assign(senderRecord.data(), senderRecord.size());
        }
        receiver_->onPacketReceived(context(), std::move(buffer));
    }

    std::atomic<bool> running{false};
    std::atomic<bool> queueEmpty{true};

private:
    const bool startable_;
    std::mutex mutex_;
    std::vector<Bytes> sent;
};

}  // namespace testsupport
