/*
 * Turns one gateway datagram into a channel, and a channel into an asset. Reading checks the
 * signature, cuts three fields out of the text, identifies the sender and only then builds the
 * channel, whose id is a hash of the fields and the sender. The same announcement from the same
 * gateway therefore gives the same id each time, which lets a caller recognise a channel it
 * already holds.
 */
#include "discovery/CistechAnnouncement.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "crypto/Md5.h"
#include "discovery/AudioChannelAsset.h"
#include "discovery/DatagramSender.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/StringUtils.h"

namespace Discovery {
namespace {

constexpr const char* kTag = "DiscoveryManager";
constexpr std::size_t kSignatureOffset = 13;
constexpr unsigned char kSignature[] = {'g', 'v', '1', 0x05, '_',  'r', 'o', 'i', 'p', 0x04,
                                        '_', 't', 'c', 'p',  0x05, 'l', 'o', 'c', 'a', 'l'};
constexpr std::int32_t kCistechFramingMs = 20;

bool endsField(unsigned char c) {
    return c == '-' || c == '"' || c == '\0';
}

// The next field from `position`: at most kCistechMaxFieldLength bytes of it
// are kept; `position` moves past its ending character (or to the end).
std::string_view nextField(std::string_view text, std::size_t& position) {
    const std::size_t start = position;
    while (position < text.size() && !endsField(static_cast<unsigned char>(text[position]))) {
        ++position;
    }
    // Only the kept part is trimmed; `position` has already passed the whole field. Of a 70-byte
    // field 63 bytes are kept and 7 skipped, so the excess does not spill into the next field.
    const std::string_view field = text.substr(start, std::min(position - start, kCistechMaxFieldLength));
    if (position < text.size()) {
        ++position;
    }
    return field;
}

}  // namespace

std::optional<CistechChannel> readCistechPacket(std::span<const unsigned char> datagram,
                                                std::span<const unsigned char> senderRecord, const void* logOwner,
                                                RateLimitedLines* lines) {
    // The smallest size that passes is 13 + 20 + 1 = 34 bytes. The size test comes first so that
    // memcmp stays inside the datagram.
    if (datagram.size() < kSignatureOffset + sizeof(kSignature) + 1 ||
        std::memcmp(datagram.data() + kSignatureOffset, kSignature, sizeof(kSignature)) != 0) {
        RateLimitedLines::writeTo(lines, ILogger::kDebug, kTag, "{%p} packet does not contain cistech gv1 signature",
                                  logOwner);
        return std::nullopt;
    }
    if (datagram.size() <= kCistechChannelOffset) {
        RateLimitedLines::writeTo(lines, ILogger::kDebug, kTag, "{%p} cistech packet carries no channel text",
                                  logOwner);
        return std::nullopt;
    }
    const std::string_view text(reinterpret_cast<const char*>(datagram.data()) + kCistechChannelOffset,
                                datagram.size() - kCistechChannelOffset);
    std::size_t position = 0;
    // The fields are positional, so these calls must stay in this order. The views point into the
    // datagram and are copied below. Once the text is used up, nextField returns empty views.
    const std::string_view name = nextField(text, position);
    const std::string_view address = nextField(text, position);
    const std::string_view portText = nextField(text, position);

    DatagramSender sender;
    switch (readDatagramSender(senderRecord, sender)) {
        case SenderRead::kMissing:
            RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "{%p} no source ip address information", logOwner);
            return std::nullopt;
        case SenderRead::kUnusable:
            RateLimitedLines::writeTo(lines, ILogger::kError, kTag, "{%p} source ip address could not be determined",
                                      logOwner);
            return std::nullopt;
        case SenderRead::kRead:
            break;
    }

    CistechChannel channel;
    channel.name = Utils::replaceInvalidUtf8(name);
    channel.address = Utils::replaceInvalidUtf8(address);
    std::uint32_t port = 0;
    // A port that does not parse or exceeds 65535 leaves both ports 0; the channel is still
    // returned.
    if (Utils::parseUnsigned(std::string(portText).c_str(), port) && port <= 65535) {
        channel.port = static_cast<std::int32_t>(port);
        // Port 5004 gives presence port 5005; 65535 has no successor and gives 0.
        channel.presencePort = port < 65535 ? channel.port + 1 : 0;
    }
    channel.sender = sender.text;
    std::string key;
    // The 3 covers the two '|' and the '@'.
    key.reserve(name.size() + address.size() + portText.size() + sender.text.size() + 3);
    // Hashes the fields as received, not the repaired UTF-8, so names that differ only in invalid
    // bytes still get different ids.
    key.append(name).append("|").append(address).append("|").append(portText).append("@").append(sender.text);
    channel.id = md5(key.data(), key.size());
    return channel;
}

ConfigurationObjects::TalkgroupAsset makeCistechAsset(const CistechChannel& channel) {
    ConfigurationObjects::TalkgroupAsset asset = makeAudioChannelAsset(
        channel.id, channel.name, kCistechGroupSource, {channel.address, channel.port, channel.address, channel.port},
        ConfigurationObjects::ctG711ulaw, kCistechFramingMs);
    asset.group.rtcpPresenceRx.address = channel.address;
    asset.group.rtcpPresenceRx.port = channel.presencePort;
    return asset;
}

}  // namespace Discovery
