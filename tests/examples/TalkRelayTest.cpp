// Two talk-host processes meet through the python3 test relay
// (tests/relay/test_relay.py) in relay mode and its strict mode, which sends
// only what docs/relay-protocol.md names and checks what the links send. The
// talker sends a 1 kHz tone made by sox, the listener records what it hears,
// and sox finds the tone's frequency and level in the recording. Once with
// the media on the relay's TLS streams, once on WebSocket streams, once by
// UDP beside TLS streams (the relay offers its shared-key UDP path). The
// group key seals the media end to end: what the relay forwarded opens with
// that key, and only with it, to RTP. Then the same over QUIC, through
// quic_peer (tests/net) in its bridge mode, which checks the link's frames
// against the document in the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "examples/TalkDemoOutput.h"
#include "support/PeerProcess.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"
#include "support/TestPaths.h"
#include "support/TestRelay.h"

namespace {

using talkdemotest::statsOf;

using nlohmann::json;
using testsupport::shellQuote;
using testsupport::TestRelay;

constexpr const char* kGroupKey = "00112233445566778899aabbccddeeff";
constexpr double kToneHz = 1000;

// sox's level (RMS, full scale 1) and rough frequency of two seconds of the
// first channel of `path`, from 0.3 s after its leading silence. Silences
// within are left out: a listener starved of the processor on a loaded
// machine plays a gap, which would lower the level without any fault in
// what it heard.
json toneFacts(const std::string& path) {
    const testsupport::ShellResult result = testsupport::runShell(
        "sox " + shellQuote(path) + " -n remix 1 silence 1 0.02 2% -1 0.02 2% trim 0.3 2 stat 2>&1");
    json facts = json::object();
    double value = 0;
    for (const auto& [key, label] : {std::pair<const char*, const char*>{"rms", "RMS     amplitude:"},
                                     {"hz", "Rough   frequency:"}, {"seconds", "Length (seconds):"}}) {
        const std::size_t at = result.output.find(label);
        if (at != std::string::npos && std::sscanf(result.output.c_str() + at + std::strlen(label), "%lf", &value) == 1) {
            facts[key] = value;
        }
    }
    EXPECT_EQ(facts.size(), 3u) << result.output;
    return facts;
}

// What the relay forwarded (op 9 by TLS and media datagrams, as its log has
// them), opened with the group key by skus_peer.py's cipher code: how many
// frames, how many opened to RTP version 2, and how many carry their clear
// RTP payload in the sealed bytes.
json sealedFacts(const std::string& relayLog) {
    const std::string script =
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[2])\n"
        "from skus_peer import Sealer\n"
        "group = Sealer(1, sys.argv[3], 0, b'')\n"
        "frames = rtp = clear = 0\n"
        "for line in open(sys.argv[1]):\n"
        "    r = json.loads(line)\n"
        "    if r['event'] == 'frame' and r['dir'] == 'in' and r['header']['op'] == 9:\n"
        "        sealed = bytes.fromhex(r['hex'])[12:]\n"
        "    elif r['event'] == 'udp' and r['dir'] == 'in' and r['op'] == 0:\n"
        "        sealed = bytes.fromhex(r['frame'])[12:]\n"
        "    else:\n"
        "        continue\n"
        "    frames += 1\n"
        "    try:\n"
        "        packet = group.open(sealed)\n"
        "    except Exception:\n"
        "        continue\n"
        "    rtp += len(packet) > 12 and packet[0] >> 6 == 2\n"
        "    clear += packet[12:] in sealed\n"
        "print(json.dumps({'frames': frames, 'rtp': rtp, 'clear': clear}))\n";
    const testsupport::ShellResult result =
        testsupport::runShell("/usr/bin/python3 -c " + shellQuote(script) + " " + shellQuote(relayLog) + " " +
                              shellQuote(testpaths::kRelayTestDir) + " " + kGroupKey + " 2>&1");
    const json facts = json::parse(result.output, nullptr, false);
    EXPECT_TRUE(facts.is_object()) << result.output;
    return facts.is_object() ? facts : json::object();
}

// A 1 kHz tone (stereo, 16 kHz) of `seconds` for the talker, in `folder`.
std::string makeTone(const testsupport::ScopedTempDir& folder, int seconds = 3) {
    const std::string tone = folder.file("tone.wav");
    EXPECT_EQ(testsupport::runShell("sox -n -r 16000 -c 2 -b 16 " + shellQuote(tone) + " synth " +
                                    std::to_string(seconds) + " sine 1000 vol 0.25 2>&1")
                  .exitCode,
              0);
    return tone;
}

// The talk demo with `options` on both hosts' command lines and
// `talkerOptions` (already quoted) on the talker's.
testsupport::ShellResult runRelayDemo(const testsupport::ScopedTempDir& folder, const std::string& tone,
                                      const std::string& options, const std::string& talkerOptions = "") {
    return testsupport::runShell("TALK_HOST_OPTIONS=" + shellQuote(options) + " " +
                                 shellQuote(testpaths::kTalkDemoScript) + " " +
                                 shellQuote(testpaths::kTalkHostProgram) + " " + shellQuote(folder.path()) + " " +
                                 shellQuote(tone) + " " + talkerOptions + " 2>&1");
}

// Both hosts joined through the relay at `port` and the talk went through
// whole; returns the packets the talker sent (0 when its statistics are
// missing).
long expectTalkThroughRelay(const std::string& out, int port) {
    const std::string viaRelay = "{\"groupConnectionDetail\":{\"asFailover\":false,\"connectionType\":2,"
                                 "\"id\":\"talk\",\"peer\":\"127.0.0.1:" + std::to_string(port) + "\"";
    for (const std::string& line :
         {"listener: group 'talk' connected " + viaRelay, "talker: group 'talk' connected " + viaRelay,
          std::string("talker: transmission ended on 'talk'"), std::string("listener: talker ended on 'talk'")}) {
        EXPECT_NE(out.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << out;
    }
    const json sent = statsOf(out, "talker");
    const json heard = statsOf(out, "listener");
    if (!sent.contains("groupStats") || !heard.contains("groupStats")) {
        ADD_FAILURE() << out;
        return 0;
    }
    const long packets = sent["groupStats"]["txTraffic"]["packets"].get<long>();
    EXPECT_GT(packets, 140);
    // All of them, but for a few that a starved listener on a heavily loaded
    // machine may count after its statistics were taken.
    const long heardPackets = heard["groupStats"]["rxTraffic"]["packets"].get<long>();
    EXPECT_LE(heardPackets, packets);
    EXPECT_GE(heardPackets, packets - packets / 20) << out;
    return packets;
}

// The tone heard: its frequency and level as sent, two seconds of it.
void expectToneHeard(const std::string& tone, const std::string& heard) {
    const json want = toneFacts(tone);
    const json got = toneFacts(heard);
    ASSERT_TRUE(got.contains("rms") && want.contains("rms"));
    EXPECT_NEAR(got["hz"].get<double>(), kToneHz, 20) << got.dump();
    EXPECT_NEAR(want["hz"].get<double>(), kToneHz, 20) << want.dump();
    EXPECT_NEAR(20 * std::log10(got["rms"].get<double>() / want["rms"].get<double>()), 0, 1)
        << got.dump() << " sent " << want.dump();
    EXPECT_NEAR(got["seconds"].get<double>(), 2, 0.01);
}

TEST(TalkRelayTest, TwoHostsHearTheToneThroughTheRelayByTlsWebSocketAndUdpSealedEndToEnd) {
    ASSERT_FALSE(testsupport::relayCertificates().empty()) << "python3-cryptography made no certificates";
    const struct {
        const char* name;
        const char* transport;
        const char* script;
        bool udp;
    } cases[] = {
        {"tls", "tls", R"({"bridge": true})", false},
        {"wss", "wss", R"({"bridge": true})", false},
        {"udp", "tls", R"({"bridge": true, "udp": {"cryptoType": 3, "bytesInIvField": 64}})", true},
    };
    for (const auto& c : cases) {
        talkdemotest::onOwnLoopback([&] {
            SCOPED_TRACE(c.name);
            testsupport::ScopedTempDir folder;
            ASSERT_TRUE(folder.ok());
            const std::string tone = makeTone(folder, 3);
            TestRelay relay(std::string("--strict --transport ") + c.transport + " --script-json " +
                            shellQuote(c.script));
            ASSERT_TRUE(relay.ready());

            const bool webSocket = std::string(c.transport) == "wss";
            const std::string options = "--relay-port " + std::to_string(relay.port()) + " --relay-ca " +
                                        testsupport::relayCertificateFile("ca.pem") + " --group-key " + kGroupKey +
                                        (webSocket ? " --relay-protocol wss --relay-path /talk/relay" : "");
            // With the UDP path, the talk starts once both links have it up:
            // a session's keys take a while on a busy machine, and until
            // they are made the link rightly sends by TLS.
            const std::string go = folder.file("go");
            testsupport::ShellResult demo;
            std::thread demoThread([&] {
                demo = runRelayDemo(folder, tone, options, c.udp ? "--wait-for " + shellQuote(go) : "");
            });
            if (c.udp) {
                EXPECT_TRUE(relay.waitUntil({{"framesIn", {{"17", 2}}}})) << relay.command({{"cmd", "stats"}});
                std::ofstream{go};
            }
            demoThread.join();
            ASSERT_EQ(demo.exitCode, 0) << demo.output;
            const long packets = expectTalkThroughRelay(demo.output, relay.port());
            ASSERT_GT(packets, 0);

            // The path the media took, as the relay counted it. Every packet
            // reached the relay and was forwarded to the listener (but for the
            // last few, which may come after the listener left on hearing the
            // talk end); with the UDP path, each way by UDP from the moment
            // the path was up (by TLS while its session was made), but for a
            // few frames the TLS writer held when the talker's path came up.
            const json stats = relay.command({{"cmd", "stats"}});
            const int tlsIn = stats["framesIn"].value("9", 0);
            const int udpIn = stats["udpIn"].value("0", 0);
            const int udpOut = stats["udpOut"].value("0", 0);
            EXPECT_GE(tlsIn + udpIn, packets) << stats.dump();
            EXPECT_GE(stats["framesOut"].value("9", 0) + udpOut, packets - 3) << stats.dump();
            if (c.udp) {
                std::uint64_t upAtNs = UINT64_MAX;
                for (const json& d : relay.events("udp")) {
                    if (d["dir"] == "in" && d["op"] == 0) {
                        upAtNs = std::min(upAtNs, d["monoNs"].get<std::uint64_t>());
                    }
                }
                int tlsInAfter = 0;
                for (const json& f : relay.events("frame")) {
                    tlsInAfter += f["dir"] == "in" && f["header"]["op"] == 9 && f["monoNs"] > upAtNs ? 1 : 0;
                }
                bool downByUdp = false;
                int tlsOutAfter = 0;
                for (const json& b : relay.events("bridge")) {
                    for (const json& to : b["to"]) {
                        downByUdp = downByUdp || to[2] == "udp";
                        tlsOutAfter += downByUdp && to[2] == "tls" ? 1 : 0;
                    }
                }
                EXPECT_GT(udpIn, 0) << stats.dump();
                EXPECT_LE(tlsInAfter, 3) << stats.dump();
                EXPECT_GT(udpOut, 0) << stats.dump();
                EXPECT_EQ(tlsOutAfter, 0) << stats.dump();
            } else {
                EXPECT_EQ(udpIn + udpOut, 0) << stats.dump();
            }
            // The relay sent only what the relay protocol document names, and
            // the links did too.
            EXPECT_EQ(stats.value("errors", -1), 0) << stats.dump();
            const std::vector<json> breaches = relay.events("strict");
            EXPECT_TRUE(breaches.empty()) << json(breaches).dump();

            expectToneHeard(tone, folder.file("heard.wav"));

            // Over WebSocket both hosts asked for the path they were given.
            if (webSocket) {
                const std::vector<json> upgrades = relay.events("upgradeRequest");
                ASSERT_EQ(upgrades.size(), 2u);
                for (const json& upgrade : upgrades) {
                    EXPECT_EQ(upgrade["path"], "/talk/relay");
                }
            }

            // Sealed: every frame the relay forwarded opens to RTP with the group
            // key, and none carries its clear payload.
            const json sealed = sealedFacts(relay.logPath());
            EXPECT_EQ(sealed.value("frames", 0), tlsIn + udpIn);
            EXPECT_EQ(sealed.value("rtp", -1), sealed.value("frames", 0));
            EXPECT_EQ(sealed.value("clear", -1), 0);
        });
    }
}

// Over QUIC: quic_peer in bridge mode forwards each op 9 of one host's
// stream to the other host's stream of the same group. The hosts sign in
// with the test CA's client certificate, which quic_peer requires.
TEST(TalkRelayTest, TwoHostsHearTheToneThroughAQuicRelay) {
    ASSERT_FALSE(testsupport::relayCertificates().empty()) << "python3-cryptography made no certificates";
    talkdemotest::onOwnLoopback([&] {
        testsupport::ScopedTempDir folder;
        ASSERT_TRUE(folder.ok());
        const std::string tone = makeTone(folder);
        // It ends when both hosts have left; its lifetime only ends a hung
        // demo, whose listener gives up 180 s after it joined.
        testsupport::PeerProcess relay("exec env -u SSLKEYLOGFILE " + shellQuote(testpaths::kQuicPeerProgram) +
                                       " --cert " + shellQuote(testsupport::relayCertificateFile("server.pem")) +
                                       " --key " + shellQuote(testsupport::relayCertificateFile("server.key")) +
                                       " --ca " + shellQuote(testsupport::relayCertificateFile("ca.pem")) +
                                       " --mode bridge --connections 2 --lifetime-ms 300000");
        ASSERT_TRUE(relay.ready());

        const std::string options = "--relay-port " + std::to_string(relay.port()) + " --relay-protocol quic" +
                                    " --relay-ca " + testsupport::relayCertificateFile("ca.pem") + " --group-key " +
                                    kGroupKey + " --cert " + testsupport::relayCertificateFile("client.pem") +
                                    " --key " + testsupport::relayCertificateFile("client.key");
        const testsupport::ShellResult demo = runRelayDemo(folder, tone, options);
        ASSERT_EQ(demo.exitCode, 0) << demo.output;
        const long packets = expectTalkThroughRelay(demo.output, relay.port());
        ASSERT_GT(packets, 0);

        // Both hosts left: quic_peer saw two QUIC connections end, and the
        // talker's media crossed it as op 9 frames.
        std::vector<long> bridged;
        int ends = 0;
        int breaches = 0;
        std::string lines;
        for (const std::string& line : relay.lines()) {
            lines += line + "\n";
            if (line.rfind("bridged ", 0) == 0) {
                bridged.push_back(std::atol(line.c_str() + 8));
            }
            ends += line.rfind("end ", 0) == 0;
            breaches += line.rfind("strict ", 0) == 0;
        }
        EXPECT_EQ(ends, 2) << lines;
        EXPECT_EQ(breaches, 0) << lines;
        ASSERT_EQ(bridged.size(), 2u) << lines;
        EXPECT_GE(std::max(bridged[0], bridged[1]), packets) << lines;
        EXPECT_NE(lines.find("alpn vkl-veskapoint-v1"), std::string::npos) << lines;

        expectToneHeard(tone, folder.file("heard.wav"));
    });
}

}  // namespace
