// File recordings as a host makes them through libondrix.so: the default
// microphone is the host's own device fed through ondrixAudioDeviceWriteBuffer;
// the WAVE file is read by python3's wave module and soxi.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "support/ShellCommand.h"

namespace testhost {
namespace {

using testsupport::shellQuote;

// Creation (1) gives instance 1; every other operation succeeds.
int32_t hostMicrophoneControl(uint16_t, uint16_t, int32_t operation, int64_t) {
    return operation == 1 ? 1 : 0;
}

class HostRecordingTest : public HostFixture {
protected:
    // Started with audio at 16000 Hz mono and the host's microphone as the
    // default input; its device id.
    int32_t startWithMicrophone() {
        EXPECT_EQ(ONDRIX_OK, initialize({{"audio",
                                          {{"enabled", true},
                                           {"hardwareEnabled", false},
                                           {"internalRate", 16000},
                                           {"internalChannels", 1}}},
                                         {"internals", {{"delayedMicrophoneClosureSecs", 0}}}}));
        EXPECT_EQ(ONDRIX_OK, ondrixStart());
        return ondrixAudioDeviceRegister(R"({"samplingRate":16000,"channels":1,"direction":1,"isDefault":true})",
                                         &hostMicrophoneControl);
    }

    static std::string request(const std::string& id, const std::string& fileName, long maxMs) {
        return nlohmann::json({{"id", id}, {"fileName", fileName}, {"maxMs", maxMs}}).dump();
    }

    // `seconds` of a signal whose every sample is unique: sample i is
    // i mod 32768.
    static std::vector<int16_t> signal(int seconds) {
        std::vector<int16_t> samples(static_cast<std::size_t>(seconds) * 16000);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<int16_t>(i % 32768);
        }
        return samples;
    }

    // Feeds the samples in 20 ms blocks, as a capture thread would, to the
    // default microphone (filed under device id 0 and instance 1).
    static void feed(const std::vector<int16_t>& samples) {
        for (std::size_t at = 0; at < samples.size(); at += 320) {
            ASSERT_EQ(ONDRIX_OK, ondrixAudioDeviceWriteBuffer(0, 1, samples.data() + at, 320));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST_F(HostRecordingTest, TheFileHoldsTheNewestAudioUpToMaxMs) {
    const int32_t microphone = startWithMicrophone();
    ASSERT_GT(microphone, 0);
    const std::string file = folder_.file("last-second.wav");
    ASSERT_EQ(ONDRIX_OK, ondrixBeginFileRecording(request("r1", file, 1000).c_str()));
    ASSERT_TRUE(recorder().waitForLogLine("started recording to '" + file + "'"));
    feed(signal(2));
    // The blocks pass the capture pipeline's tasks before the end is queued.
    ASSERT_TRUE(drainEngineThread());
    ASSERT_EQ(ONDRIX_OK, ondrixEndFileRecording("r1"));
    ASSERT_TRUE(recorder().waitForLogLine("ended recording to '" + file + "'"));

    // python3 reads the format and checks that the frames are one unbroken
    // stretch of the signal ending with its newest samples.
    const std::string script =
        "import sys, wave, array\n"
        "w = wave.open(sys.argv[1])\n"
        "a = array.array('h', w.readframes(w.getnframes()))\n"
        "run = all((a[i] - a[i - 1]) % 32768 == 1 for i in range(1, len(a)))\n"
        "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), run, a[-1] >= 31000)\n";
    EXPECT_EQ(runShell("python3 -c " + shellQuote(script) + " " + shellQuote(file)), "1 2 16000 16000 True True\n");
    EXPECT_EQ(runShell("for o in -r -c -s -b; do soxi $o " + shellQuote(file) + "; done 2>&1"),
              "16000\n1\n16000\n16\n");
    // Only "fmt " and "data": 44 bytes of header.
    EXPECT_EQ(std::filesystem::file_size(file), 44u + 32000u);
}

TEST_F(HostRecordingTest, RefusalsWriteNothingAndAreLogged) {
    // Before the host's device exists there is no default microphone.
    ASSERT_EQ(ONDRIX_OK, initialize({{"audio", {{"enabled", true}, {"hardwareEnabled", false}}}}));
    ASSERT_EQ(ONDRIX_OK, ondrixStart());
    ASSERT_EQ(ONDRIX_OK, ondrixBeginFileRecording(request("none", folder_.file("none.wav"), 1000).c_str()));
    EXPECT_TRUE(recorder().waitForLogLine("cannot create audio device for recording"));
    ondrixShutdown();

    const int32_t microphone = startWithMicrophone();
    ASSERT_GT(microphone, 0);
    struct Case {
        std::string id;
        std::string fileName;
        long maxMs;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"long", folder_.file("long.wav"), 60001, "no more than 60 seconds of recording is allowed"},
        {"unnamed", "", 1000, "no file name specified for recording"},
        {"power-only", "null", 1000, "started recording to 'null'"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(ONDRIX_OK, ondrixBeginFileRecording(request(c.id, c.fileName, c.maxMs).c_str()));
        EXPECT_TRUE(recorder().waitForLogLine(c.line)) << c.id;
    }
    // 60000 ms itself is allowed.
    const std::string longest = folder_.file("longest.wav");
    ASSERT_EQ(ONDRIX_OK, ondrixBeginFileRecording(request("longest", longest, 60000).c_str()));
    EXPECT_TRUE(recorder().waitForLogLine("started recording to '" + longest + "'"));
    feed(signal(1));
    for (const char* id : {"long", "unnamed", "power-only", "longest", "unknown"}) {
        EXPECT_EQ(ONDRIX_OK, ondrixEndFileRecording(id));
    }
    EXPECT_TRUE(recorder().waitForLogLine("ended recording to '" + longest + "'"));
    EXPECT_FALSE(std::filesystem::exists(folder_.file("long.wav")));
    EXPECT_FALSE(std::filesystem::exists(folder_.path() + "/null"));
    EXPECT_TRUE(std::filesystem::exists(longest));
}

}  // namespace
}  // namespace testhost
