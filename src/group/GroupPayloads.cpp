// Group: blobs (in RTP with the blob extension in audio groups, behind the
// blob header in presence groups), raw payloads and application RTP, sent
// and received.
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "config/JsonText.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "foundation/Uuid.h"
#include "group/BlobPacket.h"
#include "group/Group.h"
#include "group/GroupTag.h"
#include "group/IGroupEngine.h"
#include "group/IGroupNotifications.h"
#include "group/RtpLayout.h"
#include "group/RtpPacket.h"

namespace {

// {"params": <the caller's JSON value>}: null for an empty text, an empty
// object for one that is not JSON, which a warning naming the group and the
// text's fault (never its bytes) reports. `what` names the call and its text.
std::string notificationParams(const std::string& groupId, const char* what, const char* paramsJson) {
    // A default value is JSON null, so a null or empty text gives {"params":null}. The text
    // {"a":1} gives {"params":{"a":1}}, and abc, which is not JSON, gives {"params":{}}.
    nlohmann::json params;
    if (paramsJson != nullptr && paramsJson[0] != '\0') {
        params = nlohmann::json::parse(paramsJson, nullptr, false);
        if (params.is_discarded()) {
            const std::string_view text(paramsJson);
            LOGW(kGroupTag, "%s on group '%s': the text is not JSON (%zu bytes, %s)", what,
                 Utils::escapedForLog(groupId).c_str(), text.size(),
                 ConfigurationObjects::describeJsonParseFailure(text).c_str());
            params = nlohmann::json::object();
        }
    }
    // The replace handler substitutes bytes that are not UTF-8, where the default one would throw.
    return nlohmann::json{{"params", params}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An RTP payload type the host gives: 0 to 127, as the header's 7 bits hold.
bool isRtpPayloadType(std::int32_t pt) {
    return pt >= 0 && pt <= Rtp::kPayloadTypeMask;
}

// Decides whether this node takes a blob: the target is either its own id or the null id, which
// sendBlobInfo writes when no target was given.
bool isNodeIdOf(const std::uint8_t* nodeId, const std::uint8_t* own) {
    return Utils::isNullUuid(nodeId) || std::memcmp(nodeId, own, Utils::kUuidSize) == 0;
}

}  // namespace

std::string Group::invalidPayloadType(bool blob, std::int32_t pt) const {
    std::string line = std::string("failed to send ") + (blob ? "blob" : "rtp") + " on group '" +
                       Utils::escapedForLog(id_) + "' - invalid payload type " + std::to_string(pt);
    if (blob) {
        return line + " (\"rtpHeader\" \"pt\" is 0 to 127, normally the group's \"blobRtpPayloadType\" " +
               std::to_string(configuration_.blobRtpPayloadType) + ")";
    }
    return line + " (\"pt\" is 0 to 127)";
}

// Runs on "engineMainQ".
bool Group::sendBlob(const std::uint8_t* bytes, std::size_t length, const char* blobInfoJson, bool internal) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    // Internal blobs raise no events, so no parameters are prepared for them.
    const std::string params =
        internal ? std::string() : notificationParams(id_, "sendGroupBlob (BlobInfo)", blobInfoJson);
    // False is kept for the wrong kind of group. Failures in sendBlobInfo return true and reach
    // the host through onGroupBlobSendFailed.
    if (!isAudioGroup() && !isPresenceGroup()) {
        LOGE(kGroupTag, "failed to send blob  - not an audio or presence group");
        if (!internal && packetEventsEnabled()) {
            engine_.groupNotifications().onGroupBlobSendFailed(id_.c_str(), params.c_str());
        }
        return false;
    }
    ConfigurationObjects::BlobInfo info;
    // Unreadable BlobInfo does not stop the blob. It is cleared, so that nothing half read is
    // used, and the blob goes out with default values; sendRtp refuses in the same case.
    if (!info.deserialize(blobInfoJson)) {
        info.clear();
    }
    return sendBlobInfo(bytes, length, info, params, internal);
}

// Checks the target and transaction, writes one blob header, then builds the packet for the kind
// of group and passes it to sealAndSend. A group that is not a presence group is handled as audio,
// so callers must have ruled out other kinds, as sendBlob does.
bool Group::sendBlobInfo(const std::uint8_t* bytes, std::size_t length, const ConfigurationObjects::BlobInfo& info,
                         const std::string& paramsText, bool internal) {
    IGroupNotifications& events = engine_.groupNotifications();
    const bool notify = !internal && packetEventsEnabled();
    // Logs, raises the failure event if wanted, and returns true so that a check can leave with
    // "return failed(...)".
    auto failed = [&](const char* message, bool fatal) {
        if (fatal) {
            LOGF(kGroupTag, "%s", message);
        } else {
            LOGE(kGroupTag, "%s", message);
        }
        if (notify) {
            events.onGroupBlobSendFailed(id_.c_str(), paramsText.c_str());
        }
        return true;
    };

    // Stays all zero when no target is given, which isNodeIdOf on the receiving side takes as
    // meant for every node.
    std::uint8_t target[Utils::kUuidSize] = {};
    // A target that is not a node id would address every node.
    if (!info.target.empty() && !Utils::uuidFromString(info.target.c_str(), target)) {
        return failed("failed to send blob - target is not a node id", false);
    }
    // A timeout of one second or more puts a transaction in effect, which needs both a single
    // target and an id. With 0 neither is asked for.
    if (info.txnTimeoutSecs >= 1) {
        if (info.target.empty()) {
            return failed("failed to send blob - transaction in effect but no target", false);
        }
        if (info.txnId.empty()) {
            return failed("failed to send blob - transaction in effect but no transaction ID", false);
        }
    }
    std::uint8_t header[Rtp::kBlobHeaderLength];
    // The same header serves both branches: in front of the payload in presence groups, as the RTP
    // extension in audio groups. The payload type keeps its low 8 bits, so 258 would be written as
    // 2.
    Rtp::writeBlobHeader(static_cast<std::uint8_t>(static_cast<std::int32_t>(info.payloadType) & 0xFF),
                         engine_.nodeIdBytes(), target, header);

    IPooledPacket* packet = nullptr;
    if (isPresenceGroup()) {
        auto* blob = static_cast<BlobPacket*>(engine_.allocatePacket(IPooledPacket::kBlob));
        if (blob == nullptr) {
            return failed("cannot allocate outbound blob packet", true);
        }
        // The header and the payload form one run of bytes, and processAsBlob splits them again at
        // kBlobHeaderLength.
        std::vector<std::uint8_t> datagram(Rtp::kBlobHeaderLength + length);
        std::memcpy(datagram.data(), header, Rtp::kBlobHeaderLength);
        // An empty blob may come with a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (length > 0) {
            std::memcpy(datagram.data() + Rtp::kBlobHeaderLength, bytes, length);
        }
        blob->assign(datagram.data(), datagram.size());
        // The size is compared because a packet that did not take all the bytes would go out cut
        // short. Until sealAndSend gets the packet it belongs to this method, so each failure
        // after allocation releases it.
        if (blob->size() != datagram.size()) {
            blob->release();
            return failed("cannot allocate outbound blob packet", true);
        }
        packet = blob;
    } else {
        const auto& rtpHeader = info.rtpHeader;
        // The engine's own blobs carry the group's "blobRtpPayloadType",
        // which both ends cut to 7 bits alike.
        if (rtpHeader.pt < 0 || (!internal && !isRtpPayloadType(rtpHeader.pt))) {
            // The temporary string lives until the call to failed has returned, so its c_str() is
            // valid for the log line.
            return failed(invalidPayloadType(true, rtpHeader.pt).c_str(), false);
        }
        auto* rtp = static_cast<RtpPacket*>(engine_.allocatePacket(IPooledPacket::kRtp));
        if (rtp == nullptr) {
            return failed("cannot allocate outbound rtp packet", true);
        }
        // The skeleton is told the length of the extension and buildHeader then supplies its
        // bytes, so both calls must name the same length.
        if (!rtp->buildSkeleton(Rtp::kBlobHeaderLength, bytes, length)) {
            rtp->release();
            return failed("blob buildSkeleton failure", false);
        }
        // A host's type is at most 127 here and passes unchanged. An internal one may be larger
        // and loses its high bits: 200 becomes 72.
        if (!rtp->buildHeader(static_cast<std::uint8_t>(rtpHeader.pt & Rtp::kPayloadTypeMask), rtpHeader.marker,
                              rtpHeader.ssrc, rtpHeader.seq, rtpHeader.ts, header, Rtp::kBlobHeaderLength,
                              Rtp::kBlobProfile)) {
            rtp->release();
            return failed("blob buildHeader failure", false);
        }
        packet = rtp;
    }
    // The two member pointers let sealAndSend raise the blob events, while raw and RTP sends pass
    // their own.
    sealAndSend(packet, notify, paramsText, &IGroupNotifications::onGroupBlobSent,
                &IGroupNotifications::onGroupBlobSendFailed, isAudioGroup(), true);
    return true;
}

// Runs on "engineMainQ".
void Group::sealAndSend(IPooledPacket* packet, bool notify, const std::string& params, PayloadEvent sent,
                        PayloadEvent failed, bool audio, bool rangersAllowed) {
    IGroupNotifications& events = engine_.groupNotifications();
    // Encryption decides whether anything goes out: when it fails, the packet does not reach
    // sendToNetwork and the host gets the failed event instead of the sent one.
    if (!encryptPacket(packet)) {
        if (notify) {
            (events.*failed)(id_.c_str(), params.c_str());
        }
        return;
    }
    // Raised before the packet is handed over, so the event tells that encryption succeeded, not
    // that the network accepted the packet.
    if (notify) {
        (events.*sent)(id_.c_str(), params.c_str());
    }
    sendToNetwork(packet, audio, rangersAllowed);
}

// Runs on "engineMainQ".
bool Group::sendRaw(const std::uint8_t* bytes, std::size_t length, const char* paramsJson, bool forwarded) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    IGroupNotifications& events = engine_.groupNotifications();
    const bool notify = packetEventsEnabled();
    const std::string params = notificationParams(id_, "sendGroupRaw", paramsJson);
    // A forwarded payload may pass through a group of another kind; the host's own raw sends need
    // a raw group.
    if (!isRawGroup() && !forwarded) {
        LOGE(kGroupTag, "failed to send raw  - not a raw group");
        if (notify) {
            events.onGroupRawSendFailed(id_.c_str(), params.c_str());
        }
        return false;
    }
    // The blob packet type serves as a plain byte buffer here. No blob header is written, and the
    // bytes are sent as given apart from encryption.
    IPooledPacket* packet = engine_.allocatePacket(IPooledPacket::kBlob);
    if (packet == nullptr) {
        LOGF(kGroupTag, "cannot allocate outbound packet");
        if (notify) {
            events.onGroupRawSendFailed(id_.c_str(), params.c_str());
        }
        // True although nothing was sent: false stands for the wrong kind of group, and this
        // failure is told by the event.
        return true;
    }
    packet->assign(bytes, length);
    sealAndSend(packet, notify, params, &IGroupNotifications::onGroupRawSent,
                &IGroupNotifications::onGroupRawSendFailed, false, false);
    return true;
}

// Runs on "engineMainQ".
bool Group::sendRtp(const std::uint8_t* payload, std::size_t length, const char* rtpHeaderJson) {
    checkOnEngineThread(__PRETTY_FUNCTION__);
    IGroupNotifications& events = engine_.groupNotifications();
    const bool notify = packetEventsEnabled();
    const std::string params = notificationParams(id_, "sendGroupRtp (RtpHeader)", rtpHeaderJson);
    // Returns nothing, unlike its namesake in sendBlobInfo, because the result differs: false for
    // the wrong group or unreadable JSON, true for failures from the payload type check onwards.
    auto failed = [&](const char* message, bool fatal) {
        if (fatal) {
            LOGF(kGroupTag, "%s", message);
        } else {
            LOGE(kGroupTag, "%s", message);
        }
        if (notify) {
            events.onGroupRtpSendFailed(id_.c_str(), params.c_str());
        }
    };
    if (!isAudioGroup()) {
        failed("failed to send rtp - not an audio group", false);
        return false;
    }
    ConfigurationObjects::RtpHeader header;
    if (!header.deserialize(rtpHeaderJson)) {
        failed("failed to send rtp - cannot deserialize json", false);
        return false;
    }
    // Must come before the mask below, which would otherwise turn a type of 200 into 72 without a
    // word.
    if (!isRtpPayloadType(header.pt)) {
        failed(invalidPayloadType(false, header.pt).c_str(), false);
        return true;
    }
    auto* packet = static_cast<RtpPacket*>(engine_.allocatePacket(IPooledPacket::kRtp));
    if (packet == nullptr) {
        failed("cannot allocate outbound rtp packet", true);
        return true;
    }
    // Application RTP has no header extension, hence the 0 here and the null pointer and zeros
    // given to buildHeader.
    if (!packet->buildSkeleton(0, payload, length)) {
        packet->release();
        failed("send rtp buildSkeleton failure", false);
        return true;
    }
    if (!packet->buildHeader(static_cast<std::uint8_t>(header.pt & Rtp::kPayloadTypeMask), header.marker, header.ssrc,
                             header.seq, header.ts, nullptr, 0, 0)) {
        packet->release();
        failed("send rtp buildHeader failure", false);
        return true;
    }
    sealAndSend(packet, notify, params, &IGroupNotifications::onGroupRtpSent,
                &IGroupNotifications::onGroupRtpSendFailed, true, true);
    return true;
}

// Runs on "engineMainQ". `bytes` are decrypted.
bool Group::processAsBlob(const std::uint8_t* bytes, std::size_t length, const Rtp::RtpLayout* layout) {
    // True means that the bytes were dealt with as a blob, even if it was empty or meant for
    // another node. False means that they are not a blob for this kind of group, and the caller
    // may treat them otherwise.
    Rtp::ParsedBlobExtension blob;
    const std::uint8_t* payload = nullptr;
    std::size_t payloadLength = 0;
    if (isAudioGroup()) {
        // In audio groups the blob header sits in the RTP extension, so without a parsed layout
        // there is nowhere to look for it.
        if (layout == nullptr || Rtp::readBlobExtension(bytes, *layout, blob) != 2) {
            return false;
        }
        payload = bytes + layout->headerLength;
        payloadLength = layout->payloadLength;
    } else if (isPresenceGroup()) {
        // Has to precede the subtraction below: the lengths are unsigned, and a datagram one byte
        // too short would give a huge payload length.
        if (length < Rtp::kBlobHeaderLength) {
            return false;
        }
        payload = bytes + Rtp::kBlobHeaderLength;
        payloadLength = length - Rtp::kBlobHeaderLength;
        // A datagram of just a header is not parsed; it falls through to the warning for an empty
        // blob.
        if (payloadLength > 0 && !Rtp::readBlobHeader(bytes, length, blob)) {
            return false;
        }
    } else {
        return false;
    }
    if (payloadLength == 0) {
        LOGW(kGroupTag, "{%p} no blob bytes in processAsBlob", static_cast<void*>(this));
        return true;
    }
    // A blob for another node is dropped without an event, but still counts as handled.
    if (!isNodeIdOf(blob.targetNodeId, engine_.nodeIdBytes())) {
        return true;
    }
    ConfigurationObjects::BlobInfo info;
    info.size = payloadLength;
    info.payloadType = static_cast<ConfigurationObjects::BlobPayloadType>(blob.payloadType);
    Utils::uuidBytesToString(blob.sourceNodeId, info.source);
    Utils::uuidBytesToString(blob.targetNodeId, info.target);
    // Presence groups may come without a layout; the RTP fields then keep their defaults.
    if (layout != nullptr) {
        info.rtpHeader.pt = layout->payloadType;
        info.rtpHeader.marker = layout->marker;
        info.rtpHeader.seq = layout->sequence;
        info.rtpHeader.ssrc = layout->ssrc;
        info.rtpHeader.ts = layout->timestamp;
    }
    if (packetEventsEnabled()) {
        const std::string text = info.serialize(-1);
        // The payload points into the received bytes and is not copied here, so it is valid no
        // longer than they are.
        engine_.groupNotifications().onGroupBlobReceived(id_.c_str(), text.c_str(), payload, payloadLength, nullptr);
    }
    return true;
}

// Runs on "engineMainQ". `bytes` are decrypted.
bool Group::deliverRtpPayload(const std::uint8_t* bytes, const Rtp::RtpLayout& layout) {
    // Accepts the types that registerPayloadId has added. For others false leaves the packet to
    // the caller.
    if (!isAudioGroup() || rtpPayloadIds_.count(layout.payloadType) == 0) {
        return false;
    }
    if (packetEventsEnabled()) {
        ConfigurationObjects::RtpHeader header;
        header.pt = layout.payloadType;
        header.marker = layout.marker;
        header.ssrc = layout.ssrc;
        header.seq = layout.sequence;
        header.ts = layout.timestamp;
        const std::string text = header.serialize(-1);
        engine_.groupNotifications().onGroupRtpReceived(id_.c_str(), text.c_str(), bytes + layout.headerLength,
                                                        layout.payloadLength, nullptr);
    }
    // True also when packet events are off: a registered type is consumed although the host hears
    // nothing of it.
    return true;
}
