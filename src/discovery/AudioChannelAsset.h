// The asset of an audio channel that a gateway or radio offers: a group at
// its defaults made an audio group, keyed (id and node id) by the channel's
// id. Shared by the readers whose devices describe plain multicast channels.
#pragma once

#include <cstdint>
#include <string>

#include "config/TalkgroupAsset.h"

namespace Discovery {

struct AudioChannelEndpoints {
    std::string rxAddress;
    std::int32_t rxPort = 0;
    std::string txAddress;
    std::int32_t txPort = 0;
};

ConfigurationObjects::TalkgroupAsset makeAudioChannelAsset(const std::string& id, const std::string& name,
                                                           const char* source, const AudioChannelEndpoints& endpoints,
                                                           ConfigurationObjects::CodecType encoder,
                                                           std::int32_t framingMs);

}  // namespace Discovery
