// A received RTCP compound packet, walked for the talker name (CNAME).
//
// Input: the packet's bytes.
#include "FuzzSupport.h"
#include "group/RtcpCompound.h"
#include "group/WireBytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    Rtp::RtcpSourceName name;
    if (!Rtp::readRtcpSourceName(data, size, name)) {
        FUZZ_CHECK(!name.found && name.cname == nullptr, "a refused packet names no one");
        return 0;
    }
    if (!name.found) {
        FUZZ_CHECK(name.cname == nullptr && name.cnameLength == 0, "no name without a CNAME");
        return 0;
    }
    FUZZ_CHECK(name.cname != nullptr && name.cname >= data + 10, "the CNAME follows a part header and SSRC");
    FUZZ_CHECK(name.cnameLength <= 255, "an item length is one byte");
    FUZZ_CHECK(name.cnameLength <= static_cast<std::size_t>(data + size - name.cname), "the CNAME lies inside");
    // The name's item header and the SSRC lie right before it.
    FUZZ_CHECK(name.cname[-2] == Rtp::kSdesCname && name.cname[-1] == name.cnameLength, "item header before it");
    FUZZ_CHECK(Wire::loadBe32(name.cname - 6) == name.ssrc, "SSRC before the item");
    return 0;
}
