// The talk demo as ./run.sh runs it: two talk-host processes on loopback,
// one transmitting the speech file, the other printing its host events and
// recording. python3's wave module judges the recording against the file,
// and sox the pitch of a tone sent with MELPe at each of its rates. A talk host whose receive port
// is taken reports the failed connect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "examples/TalkDemoOutput.h"
#include "support/FileContents.h"
#include "support/FreePort.h"
#include "support/ScopedTempDir.h"
#include "support/ShellCommand.h"
#include "support/TestPaths.h"
#include "support/WaitLimits.h"

namespace {

using talkdemotest::statsOf;

using testsupport::shellQuote;

// Format and length of a 16-bit WAVE file; its active span in seconds,
// from the first to the last 10 ms whose level is above -40 dBFS; and the
// seconds of such loud 10 ms and their RMS level (full scale 1).
// A loaded machine stretches a recording by silence (a late end, playout
// pauses), which the loud time and level leave out.
nlohmann::json waveFacts(const std::string& path) {
    const std::string script =
        "import json, sys, wave, array, math\n"
        "w = wave.open(sys.argv[1])\n"
        "frames = w.readframes(w.getnframes())\n"
        "samples = array.array('h', frames)\n"
        "step = w.getframerate() * w.getnchannels() // 100\n"
        "levels = [math.sqrt(sum(s * s for s in samples[i:i + step]) / step) for i in range(0, len(samples), step)]\n"
        "loud = [i for i, level in enumerate(levels) if level > 327.68]\n"
        "active = (loud[-1] - loud[0] + 1) / 100 if loud else 0\n"
        "loudRms = math.sqrt(sum(levels[i] ** 2 for i in loud) / max(len(loud), 1)) / 32768\n"
        "print(json.dumps({'channels': w.getnchannels(), 'rate': w.getframerate(), 'width': w.getsampwidth(),\n"
        "                  'seconds': w.getnframes() / w.getframerate(), 'active': active,\n"
        "                  'loud': len(loud) / 100, 'loudRms': loudRms}))\n";
    const testsupport::ShellResult result =
        testsupport::runShell("python3 -c " + shellQuote(script) + " " + shellQuote(path) + " 2>&1");
    const nlohmann::json facts = nlohmann::json::parse(result.output, nullptr, false);
    EXPECT_TRUE(facts.is_object()) << result.output;
    return facts.is_object() ? facts : nlohmann::json::object();
}

// Runs the demo with codec `codec` ("" for its default) and `talkerOptions`,
// sending `speech` into `folder`; its output, after checking that it
// succeeded and used the codec.
std::string runDemo(const testsupport::ScopedTempDir& folder, const std::string& speech, const std::string& codec,
                    const std::string& talkerOptions = "") {
    testsupport::ShellResult demo;
    talkdemotest::onOwnLoopback([&] {
        demo =
            testsupport::runShell(shellQuote(testpaths::kTalkDemoScript) + (codec.empty() ? "" : " --codec " + codec) +
                                  " " + shellQuote(testpaths::kTalkHostProgram) + " " + shellQuote(folder.path()) +
                                  " " + shellQuote(speech) + " " + talkerOptions + " 2>&1");
    });
    EXPECT_EQ(demo.exitCode, 0) << demo.output;
    EXPECT_NE(demo.output.find(", codec " + (codec.empty() ? std::string("25") : codec) + "\n"), std::string::npos)
        << demo.output;
    return demo.output;
}

// The talker sent more than `least` packets and the listener counted them:
// all of them, but for a few that a starved listener on a heavily loaded
// machine may count after its statistics were taken (its reception ends
// when the talker seems to have stopped).
void expectEveryPacketHeard(const std::string& out, long least) {
    const nlohmann::json heard = statsOf(out, "listener");
    const nlohmann::json sent = statsOf(out, "talker");
    ASSERT_TRUE(heard.contains("groupStats") && sent.contains("groupStats")) << out;
    const long sentPackets = sent["groupStats"]["txTraffic"]["packets"].get<long>();
    const long heardPackets = heard["groupStats"]["rxTraffic"]["packets"].get<long>();
    EXPECT_GT(sentPackets, least);
    EXPECT_LE(heardPackets, sentPackets);
    EXPECT_GE(heardPackets, sentPackets - sentPackets / 20) << out;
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
    const std::string out = runDemo(folder, testpaths::kTalkDemoSpeech, GetParam());
    for (const char* line : {"listener: joined group 'talk'", "talker: transmission started on 'talk'",
                             "listener: talker started on 'talk': alias 'Alice'", "listener: talker ended on 'talk'",
                             "listener: reception ended on 'talk'", "listener: stats of 'talk'",
                             "talker: transmission ended on 'talk'"}) {
        EXPECT_NE(out.find(line), std::string::npos) << "missing \"" << line << "\" in\n" << out;
    }
    const std::string recording = folder.file("heard.wav");
    EXPECT_NE(out.find("the listener's recording is " + recording), std::string::npos) << out;

    expectEveryPacketHeard(out, 150);

    // The whole speech, once, at about its level: Opus' small level changes
    // aside, however much silence a loaded machine added around it.
    const nlohmann::json speech = waveFacts(testpaths::kTalkDemoSpeech);
    const nlohmann::json facts = waveFacts(recording);
    ASSERT_TRUE(facts.contains("loudRms") && speech.contains("loudRms"));
    EXPECT_EQ(facts["channels"], 2);
    EXPECT_EQ(facts["rate"], 16000);
    EXPECT_EQ(facts["width"], 2);
    EXPECT_GE(facts["seconds"].get<double>(), speech["seconds"].get<double>() - 0.2);
    EXPECT_NEAR(facts["loud"].get<double>(), speech["loud"].get<double>(), 0.5) << facts.dump();
    EXPECT_GT(facts["loudRms"].get<double>(), speech["loudRms"].get<double>() / 2) << facts.dump();
    EXPECT_LT(facts["loudRms"].get<double>(), speech["loudRms"].get<double>() * 2) << facts.dump();
}

// The spectrum of the first channel of a WAVE or headerless 8 kHz file as
// sox measures it at 8 kHz (in 2 Hz bins): its strongest frequency (0 when
// sox finds none), and the power-weighted mean frequency of the band from
// 128 to 200 Hz (a tone of 160 Hz give or take a fifth).
struct Pitch {
    double strongestHz = 0;
    double bandMeanHz = 0;
};

Pitch pitchOf(const std::string& input) {
    const testsupport::ShellResult spectrum = testsupport::runShell(
        "sox " + input + " -n remix 1 rate 8000 stat -freq 2>&1 | "
        "awk 'NF == 2 && $1 + 0 > 0 { if ($2 + 0 > best) { best = $2 + 0; hz = $1 }"
        " if ($1 >= 128 && $1 <= 200) { power += $2; moment += $1 * $2 } }"
        " END { print hz + 0, (power > 0 ? moment / power : 0) }'");
    EXPECT_EQ(spectrum.exitCode, 0) << spectrum.output;
    Pitch pitch;
    EXPECT_EQ(std::sscanf(spectrum.output.c_str(), "%lf %lf", &pitch.strongestHz, &pitch.bandMeanHz), 2)
        << spectrum.output;
    return pitch;
}

// A MELPe rate: its codec type number (payload types 77, 78, 79) and coded
// frame.
struct MelpeRate {
    const char* bitsPerSecond;
    const char* codec;
    double frameMs;
};

// The demo at each MELPe rate.
class TalkDemoMelpeTest : public ::testing::TestWithParam<MelpeRate> {
protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }

    testsupport::ScopedTempDir folder_;
};

INSTANTIATE_TEST_SUITE_P(Rates, TalkDemoMelpeTest,
                         ::testing::Values(MelpeRate{"2400", "52", 22.5}, MelpeRate{"1200", "51", 67.5},
                                           MelpeRate{"600", "50", 90.0}),
                         [](const ::testing::TestParamInfo<MelpeRate>& info) {
                             return std::string("Melpe") + info.param.bitsPerSecond;
                         });

// One coded frame per packet: a 160 Hz tone is heard at its pitch. At
// 2400 bit/s the pitch is coded on a fine uniform scale: within 3 % of the
// tone. The lower rates code the pitch through codebooks, so the group must
// give the pitch the vocoder itself gives the tone (melpe-codec on the same
// tone at 8 kHz) within 3 %, and both within a semitone and a half (10 %) of
// the tone. There the pitch moves between neighbouring entries (158 and
// 166 Hz) from frame to frame, and the least difference in the input (sox
// dithers the tone; the engine resamples it its own way) can make either the
// strongest: the two are compared by the mean of the band instead.
TEST_P(TalkDemoMelpeTest, CarriesAToneAtItsPitch) {
    const std::string tone = folder_.file("tone.wav");
    const std::string tone8k = folder_.file("tone.raw"), own = folder_.file("own.raw");
    const testsupport::ShellResult made = testsupport::runShell(
        "sox -n -r 16000 -c 1 -b 16 " + shellQuote(tone) + " synth 2.5 sine 160 vol 0.2 && sox " + shellQuote(tone) +
        " -t raw -r 8000 -e signed-integer -b 16 -c 1 " + shellQuote(tone8k) + " && " +
        shellQuote(testpaths::kMelpeCodecProgram) + " --rate " + GetParam().bitsPerSecond + " " + shellQuote(tone8k) +
        " " + shellQuote(own) + " 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string out = runDemo(folder_, tone, GetParam().codec);
    expectEveryPacketHeard(out, static_cast<long>(2500 / GetParam().frameMs) - 3);

    const Pitch heard = pitchOf(shellQuote(folder_.file("heard.wav")));
    if (std::string(GetParam().bitsPerSecond) == "2400") {
        EXPECT_NEAR(heard.strongestHz, 160.0, 0.03 * 160.0);
    } else {
        const Pitch vocoder = pitchOf("-t raw -r 8000 -e signed-integer -b 16 -c 1 " + shellQuote(own));
        EXPECT_NEAR(heard.bandMeanHz, vocoder.bandMeanHz, 0.03 * vocoder.bandMeanHz);
        EXPECT_NEAR(heard.strongestHz, 160.0, 0.10 * 160.0);
        EXPECT_NEAR(vocoder.strongestHz, 160.0, 0.10 * 160.0);
    }
}

// Two coded frames per packet (45, 135 or 180 ms): the speech is heard at
// its length. The span from the first to the last 10 ms above -40 dBFS, and
// the time of those loud 10 ms, are measured alike in the file and in the
// recording; a loaded machine may stretch the span by playout pauses, never
// shorten it, and they add no loud time.
TEST_P(TalkDemoMelpeTest, CarriesSpeechAtItsLength) {
    const std::string out = runDemo(folder_, testpaths::kTalkDemoSpeech, GetParam().codec, "--block-count 2");
    const nlohmann::json speech = waveFacts(testpaths::kTalkDemoSpeech);
    expectEveryPacketHeard(out, static_cast<long>(speech["seconds"].get<double>() * 1000 / (2 * GetParam().frameMs)));

    const nlohmann::json facts = waveFacts(folder_.file("heard.wav"));
    ASSERT_TRUE(facts.contains("loudRms") && speech.contains("loudRms"));
    EXPECT_GE(facts["active"].get<double>(), speech["active"].get<double>() - 0.25) << facts.dump();
    EXPECT_NEAR(facts["loud"].get<double>(), speech["loud"].get<double>(), 0.5) << facts.dump();
    EXPECT_GT(facts["loudRms"].get<double>(), speech["loudRms"].get<double>() / 2) << facts.dump();
    EXPECT_LT(facts["loudRms"].get<double>(), speech["loudRms"].get<double>() * 2) << facts.dump();
}

// A self-signed identity for talk-host in `folder` (identity.pem and
// identity.key); false when the openssl CLI failed.
bool makeIdentity(const testsupport::ScopedTempDir& folder) {
    const testsupport::ShellResult identity = testsupport::runShell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
        shellQuote(folder.file("identity.key")) + " -out " + shellQuote(folder.file("identity.pem")) +
        " -subj /CN=talk-host-test -days 2 2>&1");
    EXPECT_EQ(identity.exitCode, 0) << identity.output;
    return identity.exitCode == 0;
}

// talk-host listen with its data in `data`, receiving on `rxPort`.
std::string listenCommand(const testsupport::ScopedTempDir& folder, const std::string& data, int rxPort, int txPort,
                          int seconds) {
    return shellQuote(testpaths::kTalkHostProgram) + " listen --data " + shellQuote(data) + " --rx-port " +
           std::to_string(rxPort) + " --tx-port " + std::to_string(txPort) + " --cert " +
           shellQuote(folder.file("identity.pem")) + " --key " + shellQuote(folder.file("identity.key")) +
           " --record " + shellQuote(folder.file("heard.wav")) + " --seconds " + std::to_string(seconds);
}

// The data folder need not exist: the host makes it, and the engine log
// there says why the connect failed.
TEST(TalkHostTest, AReceivePortInUseEndsTheHostAtOnceWithTheConnectFailure) {
    testsupport::ScopedTempDir folder;
    ASSERT_TRUE(folder.ok());
    ASSERT_TRUE(makeIdentity(folder));
    int takenPort = 0;
    const int taken = testsupport::boundLoopbackUdpSocket(takenPort);
    ASSERT_GE(taken, 0);

    // The wait for the talker would last 30 s; the failure ends it first.
    const std::string data = folder.file("new/listener");
    const testsupport::ShellResult host =
        testsupport::runShell(listenCommand(folder, data, takenPort, takenPort, 30) + " 2>&1");
    ::close(taken);
    EXPECT_EQ(host.exitCode, 1) << host.output;
    EXPECT_NE(host.output.find("listener: connection of group 'talk' FAILED"), std::string::npos) << host.output;
    const std::string log = data + "/engine.log";
    EXPECT_NE(host.output.find("the engine log " + log + " says why"), std::string::npos) << host.output;
    EXPECT_EQ(host.output.find("listening on port"), std::string::npos) << host.output;
    const testsupport::ShellResult reason = testsupport::runShell("grep -c 'bind(RX) failed' " + shellQuote(log));
    EXPECT_EQ(reason.output, "1\n") << "the log says why";
}

// The engine log can be followed while the host runs, and a host ended with
// SIGTERM leaves it whole: every line complete.
TEST(TalkHostTest, TheEngineLogIsWrittenLineByLineAndKeptWholeAtSigterm) {
    testsupport::ScopedTempDir folder;
    ASSERT_TRUE(folder.ok());
    ASSERT_TRUE(makeIdentity(folder));
    const std::string data = folder.file("listener");
    const std::string log = data + "/engine.log";
    // The listener waits for a talker that never comes; once it has joined
    // the group, the lines of its log so far are counted and it is stopped.
    const testsupport::ShellResult run = testsupport::runShell(
        listenCommand(folder, data, testsupport::freePort(SOCK_DGRAM), testsupport::freePort(SOCK_DGRAM), 600) + " > " +
        shellQuote(folder.file("out.txt")) + " 2>&1 & host=$!\n" + "for i in $(seq " +
        std::to_string(testsupport::kHangLimitMs / 100) + "); do\n" + "  grep -q 'listening on port' " +
        shellQuote(folder.file("out.txt")) + " && break\n" + "  kill -0 $host 2>/dev/null || break\n" +
        "  sleep 0.1\n" + "done\n" + "grep -c '' " + shellQuote(log) + " || true\n" +
        "kill -TERM $host; wait $host; echo \"status $?\"");
    EXPECT_NE(run.output.find("status 143"), std::string::npos) << run.output;
    const std::string text = testsupport::readFile(log);
    ASSERT_FALSE(text.empty()) << run.output;
    EXPECT_EQ(text.back(), '\n') << "ends with a whole line";
    EXPECT_NE(text.find("run state transitioning from rsStarting to rsStarted\n"), std::string::npos);
    EXPECT_GT(std::atoi(run.output.c_str()), 0) << "lines written while the host ran:\n" << run.output;
}

}  // namespace
