// The group definition on its main roads, and the RTP header a group writes
// for every received packet of a payload type the host handles.
//
// Group: the documenting sample (every key, both relay-server keys and the
// RTP profile) read from text, written back, and both, beside a bare parse
// and dump of the same text. The record layer should cost at most twice the
// bare JSON library.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "config/Group.h"
#include "config/TransmissionRecords.h"

namespace {

using ConfigurationObjects::Group;
using ConfigurationObjects::RtpHeader;

const std::string& sampleText() {
    static const std::string text = [] {
        Group group;
        group.initForDocumenting();
        return group.serialize(-1);
    }();
    return text;
}

void BM_GroupRead(benchmark::State& state) {
    const std::string& text = sampleText();
    Group group;
    for (auto _ : state) {
        benchmark::DoNotOptimize(group.deserialize(text.c_str()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GroupRead);

void BM_GroupWrite(benchmark::State& state) {
    Group group;
    group.initForDocumenting();
    for (auto _ : state) {
        const std::string text = group.serialize(-1);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleText().size()));
}
BENCHMARK(BM_GroupWrite);

// Discovery's road and the engine's reconfiguration check: text in, text out.
void BM_GroupReadWrite(benchmark::State& state) {
    const std::string& text = sampleText();
    for (auto _ : state) {
        Group group;
        group.deserialize(text.c_str());
        const std::string written = group.serialize(-1);
        benchmark::DoNotOptimize(written.data());
    }
}
BENCHMARK(BM_GroupReadWrite);

void BM_GroupRawParseDump(benchmark::State& state) {
    const std::string& text = sampleText();
    for (auto _ : state) {
        const nlohmann::json value = nlohmann::json::parse(text);
        const std::string written = value.dump();
        benchmark::DoNotOptimize(written.data());
    }
}
BENCHMARK(BM_GroupRawParseDump);

// One received packet: the header filled from the packet, written compact.
void BM_RtpHeaderWrite(benchmark::State& state) {
    RtpHeader header;
    header.pt = 96;
    header.ssrc = 0x1234abcd;
    std::uint32_t packet = 0;
    for (auto _ : state) {
        header.seq = static_cast<std::uint16_t>(packet);
        header.ts = packet * 160u;
        header.marker = (packet & 63u) == 0;
        const std::string text = header.serialize(-1);
        benchmark::DoNotOptimize(text.data());
        ++packet;
    }
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RtpHeaderWrite);

}  // namespace

BENCHMARK_MAIN();
