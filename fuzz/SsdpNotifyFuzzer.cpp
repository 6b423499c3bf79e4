// SSDP NOTIFY datagrams as discovery reads them (Discovery::readSsdpNotify):
// the start, the header block, the Koravel headers, max-age and the check
// that LOCATION names the sender.
//
// Input: byte 0 chooses the sender record (DiscoverySenders.h), the rest is
// the datagram.
#include <string>

#include "DiscoverySenders.h"
#include "FuzzSupport.h"
#include "discovery/DatagramSender.h"
#include "discovery/SsdpNotify.h"
#include "foundation/StringUtils.h"
#include "foundation/Url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    fuzz::InputReader input(data, size);
    const std::vector<unsigned char> sender = fuzz::discoverySender(input.byte());
    const std::vector<std::uint8_t> datagram = input.rest();
    const auto notify = Discovery::readSsdpNotify(datagram, sender, data);
    if (!notify) {
        return 0;
    }
    const auto& service = notify->service;
    FUZZ_CHECK(!service.id.empty() && Utils::isValidUtf8(service.id), "a valid id");
    FUZZ_CHECK(!service.uri.empty() && Utils::isValidUtf8(service.uri), "a valid location");
    FUZZ_CHECK(service.configurationVersion >= 1, "a version above 0");
    FUZZ_CHECK(service.type == Discovery::kKoravelServiceType && service.name == Discovery::kSsdpServiceName,
               "a Koravel service");
    FUZZ_CHECK(notify->validitySecs >= 1, "a positive validity");
    FUZZ_CHECK(notify->validityMs >= 1000 && notify->validityMs <= Discovery::kMaxSsdpValidityMs, "validity range");
    FUZZ_CHECK(service.serialize(-1) != "{}", "the service writes");

    std::string scheme;
    std::string host;
    std::uint32_t port = 0;
    std::string path;
    Utils::parseUrl(service.uri, scheme, host, port, path);
    Discovery::DatagramSender from;
    FUZZ_CHECK(Discovery::readDatagramSender(sender, from) == Discovery::SenderRead::kRead, "a known sender");
    FUZZ_CHECK(Discovery::isSenderAddress(host, from), "the location is on the sender");
    return 0;
}
