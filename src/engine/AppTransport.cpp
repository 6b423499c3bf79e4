/*
 * Carries datagrams between a group and the host application through one host function, whose
 * operation number selects start, stop, send or receive. A send runs straight through on the
 * caller's thread, while received data comes from a reader thread that loops on the receive
 * operation, checks the reported length and passes the bytes to the receiver. The flag running_
 * keeps that loop going, and started_ and stopped_ let start and stop wait for the reader. The
 * reader uses this object's buffer and receiver, so it has to be joined before the object goes
 * away.
 */
#include "engine/AppTransport.h"

#include <ondrix/ondrix.h>

#include <algorithm>
#include <limits>

#include "engine/EngineTag.h"
#include "foundation/Logger.h"
#include "foundation/RefPtr.h"
#include "foundation/ReferencedBuffer.h"
#include "group/IPooledPacket.h"
#include "group/IPacketReceiver.h"

namespace {

constexpr const char* kAppTransTag = "AppTrans";
constexpr const char* kHostJson = "{}";
// How long stop waits for the host's receive call before saying so.
constexpr std::uint64_t kSlowReceiveWarningMs = 2000;

}  // namespace

AppTransport::AppTransport(const char* name, std::int32_t itemKind, IPacketReceiver* receiver, std::uint64_t context,
                           HostTransportFunction transport, std::uint16_t deviceId)
    : IDatagramSocketConnection(name, itemKind, receiver, context),
      transport_(transport),
      deviceId_(deviceId),
      receiveBuffer_(new std::uint8_t[kReceiveBufferBytes]) {
    LOGI(kAppTransTag, "ctor() %p", static_cast<void*>(this));
}

AppTransport::~AppTransport() {
    LOGI(kAppTransTag, "~dtor() %p", static_cast<void*>(this));
    // An owner that forgot stop would otherwise end the process here.
    if (reader_.joinable()) {
        stop();
    }
}

std::int64_t AppTransport::callHost(std::int32_t operation, std::uint8_t* data, std::uint64_t length,
                                    std::int64_t parameter) {
    return transport_(static_cast<std::uint64_t>(deviceId_), operation, kHostJson, data, length, parameter, 0, 0);
}

std::size_t AppTransport::receivedLength(std::int64_t result, std::size_t capacity) {
    // The cast is reached only for results of 1 or more, so a negative result cannot turn into a
    // huge length. With a capacity of 4096, a result of 4096 gives 4096, while 4097, 0 and -1 give
    // 0.
    if (result < 1 || static_cast<std::uint64_t>(result) > capacity) {
        return 0;
    }
    return static_cast<std::size_t>(result);
}

std::size_t AppTransport::checkReceived(std::int64_t result, std::size_t capacity) {
    // Tested apart because receivedLength answers 0 for an oversized result and for one below 1
    // alike, and only the first is logged as an error.
    if (result > 0 && static_cast<std::uint64_t>(result) > capacity) {
        LOGE(kAppTransTag, "{%p} host transport reported %lld bytes for a buffer of %zu - datagram dropped",
             static_cast<void*>(this), static_cast<long long>(result), capacity);
    }
    return receivedLength(result, capacity);
}

bool AppTransport::start() {
    ONDRIX_DCHECK_ON_THREAD(owner_);
    if (running_.load(std::memory_order_acquire)) {
        return true;
    }
    LOGI(kAppTransTag, "start() %p", static_cast<void*>(this));
    // The host has to agree before any state changes: after a refusal there is no thread and
    // running_ is still false, so start can be tried again.
    if (callHost(kHostTransportStart, nullptr, 0, 0) != 0) {
        return false;
    }
    // Reset while no reader exists, so that a signal from an earlier run is not taken for one of
    // this run.
    started_.reset();
    stopped_.reset();
    // Set before the thread is created, because the reader tests the flag at the top of its loop
    // and would leave at once on false.
    running_.store(true, std::memory_order_release);
    reader_ = std::thread(&AppTransport::readerMain, this);
    // The reader signals before it calls onPacketReceiverConnected, so that call may still be
    // under way when start returns.
    started_.wait();
    return true;
}

bool AppTransport::stop() {
    LOGI(kAppTransTag, "stop() %p", static_cast<void*>(this));
    // A repeated stop, or one without a start, ends here without calling the host.
    if (!running_.load(std::memory_order_acquire)) {
        return true;
    }
    ONDRIX_DCHECK_ON_THREAD(owner_);
    // Cleared before the host is told to stop, so that a receive call ended by that stop is not
    // followed by another one.
    running_.store(false, std::memory_order_release);
    callHost(kHostTransportStop, nullptr, 0, 0);
    if (reader_.joinable()) {
        // The timed wait only decides whether the warning is logged. The wait after it has no
        // limit, since the reader touches members of this object until it ends.
        if (!stopped_.waitFor(kSlowReceiveWarningMs)) {
            LOGW(kAppTransTag, "{%p} waiting for the host transport's receive call to return",
                 static_cast<void*>(this));
            stopped_.wait();
        }
        reader_.join();
    }
    return true;
}

void AppTransport::enqueue(ReferencedBuffer* /*buffer*/) {
    LOGI(kAppTransTag, "enqueue(referenced buffer) %p", static_cast<void*>(this));
}

void AppTransport::enqueuePacket(IPooledPacket* packet) {
    if (packet == nullptr) {
        return;
    }
    // A packet that is not sent still reaches the release below. The release follows the host call
    // directly, so the bytes are good for the host only during that call.
    if (running_.load(std::memory_order_acquire) && txEnabled_.load(std::memory_order_acquire)) {
        callHost(kHostTransportSend, packet->data(), packet->size(), 0);
    }
    packet->release();
}

bool AppTransport::isQueueEmpty() {
    LOGI(kAppTransTag, "isQueueEmpty %p", static_cast<void*>(this));
    return true;
}

int AppTransport::receiveInto(SmartBuffer<std::uint8_t>& sink, std::int32_t timeoutMs) {
    // Its own buffer: the reader may be using the transport's at the time.
    std::uint8_t buffer[kReceiveBufferBytes];
    const std::int64_t result = callHost(kHostTransportReceive, buffer, sizeof(buffer), timeoutMs);
    if (result < 1) {
        // Results are 64 bits wide but the return type is int, so values below the int minimum are
        // raised to it. Without that, -4294967296 could be cut down to 0 and lose its sign.
        return static_cast<int>(std::max<std::int64_t>(result, std::numeric_limits<int>::min()));
    }
    const std::size_t length = checkReceived(result, sizeof(buffer));
    if (length == 0) {
        return 0;
    }
    sink.append(buffer, length);
    return static_cast<int>(length);
}

void AppTransport::readerMain() {
    PlatformSetThreadName("appTransRdr");
    void* const self = this;
    LOGD(kEngineTag, "{%p} starting reader", self);
    started_.notify();
    // A receiver that throws loses that one call, never the thread.
    auto tellReceiver = [self](auto call) {
        try {
            call();
        } catch (...) {
            LOGE(kEngineTag, "{%p} packet receiver failed", self);
        }
    };
    tellReceiver([this] { receiver_->onPacketReceiverConnected(context_); });
    while (running_.load(std::memory_order_acquire)) {
        const std::int64_t result =
            callHost(kHostTransportReceive, receiveBuffer_.get(), kReceiveBufferBytes, kReceiveTimeoutMs);
        const std::size_t length = checkReceived(result, kReceiveBufferBytes);
        // With RX off the datagram has already been taken from the host and is discarded here, so
        // it does not turn up later when RX is switched on.
        if (length == 0 || !rxEnabled_.load(std::memory_order_acquire)) {
            continue;
        }
        tellReceiver([this, length] {
            // The bytes are handed over now because the next receive call overwrites
            // receiveBuffer_. A null buffer from the receiver drops this datagram and the loop
            // goes on.
            RefPtr<ReferencedBuffer> buffer =
                RefPtr<ReferencedBuffer>::adopt(receiver_->allocateBuffer(context_, receiveBuffer_.get(), length));
            if (buffer) {
                receiver_->onPacketReceived(context_, std::move(buffer));
            }
        });
    }
    // Made before stopped_ is signalled, so the receiver has had its last call from this run when
    // stop returns.
    tellReceiver([this] { receiver_->onPacketReceiverDisconnected(context_); });
    stopped_.notify();
    LOGD(kEngineTag, "{%p} done", self);
}
