/*
 * Builds the asset for one audio channel by filling in a default group; what the parameters do not
 * cover keeps its default.
 */
#include "discovery/AudioChannelAsset.h"

namespace Discovery {

ConfigurationObjects::TalkgroupAsset makeAudioChannelAsset(const std::string& id, const std::string& name,
                                                           const char* source, const AudioChannelEndpoints& endpoints,
                                                           ConfigurationObjects::CodecType encoder,
                                                           std::int32_t framingMs) {
    ConfigurationObjects::TalkgroupAsset asset;
    // A reference into `asset`, so what is written through `group` is returned with it. The same
    // id serves as the asset's id and the group's.
    ConfigurationObjects::Group& group = asset.group;
    asset.id = id;
    group.type = ConfigurationObjects::gtAudio;
    group.id = id;
    group.name = name;
    group.source = source;
    group.rx.address = endpoints.rxAddress;
    group.rx.port = endpoints.rxPort;
    group.tx.address = endpoints.txAddress;
    group.tx.port = endpoints.txPort;
    group.txAudio.encoder = encoder;
    group.txAudio.framingMs = framingMs;
    return asset;
}

}  // namespace Discovery
