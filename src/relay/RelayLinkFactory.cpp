/*
 * Builds a Leaf from the context and returns it as an IRelayLink. Limits, policies and the network
 * source are set before the caller gets the link.
 */
#include "relay/RelayLinkFactory.h"

#include "relay/Leaf.h"

std::unique_ptr<IRelayLink> createRelayLink(const RelayLinkContext& context) {
    auto leaf = std::make_unique<Leaf>(context.sink, context.sinkContext, context.deviceId, context.nodeId);
    leaf->setIpResolutionPolicy(context.ipResolutionPolicy);
    leaf->setPoolLimits(context.maxPooledBufferObjects, context.maxActiveBufferObjects);
    leaf->setUdpStreamingPolicy(context.udpStreaming);
    leaf->setNetworkOnlineSource(context.networkOnline);
    leaf->setFipsMode(context.fipsMode);
    return leaf;
}
