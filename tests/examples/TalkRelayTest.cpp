// Two talk-host processes meet through the python3 test relay
// (tests/relay/test_relay.py) in relay mode: the talker sends a 1 kHz tone
// made by sox, the listener records what it hears, and sox finds the tone's
// frequency and level in the recording. Once with the media on the relay's
// TLS streams, once by UDP beside them (the relay offers its shared-key UDP
// path). The group key seals the media end to end: what the relay forwarded
// opens with that key, and only with it, to RTP.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"
#include "support/TestPaths.h"
#include "support/TestRelay.h"

namespace {

using nlohmann::json;
using testsupport::shellQuote;
using testsupport::TestRelay;

constexpr const char* kGroupKey = "00112233445566778899aabbccddeeff";
constexpr double kToneHz = 1000;

// sox's level (RMS, full scale 1) and rough frequency of two seconds of the
// first channel of `path`, from 0.3 s after its leading silence.
json toneFacts(const std::string& path) {
    const testsupport::ShellResult result = testsupport::runShell(
        "sox " + shellQuote(path) + " -n remix 1 silence 1 0.02 2% trim 0.3 2 stat 2>&1");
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

// The group statistics a host printed ("<role>: stats of 'talk': {...}").
json statsOf(const std::string& out, const std::string& role) {
    const std::string prefix = role + ": stats of 'talk': ";
    const std::size_t at = out.find(prefix);
    if (at == std::string::npos) {
        return json::object();
    }
    const std::size_t start = at + prefix.size();
    const json stats = json::parse(out.substr(start, out.find('\n', start) - start), nullptr, false);
    return stats.is_object() ? stats : json::object();
}

TEST(TalkRelayTest, TwoHostsHearTheToneThroughTheRelayByTlsAndByUdpSealedEndToEnd) {
    ASSERT_FALSE(testsupport::relayCertificates().empty()) << "python3-cryptography made no certificates";
    const struct {
        const char* name;
        const char* script;
        bool udp;
    } cases[] = {
        {"tls", R"({"bridge": true})", false},
        {"udp", R"({"bridge": true, "udp": {"cryptoType": 3, "bytesInIvField": 64}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedTempDir folder;
        ASSERT_TRUE(folder.ok());
        const std::string tone = folder.file("tone.wav");
        ASSERT_EQ(testsupport::runShell("sox -n -r 16000 -c 2 -b 16 " + shellQuote(tone) +
                                        " synth 3 sine 1000 vol 0.25 2>&1")
                      .exitCode,
                  0);
        TestRelay relay(std::string("--transport tls --script-json ") + shellQuote(c.script));
        ASSERT_TRUE(relay.ready());

        const std::string options = "--relay-port " + std::to_string(relay.port()) + " --relay-ca " +
                                    testsupport::relayCertificateFile("ca.pem") + " --group-key " + kGroupKey;
        const testsupport::ShellResult demo = testsupport::runShell(
            "TALK_HOST_OPTIONS=" + shellQuote(options) + " " + shellQuote(testpaths::kTalkDemoScript) + " " +
            shellQuote(testpaths::kTalkHostProgram) + " " + shellQuote(folder.path()) + " " + shellQuote(tone) +
            " 2>&1");
        ASSERT_EQ(demo.exitCode, 0) << demo.output;
        const std::string& out = demo.output;
        const std::string viaRelay = "{\"groupConnectionDetail\":{\"asFailover\":false,\"connectionType\":2,"
                                     "\"id\":\"talk\",\"peer\":\"127.0.0.1:" + std::to_string(relay.port()) + "\"";
        for (const std::string& line :
             {"listener: group 'talk' connected " + viaRelay, "talker: group 'talk' connected " + viaRelay,
              std::string("talker: transmission ended on 'talk'"), std::string("listener: talker ended on 'talk'")}) {
            EXPECT_NE(out.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << out;
        }
        const json sent = statsOf(out, "talker");
        const json heard = statsOf(out, "listener");
        ASSERT_TRUE(sent.contains("groupStats") && heard.contains("groupStats")) << out;
        const long packets = sent["groupStats"]["txTraffic"]["packets"].get<long>();
        EXPECT_GT(packets, 140);
        EXPECT_EQ(heard["groupStats"]["rxTraffic"]["packets"].get<long>(), packets);

        // The path the media took, as the relay counted it.
        const json stats = relay.command({{"cmd", "stats"}});
        const int tlsIn = stats["framesIn"].value("9", 0);
        const int udpIn = stats["udpIn"].value("0", 0);
        const int udpOut = stats["udpOut"].value("0", 0);
        if (c.udp) {
            EXPECT_GT(udpIn, packets * 9 / 10) << stats.dump();
            EXPECT_GT(udpOut, packets * 9 / 10) << stats.dump();
        } else {
            EXPECT_GE(tlsIn, packets) << stats.dump();
            EXPECT_EQ(udpIn + udpOut, 0) << stats.dump();
            EXPECT_GE(stats["framesOut"].value("9", 0), packets - 3) << stats.dump();
        }

        // The tone: its frequency and level.
        const json want = toneFacts(tone);
        const json got = toneFacts(folder.file("heard.wav"));
        ASSERT_TRUE(got.contains("rms") && want.contains("rms"));
        EXPECT_NEAR(got["hz"].get<double>(), kToneHz, 20) << got.dump();
        EXPECT_NEAR(want["hz"].get<double>(), kToneHz, 20) << want.dump();
        EXPECT_NEAR(20 * std::log10(got["rms"].get<double>() / want["rms"].get<double>()), 0, 1)
            << got.dump() << " sent " << want.dump();
        EXPECT_NEAR(got["seconds"].get<double>(), 2, 0.01);

        // Sealed: every frame the relay forwarded opens to RTP with the group
        // key, and none carries its clear payload.
        const json sealed = sealedFacts(relay.logPath());
        EXPECT_EQ(sealed.value("frames", 0), tlsIn + udpIn);
        EXPECT_EQ(sealed.value("rtp", -1), sealed.value("frames", 0));
        EXPECT_EQ(sealed.value("clear", -1), 0);
    }
}

}  // namespace
