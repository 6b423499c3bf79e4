// What a host hears from third-party RTP senders: ffmpeg sends G.711 tones
// into an audio group whose speaker is the host's own device, the host pulls
// the mix through ondrixAudioDeviceReadBuffer at real-time pace, and sox
// measures the frequency of what it pulled.
#include <gtest/gtest.h>
#include <ondrix/ondrix.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/HostFixture.h"
#include "host/TestHost.h"
#include "support/AudioSamples.h"
#include "support/FreePort.h"

namespace testhost {
namespace {

constexpr int kRate = 16000;     // the engine's internal format and the speaker's: mono
constexpr int kBlock = kRate / 50;  // 20 ms

std::atomic<bool> gSpeakerRunning{false};

// The host speaker's control: instance 1; start and stop switch the pulls.
int32_t speakerControl(uint16_t, uint16_t, int32_t operation, int64_t) {
    if (operation == 3 || operation == 4) {
        gSpeakerRunning.store(operation == 3);
    }
    return operation == 1 ? 1 : 0;
}

// A tone sent by ffmpeg in 20 ms RTP packets at real-time pace: G.711 by
// default, or Opus, whose packets ffmpeg all marks as talk-spurt starts.
struct Sender {
    int hz;
    std::uint32_t ssrc;
    bool opus = false;
};

std::string ffmpegSend(const Sender& sender, int port, double seconds) {
    const std::string source = sender.opus ? ":sample_rate=48000 -ac 1 -c:a libopus -b:a 64k -frame_duration 20"
                                             " -payload_type 118"
                                           : ":sample_rate=8000:samples_per_frame=160 -ac 1 -c:a pcm_mulaw";
    return "ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i sine=frequency=" + std::to_string(sender.hz) +
           ":duration=" + std::to_string(seconds) + source + " -ssrc " + std::to_string(sender.ssrc) +
           " -f rtp rtp://127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1 </dev/null";
}

class HostHeardAudioTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        gSpeakerRunning.store(false);
    }

    void TearDown() override {
        stopPulling();
        HostFixture::TearDown();
    }

    // A started engine at 16 kHz mono, the host's speaker, and the audio
    // group "heard" on rxPort_ joined with that speaker as its output.
    void joinWithHostSpeaker() {
        ASSERT_EQ(ONDRIX_OK, initialize({{"audio",
                                          {{"enabled", true},
                                           {"hardwareEnabled", false},
                                           {"internalRate", kRate},
                                           {"internalChannels", 1}}}}));
        ASSERT_EQ(ONDRIX_OK, ondrixStart());
        speaker_ = ondrixAudioDeviceRegister(R"({"samplingRate":16000,"channels":1,"direction":2})", &speakerControl);
        ASSERT_GT(speaker_, 0);
        rxPort_ = testsupport::freePort(SOCK_DGRAM);
        const std::string group = nlohmann::json{{"type", 1},
                                                 {"id", "heard"},
                                                 {"rx", {{"address", "127.0.0.1"}, {"port", rxPort_}}},
                                                 {"tx", {{"address", "127.0.0.1"}, {"port", rxPort_ + 1}}},
                                                 {"txAudio", {{"encoder", 1}}},
                                                 {"audio", {{"inputId", -1}, {"outputId", speaker_}}},
                                                 {"timeline", {{"enabled", false}}}}
                                      .dump();
        ASSERT_EQ(ONDRIX_OK, ondrixCreateGroup(group.c_str()));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupCreated", 1));
        ASSERT_EQ(ONDRIX_OK, ondrixJoinGroup("heard"));
        ASSERT_TRUE(recorder().waitForCallbacks("onGroupConnected", 1));
        puller_ = std::thread([this] { pull(); });
    }

    // Runs the senders at once, `seconds` each, and returns what the host's
    // speaker played meanwhile and until it has been quiet for half a second.
    std::vector<int16_t> hear(const std::vector<Sender>& senders, double seconds) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            heard_.clear();
        }
        std::string command;
        for (const Sender& sender : senders) {
            command += ffmpegSend(sender, rxPort_, seconds) + " & ";
        }
        const testsupport::ShellResult sent = testsupport::runShell(command + "wait");
        EXPECT_EQ(sent.exitCode, 0) << command;
        EXPECT_TRUE(waitFor([this] {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto last = std::find_if(heard_.rbegin(), heard_.rend(), [](int16_t s) { return s != 0; });
            return last != heard_.rend() && last - heard_.rbegin() >= kRate / 2;
        })) << "the speaker did not fall quiet after the senders";
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }

    // The steady middle of what was heard (its first and last 300 ms of
    // sound set aside), written for sox; empty when under a second of sound
    // was heard.
    std::string steadyPart(const std::vector<int16_t>& heard, const std::string& name) {
        const auto first = std::find_if(heard.begin(), heard.end(), [](int16_t s) { return s != 0; });
        const auto last = std::find_if(heard.rbegin(), heard.rend(), [](int16_t s) { return s != 0; }).base();
        if (last - first < kRate) {
            ADD_FAILURE() << "heard " << (last - first) << " samples of sound";
            return {};
        }
        steady_.assign(first + kRate * 3 / 10, last - kRate * 3 / 10);
        const std::string path = folder_.file(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(steady_.data()), static_cast<std::streamsize>(steady_.size() * 2));
        return path;
    }

    // Pulls 20 ms of the speaker's mix every 20 ms while it runs, as a
    // host's playout thread does.
    void pull() {
        std::vector<int16_t> block(kBlock);
        auto next = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            if (gSpeakerRunning.load()) {
                const int32_t got = ondrixAudioDeviceReadBuffer(static_cast<uint16_t>(speaker_), 1, block.data(), kBlock);
                std::lock_guard<std::mutex> lock(mutex_);
                heard_.insert(heard_.end(), block.begin(), block.begin() + std::max(got, 0));
            }
            next += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(next);
        }
    }

    void stopPulling() {
        stop_.store(true);
        if (puller_.joinable()) {
            puller_.join();
        }
    }

    int32_t speaker_ = 0;
    int rxPort_ = 0;
    std::thread puller_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int16_t> heard_;
    std::vector<int16_t> steady_;  // of the last steadyPart
};

TEST_F(HostHeardAudioTest, G711FromFfmpegKeepsItsToneFrequency) {
    joinWithHostSpeaker();
    const std::vector<int16_t> heard = hear({{700, 0x7000}}, 3.0);
    const std::string path = steadyPart(heard, "tone.raw");
    ASSERT_FALSE(path.empty());
    const auto [hz, level] = libaudiotest::soxStat(path, kRate, 1);
    EXPECT_NEAR(hz, 700.0, 20.0);
    // ffmpeg's sine has an amplitude of 1/8: RMS 0.088 of full scale.
    EXPECT_NEAR(libaudiotest::db(level / 0.0884), 0.0, 1.0);
    ASSERT_TRUE(recorder().waitForCallbacks("onGroupRxStarted", 1));
}

// ffmpeg sets the marker bit on every Opus packet; a receiver that took
// each one as a new talk spurt would restart its queue on every packet and
// play silence.
TEST_F(HostHeardAudioTest, OpusFromFfmpegWithEveryPacketMarkedIsHeard) {
    joinWithHostSpeaker();
    const std::vector<int16_t> heard = hear({{700, 0x7100, true}}, 3.0);
    const std::string path = steadyPart(heard, "opus.raw");
    ASSERT_FALSE(path.empty());
    EXPECT_NEAR(libaudiotest::soxStat(path, kRate, 1).first, 700.0, 20.0);
}

TEST_F(HostHeardAudioTest, ARuleMutesOneOfTwoTalkersBySsrc) {
    joinWithHostSpeaker();
    // Each round's talkers are new to the group; the rule names one by SSRC.
    struct Round {
        int mutedHz;
        int heardHz;
    };
    std::uint32_t round = 0;
    for (const Round& r : {Round{1000, 500}, Round{500, 1000}}) {
        SCOPED_TRACE("heard " + std::to_string(r.heardHz));
        ++round;
        const Sender low{500, 0x50000 + round};
        const Sender high{1000, 0x100000 + round};
        const std::uint32_t muted = r.mutedHz == low.hz ? low.ssrc : high.ssrc;
        const std::string rules = nlohmann::json{{"rxAudio", {{{"ssrc", muted}, {"muted", true}}}}}.dump();
        ASSERT_EQ(ONDRIX_OK, ondrixSetGroupRules("heard", rules.c_str()));
        const std::string path = steadyPart(hear({low, high}, 2.5), "two.raw");
        ASSERT_FALSE(path.empty());
        EXPECT_NEAR(libaudiotest::soxStat(path, kRate, 1).first, r.heardHz, 20.0);
        // Not a trace of the muted talker.
        const double heardPower = libaudiotest::tonePower(steady_, kRate, r.heardHz);
        const double mutedPower = libaudiotest::tonePower(steady_, kRate, r.mutedHz);
        EXPECT_GT(libaudiotest::db(std::sqrt(heardPower / std::max(mutedPower, 1e-9))), 30.0);
    }
}

}  // namespace
}  // namespace testhost
