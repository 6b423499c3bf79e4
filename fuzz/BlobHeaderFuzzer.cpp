// A presence datagram's blob header.
//
// Input: the datagram's bytes.
#include <cstring>

#include "FuzzSupport.h"
#include "group/RtpHeaderExtension.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setUp();
    Rtp::ParsedBlobExtension parsed;
    const bool valid = Rtp::readBlobHeader(data, size, parsed);
    FUZZ_CHECK(parsed.valid == valid, "valid flag matches the result");
    FUZZ_CHECK(valid == (size >= Rtp::kBlobHeaderLength && data[0] == Rtp::kBlobHeaderVersion),
               "accepted exactly when 35 bytes of version 1 are there");
    if (!valid) {
        return 0;
    }
    // The writer gives the same bytes back, with the reserved byte zero.
    std::uint8_t written[Rtp::kBlobHeaderLength];
    FUZZ_CHECK(Rtp::writeBlobHeader(parsed.payloadType, parsed.sourceNodeId, parsed.targetNodeId, written) ==
                   Rtp::kBlobHeaderLength,
               "header length");
    FUZZ_CHECK(written[1] == 0, "reserved byte written as zero");
    written[1] = parsed.reserved;
    FUZZ_CHECK(std::memcmp(written, data, Rtp::kBlobHeaderLength) == 0, "header round trips");
    return 0;
}
