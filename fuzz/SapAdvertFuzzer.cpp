// SAP/SDP adverts as discovery receives them (Discovery::readSapAdvert:
// header, payload type, lines, group tokens, digest), and a round trip of
// every accepted advert through the writer (buildSapAdverts), which must
// read back to the same node and groups.
//
// Input: the datagram. The shared text is the built-in one, which the
// committed seeds (written by tests/discovery/sap_peer.py) use.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "discovery/SapAdvert.h"
#include "foundation/StringUtils.h"

namespace {

bool sameGroup(const ConfigurationObjects::OndrixDiscoveredGroup& a,
               const ConfigurationObjects::OndrixDiscoveredGroup& b) {
    return a.id == b.id && a.type == b.type && a.rx.address == b.rx.address && a.rx.port == b.rx.port &&
           a.tx.address == b.tx.address && a.tx.port == b.tx.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    const std::string shared = Discovery::kBuiltInSapSharedText;
    const Discovery::SapReading reading = Discovery::readSapAdvert(data, size, shared);
    if (reading.result != Discovery::SapReading::kAccepted) {
        FUZZ_CHECK(reading.groups.empty(), "a dropped advert yields no group");
        FUZZ_CHECK(reading.result == Discovery::SapReading::kNoNode || std::strlen(reading.refusal) > 0,
                   "a refusal has its reason");
        return 0;
    }
    FUZZ_CHECK(size > Discovery::kSapTextOffset, "an accepted advert has text");
    FUZZ_CHECK(!reading.node.empty() && Utils::isValidUtf8(reading.node), "the node is well-formed text");
    std::vector<std::string> lines;
    bool cut = false;
    for (const auto& group : reading.groups) {
        FUZZ_CHECK(!group.id.empty() && Utils::isValidUtf8(group.id), "a group id is well-formed text");
        FUZZ_CHECK(group.id.find_first_of(" \r\n") == std::string::npos, "a group id is one token");
        FUZZ_CHECK(group.rx.port >= 0 && group.rx.port <= 65535 && group.tx.port >= 0 && group.tx.port <= 65535,
                   "ports are ports");
        FUZZ_CHECK(!group.tx.address.empty() || group.tx.address == group.rx.address, "an empty TX is RX");
        FUZZ_CHECK(Utils::isValidUtf8(group.rx.address) && Utils::isValidUtf8(group.tx.address),
                   "addresses are well-formed text");
        lines.push_back(Discovery::formatSapGroupLine(
            {group.id, group.type, group.rx.address, group.rx.port, group.tx.address, group.tx.port}));
        cut = cut || lines.back().size() == Discovery::kSapMaxGroupLineChars;
    }
    if (lines.empty() || cut) {
        return 0;
    }
    // What we write of it reads back the same.
    const auto datagrams = Discovery::buildSapAdverts(lines, reading.node, reading.tool, shared, "224.2.127.254");
    std::size_t next = 0;
    for (const auto& datagram : datagrams) {
        FUZZ_CHECK(datagram.digested, "the writer digests");
        const Discovery::SapReading back =
            Discovery::readSapAdvert(datagram.bytes.data(), datagram.bytes.size(), shared);
        FUZZ_CHECK(back.result == Discovery::SapReading::kAccepted, "a written advert is accepted");
        FUZZ_CHECK(back.node == reading.node, "the node reads back");
        for (const auto& group : back.groups) {
            FUZZ_CHECK(next < reading.groups.size() && sameGroup(group, reading.groups[next]), "groups read back");
            ++next;
        }
    }
    FUZZ_CHECK(next == reading.groups.size(), "every group is written once");
    return 0;
}
