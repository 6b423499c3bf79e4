// The RTP wire layer on the media path: writing and reading the talker header
// extension, and one outbound packet's life (allocate, build, release) from
// the engine's pools against the same work on malloc/free.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "group/PacketAllocator.h"
#include "group/RtpHeaderExtension.h"
#include "group/RtpLayout.h"
#include "group/RtpPacket.h"

namespace {

// A 60 ms G.711 payload, the default framing of a group.
const std::vector<std::uint8_t>& payload() {
    // G.711 takes one byte a sample at 8000 samples a second, so 60 ms is 480 bytes. Built on the
    // first call and only read afterwards, so the threads of the packet benchmarks can share it.
    static const std::vector<std::uint8_t> bytes(480, 0x5A);
    return bytes;
}

struct TalkerFields {
    std::uint8_t alias[Rtp::kAliasLength];
    std::uint8_t node[Rtp::kNodeIdLength];

    TalkerFields() {
        // Spaces go in first, then the 10 characters over them without a terminator, which leaves
        // the alias padded with spaces to its full length. kAliasLength must be at least 10.
        std::memset(alias, ' ', sizeof(alias));
        std::memcpy(alias, "Dispatch 7", 10);
        for (std::size_t i = 0; i < sizeof(node); ++i) {
            // Gives bytes that differ from one another: 0x00, 0x11, 0x22 and so on up to 0xFF at i
            // = 15.
            node[i] = static_cast<std::uint8_t>(i * 17);
        }
    }
};

void BM_WriteHeaderExtension(benchmark::State& state) {
    const auto xtnFlags = static_cast<std::uint8_t>(state.range(0));
    const TalkerFields fields;
    std::uint8_t out[Rtp::kHeaderExtensionBufferSize] = {};
    for (auto _ : state) {
        const std::size_t n =
            Rtp::writeHeaderExtension(Rtp::kFlagEmergency, 5, xtnFlags, out, fields.alias, fields.node, 7, 99);
        benchmark::DoNotOptimize(n);
        // Marks the buffer as used; without this the compiler could drop the writes to it.
        benchmark::DoNotOptimize(out);
    }
}
// Three cases: no flags, the alias alone, and the four lowest bits together.
BENCHMARK(BM_WriteHeaderExtension)->Arg(0)->Arg(Rtp::kXtnAlias)->Arg(0x0F);

void BM_ReadHeaderExtension(benchmark::State& state) {
    const auto xtnFlags = static_cast<std::uint8_t>(state.range(0));
    const TalkerFields fields;
    std::uint8_t ext[Rtp::kHeaderExtensionBufferSize] = {};
    const std::size_t length = Rtp::writeHeaderExtension(0, 5, xtnFlags, ext, fields.alias, fields.node, 7, 99);
    RtpPacket packet;
    // Lengths and payload go in first, then the header with the extension's bytes. Both calls must
    // be given the same extension length. This is done once, so the loop times reading only.
    packet.buildSkeleton(length, payload().data(), payload().size());
    packet.buildHeader(0, false, 1, 2, 3, ext, length, Rtp::kTalkerProfile);
    Rtp::ParsedHeaderExtension parsed;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Rtp::readHeaderExtension(packet.data(), packet.size(), parsed));
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ReadHeaderExtension)->Arg(0)->Arg(Rtp::kXtnAlias)->Arg(0x0F);

void BM_ParseRtpLayout(benchmark::State& state) {
    RtpPacket packet;
    std::uint8_t ext[Rtp::kHeaderExtensionBufferSize] = {};
    // Twenty zero bytes stand in for the extension, with no talker fields written. RTP counts an
    // extension in 32-bit words, so 20 bytes are 5 words.
    packet.buildSkeleton(20, payload().data(), payload().size());
    packet.buildHeader(0, false, 1, 2, 3, ext, 20, Rtp::kTalkerProfile);
    Rtp::RtpLayout layout;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Rtp::parseRtpLayout(packet.data(), packet.size(), layout));
        benchmark::DoNotOptimize(layout);
    }
}
BENCHMARK(BM_ParseRtpLayout);

// One outbound packet from the engine's pool: allocate, size, write the
// header with an alias extension, release.
void BM_PooledPacketBuild(benchmark::State& state) {
    // Each benchmark thread runs this function itself and so has its own allocator object,
    // extension and sequence number.
    PacketAllocator allocator;
    std::uint8_t ext[Rtp::kHeaderExtensionBufferSize] = {};
    const TalkerFields fields;
    // Written once outside the loop, so only building it into the packet is timed. The node is
    // null and the numbers zero, since the alias flag alone is set.
    const std::size_t extLength = Rtp::writeHeaderExtension(0, 5, Rtp::kXtnAlias, ext, fields.alias, nullptr, 0, 0);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        RtpPacket* packet = allocator.allocateRtp();
        packet->buildSkeleton(extLength, payload().data(), payload().size());
        // The timestamp moves on by one payload a packet: seq 3 gives 1440. When seq wraps from
        // 65535 to 0 the timestamp starts again at 0 too.
        packet->buildHeader(0, false, 0x1234, seq, seq * 480u, ext, extLength, Rtp::kTalkerProfile);
        ++seq;
        benchmark::DoNotOptimize(packet->data());
        packet->release();
    }
}
// Runs with 1, 2 and 4 threads, to show what contention adds.
BENCHMARK(BM_PooledPacketBuild)->ThreadRange(1, 4);

// The same packet object made and deleted each time: what the pool saves.
void BM_UnpooledPacketBuild(benchmark::State& state) {
    std::uint8_t ext[Rtp::kHeaderExtensionBufferSize] = {};
    const TalkerFields fields;
    const std::size_t extLength = Rtp::writeHeaderExtension(0, 5, Rtp::kXtnAlias, ext, fields.alias, nullptr, 0, 0);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        auto* packet = new RtpPacket;
        packet->buildSkeleton(extLength, payload().data(), payload().size());
        packet->buildHeader(0, false, 0x1234, seq, seq * 480u, ext, extLength, Rtp::kTalkerProfile);
        ++seq;
        benchmark::DoNotOptimize(packet->data());
        // There is no delete here: release() is what ends the object, so the packet must not be
        // touched after it.
        packet->release();
    }
}
BENCHMARK(BM_UnpooledPacketBuild)->ThreadRange(1, 4);

// The same packet in a malloc'ed buffer written by hand.
void BM_MallocPacketBuild(benchmark::State& state) {
    std::uint8_t ext[Rtp::kHeaderExtensionBufferSize] = {};
    const TalkerFields fields;
    const std::size_t extLength = Rtp::writeHeaderExtension(0, 5, Rtp::kXtnAlias, ext, fields.alias, nullptr, 0, 0);
    const std::size_t header = RtpPacket::headerLength(extLength);
    std::uint16_t seq = 0;
    for (auto _ : state) {
        auto* bytes = static_cast<std::uint8_t*>(std::malloc(header + payload().size()));
        // Only the header needs clearing, as the payload is copied over the rest. Bytes not set
        // below stay zero, among them byte 1 and the upper half of the SSRC.
        std::memset(bytes, 0, header);
        // RTP version 2 in the top two bits (0x80) plus the extension bit (0x10).
        bytes[0] = 0x90;
        // Fields are big-endian: seq 0x0102 is stored as 0x01, 0x02.
        bytes[2] = static_cast<std::uint8_t>(seq >> 8);
        bytes[3] = static_cast<std::uint8_t>(seq);
        const std::uint32_t ts = seq * 480u;
        bytes[4] = static_cast<std::uint8_t>(ts >> 24);
        bytes[5] = static_cast<std::uint8_t>(ts >> 16);
        bytes[6] = static_cast<std::uint8_t>(ts >> 8);
        bytes[7] = static_cast<std::uint8_t>(ts);
        // The low half of the SSRC in bytes 8 to 11, the 0x1234 that the other two forms pass to
        // buildHeader.
        bytes[10] = 0x12;
        bytes[11] = 0x34;
        bytes[12] = 0x07;
        bytes[13] = 0x78;
        // The length counts words after the 12-byte fixed header and the extension's own 4 bytes:
        // a 36-byte header gives (36 - 16) / 4 = 5. Only the low byte is written, which is enough
        // up to 255 words.
        bytes[15] = static_cast<std::uint8_t>((header - 16) / 4);
        std::memcpy(bytes + 16, ext, extLength);
        std::memcpy(bytes + header, payload().data(), payload().size());
        ++seq;
        // Lets the pointer escape; otherwise the compiler may remove the malloc and free along
        // with the writes between them.
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
    }
}
BENCHMARK(BM_MallocPacketBuild)->ThreadRange(1, 4);

}  // namespace

BENCHMARK_MAIN();
