// Group: the packet entry on the transport's thread and the dispatch of a
// received datagram on "engineMainQ" by group type and content: raw
// payloads, presence descriptors, blobs and application RTP. Audio talkers
// (RTP audio, RTCP names, RFC 4733 events) are not received in this build.
#include <chrono>
#include <cstring>
#include <thread>

#include "crypto/CryptoRandom.h"
#include "crypto/Transformer.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/ReferencedBuffer.h"
#include "group/Group.h"
#include "group/GroupTag.h"
#include "group/IGroupEngine.h"
#include "group/IGroupNotifications.h"
#include "group/PCapper.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpLayout.h"
#include "group/RtpTrafficLog.h"
#include "group/WireBytes.h"

namespace {

constexpr char kRangerPayload[] = "275RR";
constexpr std::size_t kRangerLength = 5;
// An error is reported with a health report at most this often.
constexpr std::uint64_t kErrorReportIntervalMs = 30000;
// A payload type and SSRC/timestamp pair some gateways send for signalling.
constexpr std::uint8_t kCiscoCasPayloadType = 123;
constexpr std::uint32_t kTxStartVersion = 1;

// The reference on a received buffer that a posted task carries; released
// when the task has run or is discarded.
class BufferHold {
public:
    explicit BufferHold(ReferencedBuffer* buffer) : buffer_(buffer) {}
    BufferHold(BufferHold&& other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
    BufferHold(const BufferHold&) = delete;
    BufferHold& operator=(const BufferHold&) = delete;
    BufferHold& operator=(BufferHold&&) = delete;
    ~BufferHold() {
        if (buffer_ != nullptr) {
            buffer_->release();
        }
    }
    ReferencedBuffer* get() const { return buffer_; }

private:
    ReferencedBuffer* buffer_;
};

}  // namespace

// The transport's reader thread (or a relay link's thread).
void Group::onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    BufferHold hold(buffer);
    if (dropAllIncoming_) {
        return;
    }
    {
        // Several readers (main, RTCP, priority translation, relay streams)
        // share the impairment look-up and the capture file.
        std::lock_guard<std::mutex> lock(rxEntryMutex_);
        const auto& impairment = configuration_.rxImpairment;
        const std::int32_t loss = rxImpairment_.effectiveLoss(impairment.lossPercentage, false);
        if (loss > 0 && loss >= static_cast<std::int32_t>(randomUint32() % 100) + 1) {
            LOGW(kGroupTag, "enforced rx loss impairment - dropping packet");
            return;
        }
        const std::int32_t jitter = rxImpairment_.effectiveJitter(impairment.jitterMs, false);
        if (jitter > 0) {
            const std::uint32_t delayMs = randomUint32() % static_cast<std::uint32_t>(jitter);
            if (delayMs != 0) {
                LOGW(kGroupTag, "enforced rx jitter impairment - delay for %ums", delayMs);
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            }
        }
        if (rxCapture_ != nullptr) {
            rxCapture_->write(buffer->data().data(), static_cast<std::size_t>(buffer->data().length()));
        }
    }
    const auto& bytes = buffer->data();
    if (bytes.length() == 0) {
        LOGW(kGroupTag, "{%p} no data in inbound packet", static_cast<void*>(this));
        return;
    }
    if (bytes.length() == kRangerLength && std::memcmp(bytes.data(), kRangerPayload, kRangerLength) == 0) {
        LOGD(kGroupTag, "{%p} not processing inbound ranger packet", static_cast<void*>(this));
        return;
    }
    postTask("onPacketReceived", [this, context, hold = std::move(hold)] { processInboundPacket(context, hold.get()); });
}

// Runs on "engineMainQ".
void Group::processInboundPacket(std::uint64_t sourceKind, ReferencedBuffer* buffer) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    const std::uint8_t* bytes = buffer->data().data();
    std::size_t length = static_cast<std::size_t>(buffer->data().length());
    rxTraffic_.packets++;
    rxTraffic_.bytes += length;
    const std::uint64_t now = Utils::monotonicMs();

    if (!joined_ || leaving_ || !isConnected()) {
        LOGD(kGroupTag, "{%p} packet received but we're not processing it", static_cast<void*>(this));
        return;
    }
    auto reportError = [&](std::uint64_t& counter, const char* line) {
        ++counter;
        health_.lastErrorTs = now;
        if (lastErrorReportMs_ != 0 && now - lastErrorReportMs_ < kErrorReportIntervalMs) {
            return;
        }
        LOGE(kGroupTag, line, static_cast<void*>(this), length);
        lastErrorReportMs_ = now;
        health_.id = id_;
        const std::string report = health_.serializeWrapped(-1);
        engine_.groupNotifications().onGroupHealthReport(id_.c_str(), report.c_str(), nullptr);
    };

    if (decryptor_ != nullptr) {
        rxScratch_.allocate(length + Crypto::Transformer::kEncryptOverhead);
        const std::uint64_t opened = decryptor_->process(bytes, length, 0, rxScratch_.data());
        if (opened == 0) {
            reportError(health_.decryptionErrors, "{%p} failed to decrypt inbound packet of %zu bytes");
            return;
        }
        bytes = rxScratch_.data();
        length = static_cast<std::size_t>(opened);
    }
    if (Rtp::trafficLogging()) {
        Rtp::logPacket(this, id_.c_str(), "RX", bytes, length);
    }

    auto forwardToBridgedGroups = [&] {
        for (Group* peer : bridgedGroups_) {
            if (peer->configuration().bridgeTargetOutputDetail.mode != 3) {
                peer->sendRaw(bytes, length, nullptr, true);
            }
        }
    };

    switch (configuration_.type) {
        case ConfigurationObjects::gtRaw:
            if (packetEventsEnabled()) {
                engine_.groupNotifications().onGroupRawReceived(id_.c_str(), bytes, length, nullptr);
            }
            forwardToBridgedGroups();
            return;
        case ConfigurationObjects::gtPresence:
            if (!bridgedGroups_.empty()) {
                forwardToBridgedGroups();
            } else if (!processAsBlob(sourceKind, bytes, length) && !processPresenceDescriptor(bytes, length, now)) {
                reportError(health_.presenceDeserializationFailures, "{%p} failed to deserialize presence data");
            }
            return;
        case ConfigurationObjects::gtAudio:
            break;
        default:
            LOGF(kGroupTag, "received a packet but don't know what type of group this is");
            return;
    }

    Rtp::RtpLayout layout;
    if (!Rtp::parseRtpLayout(bytes, length, layout)) {
        reportError(health_.notRtpErrors, "{%p} not RTP");
        return;
    }
    if (layout.payloadType == kCiscoCasPayloadType && layout.ssrc == 0 && layout.timestamp == 0) {
        LOGD(kGroupTag, "{%p} discarding what seems to be Cisco CAS", static_cast<void*>(this));
        return;
    }
    if (layout.ssrc == own_.ssrc && !configuration_.allowLoopback) {
        return;
    }
    if (isTxStartNotification(bytes, length, layout)) {
        // A talker's start notification belongs to its audio stream.
        return;
    }
    if (sourceKind == ckRtcpPresence) {
        return;
    }
    if (deliverRtpPayload(sourceKind, bytes, length) || processAsBlob(sourceKind, bytes, length)) {
        forwardToBridgedGroups();
    }
}

bool Group::isTxStartNotification(const std::uint8_t* bytes, std::size_t length, const Rtp::RtpLayout& layout) const {
    if (layout.payloadType != (configuration_.blobRtpPayloadType & Rtp::kPayloadTypeMask)) {
        return false;
    }
    Rtp::ParsedBlobExtension blob;
    if (Rtp::readBlobExtension(length, bytes, blob) != 2 || blob.payloadType != kTxStartBlobPayloadType) {
        return false;
    }
    return layout.payloadLength >= 4 && Wire::loadBe16(bytes + layout.headerLength) == kTxStartVersion;
}
