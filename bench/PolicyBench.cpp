// The engine policy through the record layer against the bare JSON library on
// the same text. The road a host's policy takes (read, write compact) should
// cost at most twice a raw parse and dump.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "config/EnginePolicy.h"

namespace {

// Every section populated, lists included.
const std::string& policyText() {
    // A raw literal leaves the JSON's quotes unescaped and keeps ${HOME} and ${node_id} as plain
    // characters. It ends at the first closing parenthesis directly followed by a double quote, so
    // a value that ends in a parenthesis would cut the text short and break the build; add a
    // delimiter to the literal before using such a value. The static is built on the first call
    // and lives until exit, so the returned reference stays valid for every benchmark.
    static const std::string text = R"({
  "dataDirectory": "${HOME}/.local/share/ondrix/${node_id}",
  "security": {"certificate": {"certificate": "@certstore://engine", "key": "@certstore://engine"},
               "caCertificates": ["@certstore://rtsCA", "@certstore://rtsCA2"], "useOsTrustStore": false},
  "networking": {"defaultNic": "eth0", "multicastRejoinSecs": 12, "veskapointRtTestIntervalMs": 30000,
    "logRtpJitterBufferStats": true, "preventMulticastFailover": true, "requireMulticast": false,
    "vpUdpStreaming": {"enabled": true, "port": 7443, "keepaliveIntervalSecs": 20, "priority": 1, "ttl": 32},
    "rtpProfile": {"mode": 1, "jitterMaxMs": 8000, "jitterMinMs": 40, "jitterMaxFactor": 6, "jitterTrimPercentage": 15,
      "jitterUnderrunReductionThresholdMs": 2000, "jitterUnderrunReductionAger": 50, "latePacketSequenceRange": 7,
      "latePacketTimestampRangeMs": 1500, "inboundProcessorInactivityMs": 750, "jitterForceTrimAtMs": 600,
      "rtcpPresenceTimeoutMs": 30000, "jitterMaxExceededClipPerc": 20, "jitterMaxExceededClipHangMs": 1000,
      "zombieLifetimeMs": 10000, "jitterMaxTrimMs": 200, "signalledInboundProcessorInactivityMs": 2500},
    "addressResolutionPolicy": 46},
  "audio": {"enabled": true, "hardwareEnabled": false, "internalRate": 48000, "internalChannels": 1, "muteTxOnTx": true,
    "aec": {"enabled": true, "mode": 2, "speakerTailMs": 120, "cng": false}, "vad": {"enabled": true, "mode": 3},
    "android": {"api": 1, "sharingMode": 1, "performanceMode": 10, "usage": 1, "contentType": 2, "inputPreset": 6,
                "sessionId": 42, "engineMode": 1},
    "inputAgc": {"enabled": true, "minLevel": 10, "maxLevel": 200, "compressionGainDb": 20, "enableLimiter": true,
                 "targetLevelDb": 6},
    "outputAgc": {"enabled": true, "minLevel": 5, "maxLevel": 250, "compressionGainDb": 9, "enableLimiter": true,
                  "targetLevelDb": 9},
    "denoiseInput": true, "denoiseOutput": true,
    "denoiser": {"mix": 0.75, "model": "/opt/models/rnnoise.bin", "vadGate": 0.5},
    "saveInputPcm": true, "saveOutputPcm": true,
    "registry": {"inputs": [{"hardwareId": "hw:1,0", "isDefault": true, "name": "USB Mic", "manufacturer": "Acme",
                             "model": "M1", "serialNumber": "S1", "type": "usb", "extra": "x"}],
                 "outputs": [{"hardwareId": "hw:0,0", "isDefault": false, "name": "Speaker", "manufacturer": "Acme",
                              "model": "S2", "serialNumber": "S2", "type": "usb", "extra": ""}]}},
  "discovery": {
    "koravel": {"enabled": true, "interfaceName": "eth0",
                "security": {"certificate": "@file:///etc/ondrix/k.pem", "key": "@file:///etc/ondrix/k.key"},
                "tls": {"verifyPeers": false, "allowSelfSignedCertificates": true, "caCertificates": ["@certstore://ca"],
                        "subjectRestrictions": {"type": 1, "elementsType": 2, "elements": ["CN=a"]},
                        "issuerRestrictions": {"type": 3, "elementsType": 1, "elements": []},
                        "crlSerials": ["01:02"], "useOsTrustStore": false}},
    "ssdp": {"enabled": true, "interfaceName": "eth0", "address": {"address": "239.255.255.250", "port": 1901},
             "searchTerms": ["urn:veskalab:service:koravel:1"], "ageTimeoutMs": 60000,
             "advertising": {"enabled": true, "intervalMs": 15000, "alwaysAdvertise": true}},
    "sap": {"enabled": true, "interfaceName": "eth1", "address": {"address": "224.2.127.250", "port": 9876},
            "ageTimeoutMs": 45000, "advertising": {"enabled": true, "intervalMs": 25000, "alwaysAdvertise": true}},
    "cistech": {"enabled": true, "interfaceName": "eth2", "address": {"address": "10.0.0.5", "port": 5000},
                "ageTimeoutMs": 90000},
    "trellisware": {"enabled": true, "security": {"certificate": "@certstore://tw", "key": "@certstore://tw"}}},
  "logging": {"maxLevel": 3, "enableSyslog": true},
  "internals": {"watchdog": {"enabled": false, "intervalMs": 4000, "hangDetectionMs": 1500, "abortOnHang": false,
                             "slowExecutionThresholdMs": 50},
    "housekeeperIntervalMs": 500, "logTaskQueueStatsIntervalMs": 60000, "maxTxSecs": 120, "maxRxSecs": 7,
    "enableLazySpeakerClosure": true, "vpClusterStrategy": 1, "vpClusterRolloverSecs": 15,
    "rtpExpirationCheckIntervalMs": 200, "vpConnectionTimeoutSecs": 5, "vpTransactionTimeoutMs": 10000,
    "stickyTidHangSecs": 11, "uriStreamingIntervalMs": 40, "delayedMicrophoneClosureSecs": 30,
    "tuning": {"maxPooledRtpMb": 8, "maxPooledRtpObjects": 4096, "maxActiveRtpObjects": 16384, "maxPooledBlobMb": 4,
               "maxPooledBlobObjects": 512, "maxActiveBlobObjects": 2048, "maxPooledBufferMb": 16,
               "maxPooledBufferObjects": 1024, "maxActiveBufferObjects": 8192, "maxActiveRtpProcessors": 64},
    "apiCallPacing": {"topology": {"intervalMs": 250, "maxQueueDepth": 64},
                      "transmission": {"intervalMs": 10, "maxQueueDepth": 32},
                      "configuration": {"intervalMs": 5, "maxQueueDepth": 128}}},
  "timelines": {"enabled": false, "storageRoot": "/var/lib/ondrix/timelines", "maxStorageMb": 2048, "maxMemMb": 256,
    "maxAudioEventMemMb": 16, "maxDiskMb": 4096, "maxEventAgeSecs": 86400, "maxEvents": 500,
    "groomingIntervalSecs": 600, "autosaveIntervalSecs": 10,
    "security": {"certificate": "@certstore://signer", "key": "@certstore://signer"},
    "disableSigningAndVerification": true, "ephemeral": true},
  "database": {"type": 2, "fixedFileName": "engine.sqlite", "forceMaintenance": true, "reclaimSpace": true},
  "namedAudioDevices": {
    "inputs": [{"name": "Radio In", "manufacturer": "Acme", "model": "R", "id": "radio-in", "serialNumber": "1",
                "type": "radio", "extra": "e", "isDefault": true}],
    "outputs": [{"name": "Radio Out", "manufacturer": "Acme", "model": "R", "id": "radio-out", "serialNumber": "2",
                 "type": "radio", "extra": "", "isDefault": false}]},
  "externalCodecs": [{"name": "codec2", "file": "/opt/ondrix/libcodec2.so",
                      "configuration": {"mode": 3200, "flags": [1, 2]}}],
  "rtpMap": [{"name": "ctOpus8000", "ondrixType": 21, "rtpPayloadType": 118},
             {"name": "ctPcm", "ondrixType": 5, "rtpPayloadType": 99},
             {"name": "ctG711ulaw", "ondrixType": 1, "rtpPayloadType": 0}],
  "statusReport": {"fileName": "/tmp/ondrix-status.json", "intervalSecs": 30, "enabled": true,
                   "includeMemoryDetail": true, "includeTaskQueueDetail": true, "runCmd": "logger -f ${fn}"}
})";
    return text;
}

// The C interface's part of the road: read the host's text, write it compact.
void BM_PolicyReadWrite(benchmark::State& state) {
    // Fetched before the loop so that building the string, on the first call, is not timed.
    const std::string& text = policyText();
    for (auto _ : state) {
        // A fresh policy per iteration means each read starts from a newly constructed object,
        // with nothing left over from the last one. Its construction and destruction are timed
        // too, as those of the json value are in BM_RawParseDump.
        ConfigurationObjects::EnginePolicy policy;
        policy.deserialize(text.c_str());
        // DoNotOptimize gives the written text a use, so the compiler cannot drop work whose
        // result nobody reads.
        benchmark::DoNotOptimize(policy.serialize(-1));
    }
}
BENCHMARK(BM_PolicyReadWrite);

// The yardstick for BM_PolicyReadWrite. Nothing in the program compares the two, so the limit of
// twice is judged from the printed times: if this one took 40 microseconds, the policy's road
// could take up to 80.
void BM_RawParseDump(benchmark::State& state) {
    const std::string& text = policyText();
    for (auto _ : state) {
        // parse throws on malformed JSON and nothing here catches it, so a slip while editing
        // policyText ends the program instead of yielding a time.
        const nlohmann::json value = nlohmann::json::parse(text);
        // dump() without an argument uses an indent of -1, which writes everything on one line.
        // Keep it in step with serialize(-1) in BM_PolicyReadWrite: indented output on one side
        // only would add whitespace to write and skew the ratio.
        benchmark::DoNotOptimize(value.dump());
    }
}
BENCHMARK(BM_RawParseDump);

// The reading half of BM_PolicyReadWrite, to set against BM_RawParse. This pair and the writing
// pair show which half is behind a poor overall ratio: reading at 60 against 20 and writing at 15
// against 15 make 75 against 35, more than twice, and all of the excess comes from reading.
void BM_PolicyRead(benchmark::State& state) {
    const std::string& text = policyText();
    for (auto _ : state) {
        ConfigurationObjects::EnginePolicy policy;
        benchmark::DoNotOptimize(policy.deserialize(text.c_str()));
    }
}
BENCHMARK(BM_PolicyRead);

void BM_RawParse(benchmark::State& state) {
    const std::string& text = policyText();
    for (auto _ : state) {
        // Keep the = form. With braces, nlohmann's initializer-list constructor can wrap the
        // parsed value in a one-element array on some compilers, and size() below would then be 1.
        const nlohmann::json value = nlohmann::json::parse(text);
        // size() counts the top-level members only, 13 for this text, so it costs next to nothing
        // beside the parse and just gives the value a use.
        benchmark::DoNotOptimize(value.size());
    }
}
BENCHMARK(BM_RawParse);

void BM_PolicyWrite(benchmark::State& state) {
    ConfigurationObjects::EnginePolicy policy;
    // Read once ahead of the loop, so that only serialize is timed. The iterations do equal work
    // as long as serialize leaves the policy as it was.
    policy.deserialize(policyText().c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(policy.serialize(-1));
    }
}
BENCHMARK(BM_PolicyWrite);

void BM_RawDump(benchmark::State& state) {
    // Parsed outside the loop, so a pass times only building the output string and freeing it.
    // nlohmann's default object type keeps its keys sorted, so members come out in another order
    // than in policyText.
    const nlohmann::json value = nlohmann::json::parse(policyText());
    for (auto _ : state) {
        benchmark::DoNotOptimize(value.dump());
    }
}
BENCHMARK(BM_RawDump);

}  // namespace

// Runs the benchmarks in the order they were registered, which puts each policy benchmark right
// before its raw counterpart in the report. To run the reading pair alone, pass
// --benchmark_filter='BM_(PolicyRead|RawParse)$'; the $ keeps out the combined benchmarks, whose
// names begin the same way.
BENCHMARK_MAIN();
