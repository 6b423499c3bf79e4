// Cistech gateway announcements as discovery reads them
// (Discovery::readCistechPacket): signature, channel fields, sender, id; and
// the asset of an accepted channel.
//
// Input: byte 0 chooses the sender record (DiscoverySenders.h), the rest is
// the datagram.
#include <string>

#include "DiscoverySenders.h"
#include "FuzzSupport.h"
#include "discovery/CistechAnnouncement.h"
#include "foundation/StringUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::vector<unsigned char> sender = fuzz::discoverySender(input.byte());
    const std::vector<std::uint8_t> datagram = input.rest();
    const auto channel = Discovery::readCistechPacket(datagram, sender, data);
    if (!channel) {
        return 0;
    }
    FUZZ_CHECK(datagram.size() > Discovery::kCistechChannelOffset, "the datagram holds channel text");
    FUZZ_CHECK(Utils::isValidUtf8(channel->name) && Utils::isValidUtf8(channel->address), "valid texts");
    // At most 63 bytes each, a replaced byte growing to 3.
    FUZZ_CHECK(channel->name.size() <= 3 * Discovery::kCistechMaxFieldLength &&
                   channel->address.size() <= 3 * Discovery::kCistechMaxFieldLength,
               "fields within their bound");
    FUZZ_CHECK(channel->port >= 0 && channel->port <= 65535, "port range");
    FUZZ_CHECK(channel->presencePort == 0 || channel->presencePort == channel->port + 1, "presence port");
    FUZZ_CHECK(channel->id.size() == 32 && channel->id.find_first_not_of("0123456789ABCDEF") == std::string::npos,
               "an upper-case MD5 id");
    FUZZ_CHECK(!channel->sender.empty(), "a sender");
    const ConfigurationObjects::TalkgroupAsset asset = Discovery::makeCistechAsset(*channel);
    FUZZ_CHECK(asset.group.id == channel->id && asset.id == channel->id, "keyed by the id");
    FUZZ_CHECK(asset.group.serialize(-1) != "{}", "the asset writes");
    return 0;
}
