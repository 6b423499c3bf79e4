// The discovery readers' cost per received datagram (no logger published, as
// with debug lines off).
//
//   BM_SsdpNotify             one Koravel NOTIFY (the headers a device sends,
//                             about 300 bytes) read into its service
//   BM_SsdpNotifyOtherDevice  a NOTIFY of some other SSDP device (no Koravel
//                             headers): the common case on port 1900
//   BM_CistechPacket          one Cistech announcement read into its channel
//                             and id (every announcement)
//   BM_CistechAsset           the asset of a channel (first announcement only)
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "discovery/CistechAnnouncement.h"
#include "discovery/SsdpNotify.h"
#include "platform/Sockets.h"

namespace {

// Measures how long the discovery readers take on one datagram. Small builders prepare fixed
// announcements and a sender address before the loops, so the timed part holds only the reader or
// the asset maker. Where a datagram is meant to be accepted, the reader's result is checked and a
// refusal ends the run with an error, so that a quick rejection is not reported as a reading time.
std::vector<unsigned char> senderRecord() {
    unsigned char bytes[4] = {};
    platform::parseNumericAddress(platform::kFamilyIpv4, "10.0.0.7", bytes);
    sockaddr_storage address{};
    platform::makeAddress(platform::kFamilyIpv4, bytes, 1900, address);
    // The sender is passed on as the raw bytes of the whole sockaddr_storage. The structure was
    // zeroed first, so the bytes after the IPv4 part are defined.
    const auto* raw = reinterpret_cast<const unsigned char*>(&address);
    return {raw, raw + sizeof(address)};
}

// Copies the characters without a terminating zero, as a datagram would arrive.
std::vector<unsigned char> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// The empty line at the end closes the header block, as in HTTP. The identifier header repeats the
// uuid of the USN line.
const std::string kKoravelNotify =
    "NOTIFY * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "CACHE-CONTROL: max-age=1800\r\n"
    "LOCATION: https://10.0.0.7:8443/koravel/v1/talkgroups\r\n"
    "NT: urn:koravel-com:device:core:1\r\n"
    "NTS: ssdp:alive\r\n"
    "SERVER: Linux/5.10 UPnP/1.1 KoravelCore/4.2\r\n"
    "USN: uuid:2f9c1c40-8d8e-4c1e-9a43-7d35c1f0a001::urn:koravel-com:device:core:1\r\n"
    "X-KORAVEL-ID: 2f9c1c40-8d8e-4c1e-9a43-7d35c1f0a001\r\n"
    "X-KORAVEL-CV: 17\r\n"
    "\r\n";

// Well formed, but with only the standard headers, so none of the device's own X- headers can be
// found.
const std::string kOtherNotify =
    "NOTIFY * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "CACHE-CONTROL: max-age=1800\r\n"
    "LOCATION: http://10.0.0.9:49152/description.xml\r\n"
    "NT: upnp:rootdevice\r\n"
    "NTS: ssdp:alive\r\n"
    "SERVER: Linux/5.10 UPnP/1.0 MediaServer/1.0\r\n"
    "USN: uuid:0c7a3b2e-1111-2222-3333-444455556666::upnp:rootdevice\r\n"
    "\r\n";

std::vector<unsigned char> cistechAnnouncement() {
    // Zeros fill the datagram up to the channel offset, so the text appended below starts exactly
    // there.
    std::vector<unsigned char> datagram(Discovery::kCistechChannelOffset, 0);
    // Each label after gv1 is preceded by its length, as in DNS names: 5 for _roip, 4 for _tcp, 5
    // for local.
    const char signature[] = "gv1\x05_roip\x04_tcp\x05local";
    // 3 + 6 + 5 + 6 = 20 bytes, leaving out the terminating zero. They fill positions 13 to 32, so
    // the channel offset must be at least 33.
    std::copy(signature, signature + 20, datagram.begin() + 13);
    const std::string text = "Operations North-239.192.10.21-21000\"";
    datagram.insert(datagram.end(), text.begin(), text.end());
    return datagram;
}

void BM_SsdpNotify(benchmark::State& state) {
    const std::vector<unsigned char> datagram = bytesOf(kKoravelNotify);
    const std::vector<unsigned char> sender = senderRecord();
    for (auto _ : state) {
        auto notify = Discovery::readSsdpNotify(datagram, sender, nullptr);
        if (!notify) {
            state.SkipWithError("refused");
            break;
        }
        benchmark::DoNotOptimize(notify);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_SsdpNotify);

// The result is not checked, unlike in BM_SsdpNotify: turning the datagram down is an acceptable
// outcome, and the time to decide is what counts.
void BM_SsdpNotifyOtherDevice(benchmark::State& state) {
    const std::vector<unsigned char> datagram = bytesOf(kOtherNotify);
    const std::vector<unsigned char> sender = senderRecord();
    for (auto _ : state) {
        auto notify = Discovery::readSsdpNotify(datagram, sender, nullptr);
        benchmark::DoNotOptimize(notify);
    }
}
BENCHMARK(BM_SsdpNotifyOtherDevice);

void BM_CistechPacket(benchmark::State& state) {
    const std::vector<unsigned char> datagram = cistechAnnouncement();
    const std::vector<unsigned char> sender = senderRecord();
    for (auto _ : state) {
        // Reads the same datagram each time, so later iterations repeat the work of the first.
        auto channel = Discovery::readCistechPacket(datagram, sender, nullptr);
        if (!channel) {
            state.SkipWithError("refused");
            break;
        }
        benchmark::DoNotOptimize(channel);
    }
}
BENCHMARK(BM_CistechPacket);

void BM_CistechAsset(benchmark::State& state) {
    // Read once before timing. The loop dereferences the result, so cistechAnnouncement() must
    // stay a datagram the reader accepts, which BM_CistechPacket checks.
    const auto channel = Discovery::readCistechPacket(cistechAnnouncement(), senderRecord(), nullptr);
    for (auto _ : state) {
        auto asset = Discovery::makeCistechAsset(*channel);
        benchmark::DoNotOptimize(asset);
    }
}
BENCHMARK(BM_CistechAsset);

}  // namespace

BENCHMARK_MAIN();
