#include "relay/RelayLinkFactory.h"

#include "group/IRelayLink.h"

// Placeholder until the link lands: no link can be made.
std::unique_ptr<IRelayLink> createRelayLink(const RelayLinkContext&) {
    return nullptr;
}
