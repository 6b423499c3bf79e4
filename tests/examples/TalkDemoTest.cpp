// The talk demo as ./run.sh runs it: two talk-host processes on loopback,
// one transmitting the speech file, the other printing its host events and
// recording. python3's wave module judges the recording against the file.
// A talk host whose receive port is taken reports the failed connect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/FreePort.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"
#include "support/TestPaths.h"

namespace {

using testsupport::shellQuote;

// Format, length and RMS level (full scale 1) of a 16-bit WAVE file.
nlohmann::json waveFacts(const std::string& path) {
    const std::string script =
        "import json, sys, wave, array, math\n"
        "w = wave.open(sys.argv[1])\n"
        "frames = w.readframes(w.getnframes())\n"
        "samples = array.array('h', frames)\n"
        "rms = math.sqrt(sum(s * s for s in samples) / max(len(samples), 1)) / 32768\n"
        "print(json.dumps({'channels': w.getnchannels(), 'rate': w.getframerate(), 'width': w.getsampwidth(),\n"
        "                  'seconds': w.getnframes() / w.getframerate(), 'rms': rms}))\n";
    const testsupport::ShellResult result =
        testsupport::runShell("python3 -c " + shellQuote(script) + " " + shellQuote(path) + " 2>&1");
    const nlohmann::json facts = nlohmann::json::parse(result.output, nullptr, false);
    EXPECT_TRUE(facts.is_object()) << result.output;
    return facts.is_object() ? facts : nlohmann::json::object();
}

// The demo's codec option: none (Opus at 16 kbit/s), or a codec type number.
class TalkDemoTest : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Codecs, TalkDemoTest, ::testing::Values("", "1", "4", "17"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == '\0' ? "Default" : "Codec") + info.param;
                         });

TEST_P(TalkDemoTest, TheListenerHearsTheTalkerAndRecordsTheSpeech) {
    testsupport::ScopedTempDir folder;
    ASSERT_TRUE(folder.ok());
    const std::string codec = GetParam();
    const testsupport::ShellResult demo = testsupport::runShell(
        shellQuote(testpaths::kTalkDemoScript) + (codec.empty() ? "" : " --codec " + codec) + " " +
        shellQuote(testpaths::kTalkHostProgram) + " " + shellQuote(folder.path()) + " 2>&1");
    ASSERT_EQ(demo.exitCode, 0) << demo.output;
    EXPECT_NE(demo.output.find(", codec " + (codec.empty() ? std::string("25") : codec) + "\n"), std::string::npos)
        << demo.output;
    const std::string& out = demo.output;
    for (const char* line : {"listener: joined group 'talk'", "talker: transmission started on 'talk'",
                             "listener: talker started on 'talk': alias 'Alice'", "listener: talker ended on 'talk'",
                             "listener: reception ended on 'talk'", "listener: stats of 'talk'",
                             "talker: transmission ended on 'talk'"}) {
        EXPECT_NE(out.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << out;
    }
    const std::string recording = folder.file("heard.wav");
    EXPECT_NE(out.find("the listener's recording is " + recording), std::string::npos) << out;

    // The listener counted every packet the talker sent.
    const auto statsOf = [&](const std::string& role) {
        const std::string prefix = role + ": stats of 'talk': ";
        const std::size_t at = out.find(prefix);
        if (at == std::string::npos) {
            return nlohmann::json::object();
        }
        const std::size_t start = at + prefix.size();
        return nlohmann::json::parse(out.substr(start, out.find('\n', start) - start), nullptr, false);
    };
    const nlohmann::json heard = statsOf("listener");
    const nlohmann::json sent = statsOf("talker");
    ASSERT_TRUE(heard.contains("groupStats") && sent.contains("groupStats")) << out;
    EXPECT_GT(sent["groupStats"]["txTraffic"]["packets"].get<long>(), 150);
    EXPECT_EQ(heard["groupStats"]["rxTraffic"]["packets"], sent["groupStats"]["txTraffic"]["packets"]);

    // The whole speech, at about its level: a few tenths of a second of
    // silence before the talker and the codec's small level changes aside.
    const nlohmann::json speech = waveFacts(testpaths::kTalkDemoSpeech);
    const nlohmann::json facts = waveFacts(recording);
    ASSERT_TRUE(facts.contains("rms") && speech.contains("rms"));
    EXPECT_EQ(facts["channels"], 2);
    EXPECT_EQ(facts["rate"], 16000);
    EXPECT_EQ(facts["width"], 2);
    EXPECT_GE(facts["seconds"].get<double>(), speech["seconds"].get<double>() - 0.2);
    EXPECT_LE(facts["seconds"].get<double>(), speech["seconds"].get<double>() + 4.0);
    EXPECT_GT(facts["rms"].get<double>(), speech["rms"].get<double>() / 2) << facts.dump();
    EXPECT_LT(facts["rms"].get<double>(), speech["rms"].get<double>() * 2) << facts.dump();
}

TEST(TalkHostTest, AReceivePortInUseEndsTheHostAtOnceWithTheConnectFailure) {
    testsupport::ScopedTempDir folder;
    ASSERT_TRUE(folder.ok());
    const testsupport::ShellResult identity = testsupport::runShell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
        shellQuote(folder.file("identity.key")) + " -out " + shellQuote(folder.file("identity.pem")) +
        " -subj /CN=talk-host-test -days 2 2>&1");
    ASSERT_EQ(identity.exitCode, 0) << identity.output;
    int takenPort = 0;
    const int taken = testsupport::boundLoopbackUdpSocket(takenPort);
    ASSERT_GE(taken, 0);

    // The wait for the talker would last 30 s; the failure ends it first.
    const testsupport::ShellResult host = testsupport::runShell(
        shellQuote(testpaths::kTalkHostProgram) + " listen --data " + shellQuote(folder.path()) + " --rx-port " +
        std::to_string(takenPort) + " --tx-port " + std::to_string(takenPort) + " --cert " +
        shellQuote(folder.file("identity.pem")) + " --key " + shellQuote(folder.file("identity.key")) +
        " --record " + shellQuote(folder.file("heard.wav")) + " --seconds 30 2>&1");
    ::close(taken);
    EXPECT_EQ(host.exitCode, 1) << host.output;
    EXPECT_NE(host.output.find("listener: connection of group 'talk' FAILED"), std::string::npos) << host.output;
    EXPECT_NE(host.output.find("the engine log " + folder.file("engine.log") + " says why"), std::string::npos)
        << host.output;
    EXPECT_EQ(host.output.find("listening on port"), std::string::npos) << host.output;
}

}  // namespace
