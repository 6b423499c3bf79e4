// The shared-key UDP streamer against skus_peer.py, a python3 far end that
// seals and opens datagrams with its own cipher code, on 127.0.0.1: the
// counters and ciphers on the wire, the duplicate/late window, the wrap, the
// keepalive probes and answers, the refusals, and that no password or key
// byte reaches the log.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "crypto/KeyDerivation.h"
#include "foundation/BufferPool.h"
#include "foundation/Encoding.h"
#include "foundation/RateLimitedLog.h"
#include "foundation/RecordingLogger.h"
#include "foundation/ReferencedBuffer.h"
#include "net/RecordingReceiver.h"
#include "platform/Sockets.h"
#include "relay/ProtocolUtils.h"
#include "relay/SharedKeyUdpStreamer.h"
#include "relay/SkusDatagram.h"
#include "support/ProcessThreads.h"
#include "support/TestPaths.h"
#include "support/WaitLimits.h"
#include "SkusPeer.h"

namespace {

using testsupport::kHangLimitMs;

constexpr std::uint64_t kSession = kSkusPeerSession;
constexpr const char* kPassword = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

struct Mode {
    const char* name;
    int cryptoType;
    const char* password;
    int ivBytes;
};

class SkusTest : public testing::Test {
protected:
    void SetUp() override { setenv("VKL_DEBUG_UDP_STREAMER_IN_RELEASE", "1", 1); }
    void TearDown() override { unsetenv("VKL_DEBUG_UDP_STREAMER_IN_RELEASE"); }

    static std::string peerArguments(const Mode& m) {
        if (m.password[0] == '\0') {
            return "";
        }
        return "--crypto " + std::to_string(m.cryptoType) + " --password " + m.password + " --iv-bytes " +
               std::to_string(m.ivBytes) + " --pepper " + std::string(kKeyMaterialPepper);
    }
    std::unique_ptr<SharedKeyUdpStreamer> streamer(const Mode& m, int port, std::uint32_t lastCtr,
                                                   std::uint32_t keepaliveSecs = 15) {
        auto s = std::make_unique<SharedKeyUdpStreamer>("SKUS:", &receiver_, 7);
        SharedKeyUdpStreamer::Settings settings;
        settings.cryptoType = m.cryptoType;
        settings.password = m.password;
        settings.bytesInIvField = static_cast<std::uint16_t>(m.ivBytes);
        settings.peerAddress = "127.0.0.1";
        settings.peerPort = port;
        settings.family = platform::kFamilyIpv4;
        settings.sessionId = kSession;
        settings.transmitCounter = lastCtr;
        settings.keepaliveIntervalSecs = keepaliveSecs;
        s->configure(settings);
        s->setLogClock([this] { return logClockMs_.fetch_add(logClockStep_.load()); });
        return s;
    }
    // A relay frame as the link queues it: header in host order.
    ReferencedBuffer* frame(std::uint16_t op, std::uint32_t transaction, const std::string& payload) {
        std::string bytes(ProtocolUtils::kHeaderSize, '\0');
        bytes[0] = 1;
        const auto length = static_cast<std::uint16_t>(payload.size());
        std::memcpy(&bytes[2], &op, 2);
        std::memcpy(&bytes[4], &transaction, 4);
        std::memcpy(&bytes[8], &length, 2);
        bytes += payload;
        return pool_.allocate(bytes.data(), bytes.size());
    }
    static void expectNoSecretLogged(const testsupport::RecordingLogger& log, const char* password) {
        if (password[0] == '\0') {
            return;
        }
        std::string digits(password);
        digits.erase(std::remove(digits.begin(), digits.end(), ':'), digits.end());
        DerivedKey key{};
        ASSERT_TRUE(deriveKeyFromHexPassword(digits.c_str(), key));
        const std::string keyHex = Utils::bytesToHex(key.data(), key.size());
        for (const auto& l : log.lines()) {
            for (const std::string& secret : {std::string(password), keyHex}) {
                EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
            }
            EXPECT_EQ(l.message.find(keyHex.substr(0, 16)), std::string::npos) << l.message;
        }
    }

    // Starts `s` and answers the last of its start-up probes with a reply
    // numbered `counter`: true once the path is up (the receiver's
    // `connects`-th connection).
    bool connect(SharedKeyUdpStreamer& s, SkusPeer& peer, std::uint32_t counter, int connects) {
        if (!s.start()) {
            return false;
        }
        std::string probe;
        for (int i = 0; i < SharedKeyUdpStreamer::kStartupProbes; ++i) {
            const nlohmann::json d = peer.receive();
            if (d.contains("timeout")) {
                return false;
            }
            probe = d["payload"];
        }
        peer.send(2, counter, probe);
        return receiver_.waitFor(receiver_.connected, connects, testsupport::kHangLimitMs);
    }
    // A media datagram from the relay, its frame carrying the two bytes of
    // `marker` (the low 16 bits).
    static void sendMarked(SkusPeer& peer, std::uint32_t counter, std::uint32_t marker) {
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>(marker >> 8), static_cast<std::uint8_t>(marker)};
        peer.send(0, counter, "01000009000000000002" + Utils::bytesToHex(bytes, 2));
    }
    // The marker of the last datagram the receiver got (sendMarked), -1
    // when none.
    int lastMarker() {
        const auto datagrams = receiver_.datagrams();
        if (datagrams.empty() || datagrams.back().bytes.size() < 12) {
            return -1;
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(datagrams.back().bytes.data());
        return (bytes[10] << 8) | bytes[11];
    }
    // The payload of the last probe among the datagrams that reached `peer`
    // (waiting for the first).
    static std::string lastProbe(SkusPeer& peer) {
        std::string probe;
        for (nlohmann::json d = peer.receive(); !d.contains("timeout"); d = peer.receive(100)) {
            if (d.value("op", -1) == 1) {
                probe = d["payload"];
            }
        }
        return probe;
    }

    // The clock of the streamers' rate-limited lines. It moves a whole
    // interval at every reading, so every line is written, until a test
    // that looks at the limit sets the step to 0 and moves it itself.
    std::atomic<std::uint64_t> logClockMs_{0};
    std::atomic<std::uint64_t> logClockStep_{RateLimitedLog::kDefaultIntervalMs};

    testsupport::RecordingLogger log_;
    nettest::RecordingReceiver receiver_;
    BufferPool pool_;
};

const Mode kModes[] = {
    {"plain", 0, "", 0},
    {"aes-full-iv", 1, kPassword, 0},
    {"aes-indexed-iv", 2, kPassword, 64},
    {"chacha-full-iv", 3, kPassword, 0},
    {"chacha-indexed-iv", 4, "0a:1b:2c:3d:4e:5f:60:71", 64},
};

// ---------------------------------------------------------------------------

// The fingerprint of the datagram with `counter` sent by `sender`: 0 the
// relay, any other a forger, whose bytes differ from the relay's.
std::uint32_t printOf(std::uint32_t counter, std::uint8_t sender = 0) {
    std::uint8_t bytes[40] = {};
    std::memcpy(bytes, &counter, sizeof(counter));
    bytes[39] = sender;
    return Skus::fingerprint(bytes, sizeof(bytes));
}

// The window over the relay's counters, one sequence of datagrams per case
// from a new window: what each is (and, for a refused one, whether it is
// displaced: another datagram took its counter), then where the window
// stands. A datagram is the relay's own unless a step names a forger (its
// bytes differ); the same step twice is a network duplicate. A step marked
// as a reply answers one of the owner's probes, and the owner says so.
TEST(SkusCounterWindow, HoldsJumpsUntilConfirmedAndRefusesOnlyWhatWasTaken) {
    using Check = Skus::CounterWindow::Check;
    constexpr Check A = Check::kAccept, L = Check::kLate, C = Check::kConfirm, H = Check::kHold, T = Check::kTaken,
                    X = Check::kRefuse;
    constexpr std::uint32_t F = 100 + (1u << 30);  // 100 with bit 30 flipped
    constexpr std::uint32_t G = F + (1u << 29);    // and bit 29 too
    constexpr std::uint8_t kForger = 1;
    struct Step {
        std::uint32_t counter;
        Check expected;
        bool displaced = false;
        std::uint8_t sender = 0;
        bool reply = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint32_t last;
        std::size_t tracks;
        std::uint32_t held;
    };
    std::vector<Case> cases = {
        {"the first datagram, whatever its counter", {{77, A}}, 77, 1, 0},
        {"0 is refused, also as the first datagram", {{0, X}, {0, X}, {5, A}, {0, X}}, 5, 1, 0},
        {"within the window; 0, duplicates and ones before the first refused",
         {{100, A}, {101, A}, {101, T}, {99, X}, {0, X}, {125, A}, {125, T}, {120, L}, {120, T}},
         125, 1, 0},
        {"reordered within the window: each taken once, in any order",
         {{100, A}, {102, A}, {101, L}, {106, A}, {104, L}, {103, L}, {105, L}, {107, A}, {103, T}, {106, T}},
         107, 1, 0},
        {"a copy 16 ahead is taken; the relay's with its counter is refused, displaced",
         {{100, A}, {116, A, false, kForger}, {101, L}, {115, L}, {116, T, true}, {117, A}, {101, T}}, 117, 1, 0},
        {"a copy at the relay's next counter takes it: the relay's is displaced, a duplicate of either is not",
         {{100, A}, {101, A, false, kForger}, {101, T, true}, {102, A}, {101, T, false, kForger}, {102, T}, {103, A},
          {102, T, true, kForger}, {104, A}, {105, A, false, kForger}, {106, A}, {105, T, true}, {106, T}},
         106, 1, 0},
        {"more than 24 late: held, dropped when another is taken first, taken with the next that follows it",
         {{100, A}, {120, A}, {126, A}, {101, H}, {127, A}, {101, H}, {102, C}, {101, T}, {102, T}, {127, T}},
         127, 2, 0},
        {"the skipped counters of a confirmed jump and of the track it left are taken",
         {{100, A}, {102, A}, {200, H}, {203, C}, {201, L}, {202, L}, {101, L}, {201, T}, {101, T}, {103, A}},
         103, 2, 0},
        {"a lone jump is held and costs nothing", {{100, A}, {F, H}, {101, A}, {102, A}, {F, H}, {103, A}}, 103, 1, 0},
        {"a jump is confirmed by the next datagram taken, if it follows",
         {{100, A}, {200, H}, {201, C}, {202, A}, {200, T}, {201, T}, {202, T}},
         100, 2, 0},
        {"a newer jump replaces the held one", {{100, A}, {200, H}, {5000, H}, {201, H}, {202, C}}, 100, 2, 0},
        {"a forged pair confirms, and the relay's track goes on beside it",
         {{100, A}, {F, H, false, kForger}, {F + 1, C, false, kForger}, {101, A}, {102, A}, {F + 2, A, false, kForger},
          {103, A}, {F + 1, T, false, kForger}, {101, T}},
         103, 2, 0},
        {"the relay's track goes through a forged track's counters: only those taken are refused",
         {{100, A}, {130, H, false, kForger}, {131, C, false, kForger}, {110, A}, {120, A}, {129, A}, {130, T, true},
          {131, T, true}, {132, A}},
         132, 2, 0},
        {"a held jump the window passes is dropped", {{100, A}, {140, H}, {120, A}}, 120, 1, 0},
        {"two forged pairs leave the relay's track, and replays stay refused",
         {{100, A}, {101, A}, {F, H, false, kForger}, {F + 1, C, false, kForger}, {G, H, false, kForger},
          {G + 1, C, false, kForger}, {102, A}, {100, T}, {101, T}, {102, T}, {F, T, false, kForger},
          {F + 1, T, false, kForger}, {G + 1, T, false, kForger}, {103, A}},
         103, 3, 0},
        {"forged copies among the relay's datagrams are never taken",
         {{100, A}, {148, H}, {101, A}, {102, A}, {153, H}, {103, A}, {158, H}, {104, A}, {163, H}, {105, A}},
         105, 1, 0},
        {"the wrap: 0xFFFFFFFF is followed by 1, never 0",
         {{0xFFFFFFFEu, A}, {0xFFFFFFFFu, A}, {0, X}, {1, A}, {2, A}, {0xFFFFFFFFu, T}},
         2, 1, 0},
        {"within the window across the wrap", {{0xFFFFFFF0u, A}, {3, A}}, 3, 1, 0},
        {"reordered across the wrap",
         {{0xFFFFFFFEu, A}, {2, A}, {1, L}, {0xFFFFFFFFu, L}, {0, X}, {0xFFFFFFFFu, T}, {1, T}, {0xFFFFFFFEu, T}},
         2, 1, 0},
        {"a jump across the wrap", {{0xFFFFFFF0u, A}, {40, H}, {41, C}, {42, A}}, 0xFFFFFFF0u, 2, 0},
        {"half the counters away is held like any other", {{100, A}, {100 + 0x80000000u, H}, {101, A}}, 101, 1, 0},
        {"the first datagram far from the relay's: the relay's start a track of their own",
         {{F, A, false, kForger}, {100, H}, {101, C}, {99, X}, {102, A}, {F, T, false, kForger}, {100, T}}, F, 2, 0},
    };
    {
        // The reorder boundary: a datagram that overtakes 23 of the relay's
        // is taken and they after it; one that overtakes 24 is 25 ahead,
        // held, and dropped when the first of them is taken.
        Case early23{"23 places early", {{100, A}, {124, A}}, 124, 1, 0};
        Case early24{"24 places early", {{100, A}, {125, H}}, 124, 1, 0};
        for (std::uint32_t c = 101; c <= 123; ++c) {
            early23.steps.push_back({c, L});
            early24.steps.push_back({c, A});
        }
        early24.steps.push_back({124, A});
        cases.push_back(early23);
        cases.push_back(early24);
        // A real jump's track becomes the anchor at the relay's reply on
        // it, and forged datagrams on a track of their own never make it
        // the anchor, however many they are: then forged pairs cannot push
        // the relay's track out.
        cases.push_back({"a real jump's track becomes the anchor at the relay's reply",
                         {{100, A}, {200, H}, {201, C}, {202, A}, {203, A, false, 0, true}, {204, A}},
                         204, 2, 0});
        Case farTrack{"64 forged datagrams on a far track, then pairs: the relay's track stays the anchor",
                      {{100, A}, {F, H, false, kForger}, {F + 1, C, false, kForger}}, 104, 3, 0};
        for (std::uint32_t c = F + 2; c < F + 2 + Skus::CounterWindow::kPrints; ++c) {
            farTrack.steps.push_back({c, A, false, kForger});
        }
        farTrack.steps.push_back({101, A});
        for (const std::uint32_t pair : {G, G + 1000}) {
            farTrack.steps.push_back({pair, H, false, kForger});
            farTrack.steps.push_back({pair + 1, C, false, kForger});
        }
        farTrack.steps.insert(farTrack.steps.end(), {{102, A}, {103, A}, {104, A}});
        cases.push_back(farTrack);
        // Copies at the relay's next counters (one, or a run of 24), then
        // as many forged datagrams on a far track as a track keeps prints:
        // the relay's datagrams with the copies' counters are displaced.
        for (const std::uint32_t run : {1u, 24u}) {
            Case copies{run == 1 ? "a copy at the relay's next counter, then 64 on a far track"
                                 : "copies at the relay's next 24 counters, then 64 on a far track",
                        {{100, A}}, 100 + run + 1, 2, 0};
            for (std::uint32_t c = 101; c <= 100 + run; ++c) {
                copies.steps.push_back({c, A, false, kForger});
            }
            copies.steps.insert(copies.steps.end(), {{F, H, false, kForger}, {F + 1, C, false, kForger}});
            for (std::uint32_t c = F + 2; c < F + 2 + Skus::CounterWindow::kPrints; ++c) {
                copies.steps.push_back({c, A, false, kForger});
            }
            for (std::uint32_t c = 101; c <= 100 + run; ++c) {
                copies.steps.push_back({c, T, true});
            }
            copies.steps.push_back({100 + run + 1, A});
            cases.push_back(copies);
        }
        // A path that sends every datagram again 70 later (and some 10
        // later): no duplicate is displaced, beyond the prints kept or
        // within them.
        Case twice{"every datagram twice, 70 later", {}, 269, 1, 0};
        for (std::uint32_t c = 100; c < 270; ++c) {
            twice.steps.push_back({c, A});
            if (c >= 170) {
                twice.steps.push_back({c - 70, T});
            }
            if (c % 3 == 0 && c >= 110) {
                twice.steps.push_back({c - 10, T});
            }
        }
        cases.push_back(twice);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Skus::CounterWindow window;
        for (const Step& step : c.steps) {
            const Check check = window.check(step.counter);
            const std::uint32_t print = printOf(step.counter, step.sender);
            EXPECT_EQ(check, step.expected) << step.counter;
            if (Skus::CounterWindow::refuses(check)) {
                EXPECT_EQ(window.displaced(step.counter, print), step.displaced) << step.counter;
            }
            window.apply(step.counter, check, print);
            if (step.reply) {
                window.anchorOn(step.counter);
            }
        }
        EXPECT_EQ(window.last(), c.last);
        EXPECT_EQ(window.tracks(), c.tracks);
        EXPECT_EQ(window.held(), c.held);
    }
    EXPECT_EQ(Skus::nextCounter(0xFFFFFFFFu), 1u);
    EXPECT_EQ(Skus::nextCounter(41u), 42u);
}

// Forged pairs far apart, more than the record keeps ranges for: the ranges
// stay within their bound, the gaps farthest ahead of the relay's track
// become closed (their counters refused, never claimed taken) but not those
// the newest pairs' tracks reach, nothing is taken twice, and the relay's
// track goes on throughout.
TEST(SkusCounterWindow, ARecordWithinItsBoundClosesGapsButNeverClaimsThemTaken) {
    using Check = Skus::CounterWindow::Check;
    Skus::CounterWindow window;
    std::uint32_t relay = 100;
    window.apply(relay, window.check(relay), printOf(relay));
    std::set<std::uint32_t> taken{relay};
    const auto feed = [&](std::uint32_t counter) {
        const Check check = window.check(counter);
        if (check == Check::kTaken) {
            EXPECT_EQ(taken.count(counter), 1u) << counter;
        }
        if (!Skus::CounterWindow::refuses(check) && check != Check::kHold) {
            EXPECT_TRUE(taken.insert(counter).second) << counter;
            if (check == Check::kConfirm) {
                EXPECT_TRUE(taken.insert(window.held()).second) << window.held();
            }
        }
        window.apply(counter, check, printOf(counter, counter >= 100000 ? 1 : 0));
        return check;
    };
    for (std::uint32_t k = 0; k < 2 * Skus::CounterWindow::kRanges; ++k) {
        const std::uint32_t pair = 100000 + 100 * k;
        EXPECT_EQ(feed(pair), Check::kHold);
        EXPECT_EQ(feed(pair + 1), Check::kConfirm);
        relay = Skus::nextCounter(relay);
        EXPECT_EQ(feed(relay), Check::kAccept) << relay;
        EXPECT_LE(window.ranges(), Skus::CounterWindow::kRanges);
    }
    EXPECT_EQ(window.last(), relay);
    // Nearest the relay's track nothing was closed.
    EXPECT_EQ(window.check(100050), Check::kHold);
    EXPECT_EQ(window.check(100000), Check::kTaken);
    // Between two of the latest pairs: closed, so refused, but not as taken;
    // beside the newest, whose tracks reach them, open.
    const std::uint32_t lastPair = 100000 + 100 * (2 * Skus::CounterWindow::kRanges - 1);
    EXPECT_EQ(window.check(lastPair - 250), Check::kRefuse);
    EXPECT_EQ(window.check(lastPair - 300), Check::kRefuse);
    EXPECT_EQ(window.check(lastPair), Check::kTaken);
    EXPECT_EQ(window.check(lastPair - 50), Check::kHold);
    for (std::uint32_t c = 100; c <= relay; ++c) {
        EXPECT_EQ(window.check(c), Check::kTaken) << c;
    }
}

// Forged pairs far apart (a million apart, more than the record keeps
// ranges for), then pairs near the relay's counter, and more far pairs
// after them: the relay's datagrams that follow are refused only where a
// near pair took their counters (each displaced), never because a gap they
// go on into was closed.
TEST(SkusCounterWindow, FarForgedPairsNeverCloseTheGapTheRelaysTrackGoesOnInto) {
    using Check = Skus::CounterWindow::Check;
    struct Case {
        const char* name;
        std::vector<std::uint32_t> near;  // each pair's distance ahead of the relay's last
        std::uint32_t farAfter;           // far pairs after the near ones
    } const cases[] = {
        {"a pair 30 ahead", {30}, 0},
        {"a pair 30 ahead, then far pairs", {30}, 3},
        {"a pair 100 ahead, then far pairs", {100}, 3},
        {"pairs 30 and 60 ahead", {30, 60}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Skus::CounterWindow window;
        std::uint32_t relay = 100;
        const auto feed = [&](std::uint32_t counter, std::uint8_t sender) {
            const std::uint32_t print = printOf(counter, sender);
            const Check check = window.check(counter);
            const bool displaced = Skus::CounterWindow::refuses(check) && window.displaced(counter, print);
            window.apply(counter, check, print);
            EXPECT_LE(window.ranges(), Skus::CounterWindow::kRanges);
            return std::make_pair(check, displaced);
        };
        const auto relayNext = [&] {
            relay = Skus::nextCounter(relay);
            return feed(relay, 0);
        };
        const auto pair = [&](std::uint32_t at) {
            EXPECT_EQ(feed(at, 1).first, Check::kHold) << at;
            EXPECT_EQ(feed(at + 1, 1).first, Check::kConfirm) << at + 1;
        };
        feed(relay, 0);
        std::uint32_t far = 0;
        for (; far < 70; ++far) {
            pair(relay + 1000000 * (far + 1));
            EXPECT_EQ(relayNext().first, Check::kAccept);
        }
        std::set<std::uint32_t> forged;
        for (const std::uint32_t ahead : c.near) {
            pair(relay + ahead);
            forged.insert({relay + ahead, relay + ahead + 1});
        }
        for (std::uint32_t k = 0; k < c.farAfter; ++k, ++far) {
            pair(relay + 1000000 * (far + 1));
        }
        std::size_t refused = 0;
        for (int i = 0; i < 300; ++i) {
            const auto [check, displaced] = relayNext();
            if (Skus::CounterWindow::refuses(check)) {
                ++refused;
                EXPECT_EQ(check, Check::kTaken) << relay;
                EXPECT_TRUE(displaced) << relay;
                EXPECT_EQ(forged.count(relay), 1u) << relay;
            }
        }
        EXPECT_EQ(refused, forged.size());
        EXPECT_EQ(window.last(), relay);
    }
}

// A forged datagram whose counter is 1 to 24 ahead (a copy of a captured
// datagram with low counter bits flipped) is taken at once, as the relay's
// own would be: it then costs itself and the relay's datagram with its
// counter, no more. Every relay datagram it skipped is still taken, in
// order or reordered within the window, and across the wrap.
TEST(SkusCounterWindow, ASmallForgedJumpCostsOnlyTheRelaysDatagramWithItsCounter) {
    using Check = Skus::CounterWindow::Check;
    for (const std::uint32_t start : {100u, 0xFFFFFFF0u}) {
        for (std::uint32_t jump = 1; jump <= static_cast<std::uint32_t>(Skus::kResyncGap); ++jump) {
            for (const bool reordered : {false, true}) {
                SCOPED_TRACE(testing::Message() << "start " << start << ", jump " << jump
                                                << (reordered ? ", pairs swapped" : ""));
                Skus::CounterWindow window;
                window.apply(start, window.check(start), printOf(start));
                std::uint32_t forged = start;
                for (std::uint32_t i = 0; i < jump; ++i) {
                    forged = Skus::nextCounter(forged);
                }
                window.apply(forged, window.check(forged), printOf(forged, 1));
                // The relay's next 40 datagrams, each pair swapped on the way
                // when `reordered`.
                std::vector<std::uint32_t> relay;
                for (std::uint32_t c = Skus::nextCounter(start); relay.size() < 40; c = Skus::nextCounter(c)) {
                    relay.push_back(c);
                }
                for (std::size_t i = 0; reordered && i + 1 < relay.size(); i += 2) {
                    std::swap(relay[i], relay[i + 1]);
                }
                for (const std::uint32_t counter : relay) {
                    const Check check = window.check(counter);
                    if (counter == forged) {
                        EXPECT_EQ(check, Check::kTaken) << counter;
                    } else {
                        EXPECT_TRUE(check == Check::kAccept || check == Check::kLate) << counter;
                    }
                    window.apply(counter, check, printOf(counter));
                }
                EXPECT_EQ(window.last(), reordered ? relay[relay.size() - 2] : relay.back());
                EXPECT_EQ(window.check(forged), Check::kTaken) << "a replay of the forged one";
            }
        }
    }
}

// The probes' ledger beside the window, over bare counters, as the
// streamer drives them: each datagram is checked and applied as
// readDatagram does, read for the probes, and the anchor moved where the
// ledger says. Steps are probes (at a new time, or in the last one's
// millisecond), media datagrams and replies echoing the time of the n-th
// probe (from 1), the relay's own or a forger's copy (other bytes, the same payload: a
// counter moved by bit flips); each says what it answered, restored and
// moved. A forger copies only what the relay sent, so its copy of a reply
// comes after the reply; a relay that truly jumped sends nothing more on its
// old track.
TEST(SkusProbeLedger, OnlyTheFirstArrivalAnswersAndOnlyWhereTheRelaySentItMovesAnything) {
    enum Kind { kProbe, kSameTime, kMedia, kReply };
    constexpr std::uint8_t kForger = 1;
    constexpr std::uint32_t F = 3000000;  // a forged pair's far track
    struct Step {
        Kind kind;
        std::uint32_t counter = 0;
        std::size_t probe = 0;  // a reply: the probe whose time it echoes
        std::uint8_t sender = 0;
        bool answers = false;
        bool restores = false;
        bool moves = false;
    };
    const auto media = [](std::uint32_t counter, std::uint8_t sender = 0) { return Step{kMedia, counter, 0, sender}; };
    const auto run = [&](std::vector<Step>& steps, std::uint32_t first, std::uint32_t last, std::uint8_t sender) {
        for (std::uint32_t c = first; c <= last; ++c) {
            steps.push_back(media(c, sender));
        }
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::uint32_t last;  // the anchor's last counter at the end
    };
    std::vector<Case> cases;
    {
        // The relay's reply comes after a forged copy took its counter: it
        // is refused but answers; moved onto a forged pair's track, it is
        // taken there and answers nothing, so the relay's track stays the
        // anchor.
        Case steal{"a reply whose counter a copy took, then moved onto a far track", {}, 111};
        run(steal.steps, 100, 110, 0);
        steal.steps.push_back({kProbe});
        steal.steps.push_back(media(111, kForger));
        steal.steps.push_back({kReply, 111, 1, 0, true});
        steal.steps.insert(steal.steps.end(), {media(F, kForger), media(F + 1, kForger), {kReply, F + 2, 1, kForger}});
        cases.push_back(steal);
        // The same with the moved copy first (a forger on the path that
        // holds the reply back): it answers and is taken, which brings a
        // left path back, but the relay's track took datagrams since the
        // probe went, so the anchor stays.
        Case first{"a moved copy that overtakes the reply", {}, 112};
        run(first.steps, 100, 110, 0);
        first.steps.insert(first.steps.end(), {{kProbe}, media(111), media(F, kForger), media(F + 1, kForger),
                                               {kReply, F + 2, 1, kForger, true, true}, {kReply, 112, 1}});
        cases.push_back(first);
    }
    cases.push_back({"the relay's reply on its track answers once; a copy of it, later, nowhere",
                     {media(100), {kProbe}, {kReply, 101, 1, 0, true, true, true}, media(F, kForger),
                      media(F + 1, kForger), {kReply, F + 2, 1, kForger}, {kReply, 102, 1, kForger}, media(103)},
                     103});
    cases.push_back({"a relay that truly jumped: its reply on the new track moves the anchor",
                     {media(100), media(101), media(1000101), {kProbe}, media(1000102),
                      {kReply, 1000103, 1, 0, true, true, true}, media(1000104)},
                     1000104});
    cases.push_back({"a jump after the probe went: its reply moves the anchor only at the next probe",
                     {media(100), {kProbe}, media(101), media(1000101), media(1000102),
                      {kReply, 1000103, 1, 0, true, true}, {kProbe}, {kReply, 1000104, 2, 0, true, true, true}},
                     1000104});
    cases.push_back({"a held answer moves the anchor once the next datagram confirms it",
                     {media(100), {kProbe}, {kReply, 5000, 1, 0, true}, {kMedia, 5001, 0, 0, false, true, true}},
                     5001});
    cases.push_back({"a held answer dropped moves nothing, nor does a copy held at its counter",
                     {media(100), {kProbe}, {kReply, 5000, 1, 0, true}, media(101), {kReply, 5000, 1, kForger},
                      media(5001, kForger), media(102)},
                     102});
    cases.push_back({"probes within one millisecond carry times of their own: each reply answers its own",
                     {media(100), {kProbe}, {kSameTime}, {kReply, 101, 2, 0, true, true, true}, {kReply, 102, 2},
                      {kReply, 103, 1, 0, true, true}},
                     103});
    {
        Case ninth{"only the latest probes are awaited", {media(100)}, 101};
        for (std::size_t i = 0; i <= Skus::ProbeLedger::kAwaited; ++i) {
            ninth.steps.push_back({kProbe});
        }
        ninth.steps.push_back({kReply, 101, 1});
        ninth.steps.push_back({kReply, 102, 2, 0, true, true});
        ninth.last = 102;
        cases.push_back(ninth);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Skus::CounterWindow window;
        Skus::ProbeLedger probes;
        std::vector<std::uint64_t> times;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            if (step.kind == kProbe || step.kind == kSameTime) {
                const std::uint64_t now = step.kind == kProbe ? 1000 + 10 * times.size() : times.back();
                times.push_back(probes.sent(now, window.anchorTakes()));
                continue;
            }
            Skus::Datagram d;
            d.session = kSession;
            d.encrypted = true;
            d.counter = step.counter;
            d.check = window.check(step.counter);
            std::uint64_t time = 0;
            if (step.kind == kReply) {
                d.op = Skus::kOpReply;
                time = times.at(step.probe - 1);
                d.payload = reinterpret_cast<const std::uint8_t*>(&time);
                d.payloadLength = sizeof(time);
            }
            const std::uint64_t takes = window.anchorTakes();
            Skus::Verdict verdict = Skus::Verdict::kAccepted;
            if (Skus::CounterWindow::refuses(d.check)) {
                verdict = Skus::Verdict::kCounterRefused;
                d.refusedOfSession = true;
            } else {
                d.held = d.check == Skus::CounterWindow::Check::kConfirm ? window.held() : 0;
                window.apply(step.counter, d.check, printOf(step.counter, step.sender));
                verdict = d.check == Skus::CounterWindow::Check::kHold ? Skus::Verdict::kHeld : verdict;
            }
            const Skus::ProbeLedger::Outcome outcome = probes.read(d, verdict, kSession, takes);
            EXPECT_EQ(outcome.answered, step.answers);
            EXPECT_EQ(outcome.restores, step.restores);
            EXPECT_EQ(outcome.anchorOn != 0, step.moves);
            if (outcome.anchorOn != 0) {
                window.anchorOn(outcome.anchorOn);
            }
        }
        EXPECT_EQ(window.last(), c.last);
    }
}

// Each cipher and IV form: probes and frames reach the peer with the right
// session and consecutive counters, the frame header in network order; the
// peer's reply connects the path, and its datagrams pass the counter window.
TEST_F(SkusTest, EveryModeCarriesProbesFramesAndCountersBothWays) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        testsupport::RecordingLogger log;  // this mode's lines only
        const bool encrypted = m.password[0] != '\0';
        SkusPeer peer(peerArguments(m));
        ASSERT_GT(peer.port(), 0);
        const int connectedBefore = receiver_.connected.load();
        const std::size_t datagramsBefore = receiver_.datagrams().size();
        auto s = streamer(m, peer.port(), 1000);
        ASSERT_TRUE(s->start());

        std::string probePayload;
        for (int i = 0; i < SharedKeyUdpStreamer::kStartupProbes; ++i) {
            const auto d = peer.receive();
            ASSERT_FALSE(d.contains("timeout"));
            ASSERT_FALSE(d.contains("error")) << d.dump();
            EXPECT_EQ(d["op"], 1);
            EXPECT_EQ(d["session"].get<std::uint64_t>(), kSession);
            EXPECT_EQ(d["payload"].get<std::string>().size(), 16u);
            if (encrypted) {
                EXPECT_EQ(d["counter"].get<std::uint32_t>(), 1001u + i);
                if (m.ivBytes == 0) {
                    EXPECT_EQ(d["raw"].get<std::string>().size() % 2, 0u);
                }
            } else {
                EXPECT_EQ(d["size"], 19);
            }
            probePayload = d["payload"];
        }
        EXPECT_FALSE(s->isConnected());

        // The reply (op 2 echoing the probe) connects the path.
        peer.send(2, 100, probePayload);
        ASSERT_TRUE(receiver_.waitFor(receiver_.connected, connectedBefore + 1, kHangLimitMs));
        EXPECT_TRUE(testsupport::waitFor([&] { return s->isConnected(); }));
        EXPECT_EQ(receiver_.lastContext.load(), 7u);

        ReferencedBuffer* f = frame(9, 0x01020304, "\x12\x34hello");
        s->enqueue(f);
        f->release();
        const auto media = peer.receive();
        EXPECT_EQ(media["op"], 0);
        EXPECT_EQ(media["payload"], "0100000901020304000712" "3468656c6c6f");
        if (encrypted) {
            EXPECT_EQ(media["counter"].get<std::uint32_t>(), 1006u);
        }

        // 101 accepted; 101 again and 99 refused; 130 held, then taken with
        // 131, which confirms the jump.
        const std::string frameHex = "01000009000000000002abcd";
        for (std::uint32_t counter : {101u, 101u, 99u, 130u, 131u}) {
            peer.send(0, counter, frameHex);
        }
        const std::size_t expected = encrypted ? 3 : 5;
        ASSERT_TRUE(receiver_.waitForDatagrams(datagramsBefore + expected, kHangLimitMs));
        const auto got = receiver_.datagrams();
        EXPECT_EQ(got.back().bytes, std::string("\x01\x00\x00\x09\x00\x00\x00\x00\x00\x02\xab\xcd", 12));
        if (encrypted) {
            EXPECT_EQ(log.count("duplicate/replayed or late packet ctr=101 lastCtr=101"), 1u);
            EXPECT_EQ(log.count("duplicate/replayed or late packet ctr=99 lastCtr=101"), 1u);
            EXPECT_EQ(log.count("SKU UDP ctr jump held bytesRead="), 1u);
            EXPECT_EQ(log.count("SKU UDP ctr resync bytesRead="), 1u);
            EXPECT_EQ(log.count("lastCtr=101 newCtr=130"), 2u);
        }
        ASSERT_TRUE(s->stop());
        EXPECT_TRUE(receiver_.waitFor(receiver_.disconnected, connectedBefore + 1, kHangLimitMs));
        EXPECT_FALSE(s->isRunning());
        expectNoSecretLogged(log, m.password);
    }
}

// The counter after 0xFFFFFFFF is 1 on both sides: the probes wrap, and a
// receiver that last saw 0xFFFFFFFF refuses 0 and accepts 1.
TEST_F(SkusTest, CountersWrapAfterTheLargestValue) {
    const Mode m = kModes[1];
    SkusPeer peer(peerArguments(m));
    ASSERT_GT(peer.port(), 0);
    auto s = streamer(m, peer.port(), 0xFFFFFFFEu);
    ASSERT_TRUE(s->start());
    const std::uint32_t expected[] = {0xFFFFFFFFu, 1, 2, 3, 4};
    for (std::uint32_t counter : expected) {
        const auto d = peer.receive();
        ASSERT_FALSE(d.contains("timeout"));
        EXPECT_EQ(d["counter"].get<std::uint32_t>(), counter);
    }
    peer.send(0, 0xFFFFFFFFu, "01000009000000000002aaaa");
    peer.send(0, 0, "01000009000000000002bbbb");
    peer.send(0, 1, "01000009000000000002cccc");
    ASSERT_TRUE(receiver_.waitForDatagrams(2, kHangLimitMs));
    EXPECT_TRUE(log_.mentions("duplicate/replayed or late packet ctr=0 lastCtr=4294967295"));
    EXPECT_EQ(receiver_.datagrams().back().bytes.substr(10), "\xcc\xcc");
    s->stop();
}

// Datagrams the streamer must drop without losing its socket: too short, a
// reply without its 8 bytes, another port of the server, another session
// (its counter far ahead, which must not move this session's), another
// version, an op it does not take, a sealed datagram that does not open.
// The last, valid one still arrives.
TEST_F(SkusTest, BadDatagramsAreDroppedWithTheirLines) {
    for (const Mode& m : {kModes[0], kModes[1]}) {
        SCOPED_TRACE(m.name);
        testsupport::RecordingLogger log;  // this mode's lines only
        SkusPeer peer(peerArguments(m));
        ASSERT_GT(peer.port(), 0);
        const std::size_t before = receiver_.datagrams().size();
        auto s = streamer(m, peer.port(), 10);
        ASSERT_TRUE(s->start());
        ASSERT_FALSE(peer.receive().contains("timeout"));
        if (m.password[0] == '\0') {
            peer.ask("raw 01000011223344556677");  // 10 bytes
            peer.ask("raw 0100021122334455667788");  // op 2, no payload
            peer.ask("raw 0200001122334455667788");  // version 2
        } else {
            peer.ask("raw 00112233445566778899aabbccddeeff");              // 16 bytes
            peer.ask("raw " + std::string(64, 'e'));                       // does not open
            peer.send(2, 20, "");                                           // reply without its time
        }
        peer.ask("other 0100001122334455667788010000090000000000020000");
        peer.send(0, 1000, "01000009000000000002dddd", kSession + 1);
        peer.send(1, 31, "0000000000000000");
        peer.send(0, 32, "01000009000000000002eeee");
        ASSERT_TRUE(receiver_.waitForDatagrams(before + 1, kHangLimitMs));
        EXPECT_EQ(receiver_.datagrams().back().bytes.substr(10), "\xee\xee");
        EXPECT_EQ(receiver_.datagrams().size(), before + 1);
        if (m.password[0] == '\0') {
            EXPECT_TRUE(log.mentions("bytesRead=10 but not sufficient"));
            EXPECT_TRUE(log.mentions("bytesRead=11 but unsupported version 2"));
        } else {
            EXPECT_TRUE(log.mentions("bytesRead=16 but not sufficient"));
            EXPECT_TRUE(log.mentions("decryption failure"));
        }
        EXPECT_TRUE(log.mentions("received session 1234605616436508553 does not match active session "
                                  "1234605616436508552"));
        EXPECT_TRUE(log.mentions("invalid op 1 from session=1234605616436508552"));
        s->stop();
    }
}

// Forged copies of a captured datagram among the relay's own, per cipher
// and IV form: flipped bits move a copy's counter without the key (it lies
// in the first cipher block, and nothing is authenticated). A copy whose
// counter jumps far ahead is held: alone it costs only itself, and the
// relay's datagrams after it are taken. A real jump (more of the relay's
// datagrams lost than the window spans) is followed at the next datagram,
// which confirms it; the held datagram is delivered then, first. A copy 16
// ahead is taken at once, like any counter within the window, and costs
// only the relay's datagram whose counter it took: those it skipped are
// taken after it all the same (two of them reordered on the way). Copies
// far ahead that keep coming among the relay's datagrams (one after every
// 5th or 17th, each that far ahead of the relay's last), which would
// confirm each other, are never taken: each is dropped when the relay's
// next is taken, so the relay's datagrams are all taken, also once their
// counters reach the copies'. 0 is never taken, also as the first counter.
TEST_F(SkusTest, ForgedCounterJumpsCostAtMostTheRelaysDatagramWithTheirCounter) {
    struct Sent {
        std::uint32_t counter;
        std::uint16_t marker;  // the frame's two payload bytes
    };
    struct Case {
        std::string name;
        std::vector<Sent> sent;
        std::vector<std::uint16_t> heard;
        std::vector<std::string> lines;
        std::size_t refused;
        bool oneMode = false;  // the window alone is in question: one cipher does
    };
    Case small{"a copy 16 ahead", {{100, 100}, {116, 100}}, {100, 100}, {"late packet ctr=116 lastCtr=116"}, 1};
    for (std::uint16_t counter = 101; counter <= 130; ++counter) {
        small.sent.push_back({counter, counter});
    }
    std::swap(small.sent[6], small.sent[7]);  // 105 after 106
    for (const Sent& d : small.sent) {
        if (d.counter > 100 && d.counter != 116) {
            small.heard.push_back(d.marker);
        }
    }
    std::vector<Case> cases = {
        {"counter 0, also as the first",
         {{0, 0xc001}, {0, 0xc002}, {5, 0xc003}, {0, 0xc004}, {6, 0xc005}},
         {0xc003, 0xc005},
         {"late packet ctr=0 lastCtr=0", "late packet ctr=0 lastCtr=5"},
         3},
        {"a copy 2^30 ahead, then a real jump",
         {{100, 0xa001}, {100 + (1u << 30), 0xf001}, {101, 0xa002}, {102, 0xa003}, {300, 0xb001}, {301, 0xb002},
          {302, 0xb003}},
         {0xa001, 0xa002, 0xa003, 0xb001, 0xb002, 0xb003},
         {"SKU UDP ctr jump held bytesRead=", "lastCtr=100 newCtr=" + std::to_string(100 + (1u << 30)),
          "SKU UDP ctr resync bytesRead=", "lastCtr=102 newCtr=300"},
         0},
        small,
    };
    for (const std::uint32_t jump : {25u, 48u, 100u, 1u << 20, 1u << 31}) {
        for (const std::uint32_t every : {5u, 17u}) {
            Case among{"copies " + std::to_string(jump) + " ahead after every " + std::to_string(every) +
                           "th of the relay's datagrams",
                       {}, {}, {}, 0, true};
            for (std::uint16_t counter = 100; counter <= 220; ++counter) {
                among.sent.push_back({counter, counter});
                among.heard.push_back(counter);
                if (counter % every == 0) {
                    among.sent.push_back({counter + jump, 0xf00d});
                }
            }
            cases.push_back(among);
        }
    }
    const auto hex = [](std::uint16_t marker) {
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>(marker >> 8), static_cast<std::uint8_t>(marker)};
        return Utils::bytesToHex(bytes, 2);
    };
    for (const Case& c : cases) {
        for (const Mode& m : kModes) {
            if (m.password[0] == '\0' || (c.oneMode && m.cryptoType != 3)) {
                continue;
            }
            SCOPED_TRACE(c.name + ", " + m.name);
            testsupport::RecordingLogger log;  // this case's lines only
            SkusPeer peer(peerArguments(m));
            ASSERT_GT(peer.port(), 0);
            const std::size_t before = receiver_.datagrams().size();
            auto s = streamer(m, peer.port(), 10);
            ASSERT_TRUE(s->start());
            ASSERT_FALSE(peer.receive().contains("timeout"));
            std::vector<std::string> expected;
            for (const Sent& d : c.sent) {
                peer.send(0, d.counter, "01000009000000000002" + hex(d.marker));
            }
            for (std::uint16_t marker : c.heard) {
                expected.push_back(hex(marker));
            }
            // The relay's last datagram is taken whatever came before it.
            std::vector<std::string> got;
            ASSERT_TRUE(testsupport::waitFor([&] {
                got.clear();
                const auto datagrams = receiver_.datagrams();
                for (std::size_t i = before; i < datagrams.size(); ++i) {
                    got.push_back(
                        Utils::bytesToHex(reinterpret_cast<const std::uint8_t*>(datagrams[i].bytes.data()) + 10, 2));
                }
                return !got.empty() && got.back() == expected.back();
            }));
            EXPECT_EQ(got, expected);
            for (const std::string& line : c.lines) {
                EXPECT_TRUE(log.mentions(line)) << line;
            }
            EXPECT_EQ(log.count("duplicate/replayed or late packet"), c.refused);
            EXPECT_EQ(receiver_.disconnected.load(), receiver_.connected.load() - 1);
            s->stop();
        }
    }
}

// A jump held while the relay sends nothing else is confirmed by the reply
// to the probe the streamer sends at once, not only at the relay's next
// datagram of its own.
TEST_F(SkusTest, AHeldJumpAsksTheRelayForTheDatagramThatConfirmsIt) {
    const Mode m = kModes[3];
    SkusPeer peer(peerArguments(m));
    ASSERT_GT(peer.port(), 0);
    auto s = streamer(m, peer.port(), 10, 60);
    ASSERT_TRUE(connect(*s, peer, 100, 1));
    const std::size_t before = receiver_.datagrams().size();

    peer.send(0, 500, "01000009000000000002c001");
    const auto ask = peer.receive();
    ASSERT_EQ(ask.value("op", -1), 1) << ask.dump();
    EXPECT_EQ(receiver_.datagrams().size(), before) << "the jump was taken before it was confirmed";
    peer.send(2, 501, ask["payload"]);
    ASSERT_TRUE(receiver_.waitForDatagrams(before + 1, kHangLimitMs));
    EXPECT_EQ(receiver_.datagrams().back().bytes.substr(10), "\xc0\x01");
    EXPECT_TRUE(log_.mentions("lastCtr=100 newCtr=500"));
    s->stop();
}

// Datagrams that only jump (forged copies, each with other bits flipped) are
// never taken: they do not keep alive a path whose relay has gone quiet, and
// deliver nothing. Nor do the probes they ask for (at most one a second)
// hold back the keepalive's own, which pace the liveness check: housekeeping
// finds the path dead as without them, and the relay's next reply, on its
// own counters, brings it back.
TEST_F(SkusTest, ForgedJumpsAloneDoNotKeepThePathAlive) {
    const Mode m = kModes[1];
    SkusPeer peer(peerArguments(m));
    ASSERT_GT(peer.port(), 0);
    auto s = streamer(m, peer.port(), 10, 2);
    ASSERT_TRUE(connect(*s, peer, 100, 1));
    const std::size_t before = receiver_.datagrams().size();

    std::uint32_t forged = 100 + (1u << 30);
    ASSERT_TRUE(testsupport::waitFor([&] {
        forged += 1000;
        peer.send(0, forged, "01000009000000000002f001");
        s->performHouseKeeping();
        return receiver_.disconnected.load() == 1;
    })) << "forged datagrams kept the path alive";
    EXPECT_TRUE(log_.mentions("clearing internal liveness, sending probe"));
    EXPECT_EQ(receiver_.datagrams().size(), before);

    peer.send(2, 101, lastProbe(peer));
    EXPECT_TRUE(receiver_.waitFor(receiver_.connected, 2, kHangLimitMs));
    EXPECT_TRUE(s->isConnected());
    s->stop();
}

// Two consistent forged pairs in a row (copies of two consecutive datagrams
// with the same bits flipped, then with others) confirm like real jumps and
// are taken, since nothing tells them apart; but the relay's datagrams go on
// being taken beside them, and exact replays of anything taken before (the
// relay's and the forged ones) are refused, while the path is up and after
// it was found dead, when the relay's reply brings it back.
TEST_F(SkusTest, ForgedPairsNeitherShutTheRelayOutNorLetReplaysIn) {
    const Mode m = kModes[3];
    SkusPeer peer(peerArguments(m));
    ASSERT_GT(peer.port(), 0);
    auto s = streamer(m, peer.port(), 10, 1);
    ASSERT_TRUE(connect(*s, peer, 100, 1));
    const auto media = [](std::uint32_t counter) {
        return "01000009000000000004" + Utils::bytesToHex(reinterpret_cast<const std::uint8_t*>(&counter), 4);
    };
    const auto heardSince = [this](std::size_t from) {
        std::vector<std::string> heard;
        const auto datagrams = receiver_.datagrams();
        for (std::size_t i = from; i < datagrams.size(); ++i) {
            heard.push_back(Utils::bytesToHex(reinterpret_cast<const std::uint8_t*>(datagrams[i].bytes.data()) + 10, 4));
        }
        return heard;
    };
    const std::uint32_t f = 101 + (1u << 30);
    const std::uint32_t g = f + (1u << 29);
    std::vector<std::pair<std::uint32_t, std::string>> sent;
    for (std::uint32_t counter : {f, f + 1, g, g + 1}) {
        sent.emplace_back(counter, "01000009000000000004F00DF00D");
    }
    for (std::uint32_t counter = 101; counter <= 120; ++counter) {
        sent.emplace_back(counter, media(counter));
    }
    for (const auto& d : sent) {
        peer.send(0, d.first, d.second);
    }
    ASSERT_TRUE(receiver_.waitForDatagrams(sent.size(), kHangLimitMs));
    std::vector<std::string> expected(4, "F00DF00D");
    for (std::uint32_t counter = 101; counter <= 120; ++counter) {
        expected.push_back(media(counter).substr(20));
    }
    EXPECT_EQ(heardSince(0), expected);

    // Replays while the path is up, then once it was found dead: none taken.
    std::uint32_t next = 121;
    for (const bool pathUp : {true, false}) {
        SCOPED_TRACE(pathUp ? "path up" : "path down");
        if (!pathUp) {
            ASSERT_TRUE(testsupport::waitFor([&] {
                s->performHouseKeeping();
                return receiver_.disconnected.load() == 1;
            }));
        }
        const std::size_t before = receiver_.datagrams().size();
        const std::size_t refused = log_.count("duplicate/replayed or late packet");
        for (const auto& d : sent) {
            peer.send(0, d.first, d.second);
        }
        peer.send(0, next, media(next));
        ASSERT_TRUE(receiver_.waitForDatagrams(before + 1, kHangLimitMs));
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return log_.count("duplicate/replayed or late packet") >= refused + sent.size(); }));
        EXPECT_EQ(heardSince(before), std::vector<std::string>{media(next).substr(20)});
        ++next;
    }
    EXPECT_EQ(receiver_.disconnected.load(), 1);
    peer.send(2, next++, lastProbe(peer));
    EXPECT_TRUE(receiver_.waitFor(receiver_.connected, 2, kHangLimitMs));
    s->stop();
}

// After the relay's datagram with `after`, `far` forged pairs a million
// apart, then one pair at each of `near`.
std::map<std::uint32_t, std::vector<std::uint32_t>> farPairs(std::uint32_t after, std::uint32_t far,
                                                             const std::vector<std::uint32_t>& near) {
    std::vector<std::uint32_t> counters;
    for (std::uint32_t k = 1; k <= far; ++k) {
        counters.push_back(after + 1000000 * k);
        counters.push_back(after + 1000000 * k + 1);
    }
    for (const std::uint32_t at : near) {
        counters.push_back(at);
        counters.push_back(at + 1);
    }
    return {{after, counters}};
}

// After the relay's datagram with each of `after`, copies at its next `run`
// counters, then `far` forged datagrams on a far track of their own (opened
// by a pair the first time).
std::map<std::uint32_t, std::vector<std::uint32_t>> copiesThenFarTrack(const std::vector<std::uint32_t>& after,
                                                                      std::uint32_t run, std::uint32_t far) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> forged;
    std::uint32_t farLast = 0;
    for (const std::uint32_t relay : after) {
        std::vector<std::uint32_t>& counters = forged[relay];
        for (std::uint32_t k = 1; k <= run; ++k) {
            counters.push_back(relay + k);
        }
        if (farLast == 0) {
            farLast = (1u << 30) + 1;
            counters.insert(counters.end(), {farLast - 1, farLast});
        }
        for (std::uint32_t k = 0; k < far; ++k) {
            counters.push_back(++farLast);
        }
    }
    return forged;
}

std::set<std::uint32_t> counters(std::uint32_t first, std::uint32_t last) {
    std::set<std::uint32_t> all;
    for (std::uint32_t c = first; c <= last; ++c) {
        all.insert(c);
    }
    return all;
}

// Forged datagrams that take counters the relay's own come to later: a
// pair sent back to back far ahead (they confirm each other), copies 16
// ahead or at the relay's next counters (taken at once, like the relay's;
// told from a network duplicate by their bytes, also once 64 forged
// datagrams more were taken on a far track), or, after pairs far apart
// that fill the record of counters taken, a pair 30 ahead. The relay's datagrams with those
// counters are refused as taken, and at the second of them the path goes
// down (op 18 from the link) until a keepalive reply brings it back; every
// other datagram of the relay is taken, the path down or up, and the
// forged ones are delivered (nothing tells them apart).
TEST_F(SkusTest, ForgedDatagramsThatKeepTakingTheRelaysCountersMakeThePathGoDown) {
    struct Case {
        const char* name;
        // After the relay's datagram with the key's counter, forged ones
        // with these counters.
        std::map<std::uint32_t, std::vector<std::uint32_t>> forged;
        std::set<std::uint32_t> lost;  // the relay's counters the forged took
        std::uint32_t leftAt;
    } const cases[] = {
        {"a pair far ahead", {{110, {140, 141}}}, {140, 141}, 141},
        {"copies 16 ahead", {{105, {121}}, {125, {141}}}, {121, 141}, 141},
        {"copies at the relay's next counter", {{105, {106}}, {125, {126}}}, {106, 126}, 126},
        {"a copy at the relay's next counter, then 64 on a far track, twice", copiesThenFarTrack({105, 125}, 1, 64),
         {106, 126}, 126},
        {"copies at the relay's next 24 counters, then 64 on a far track", copiesThenFarTrack({105}, 24, 64),
         counters(106, 129), 107},
        {"pairs a million apart, more than the record keeps, then a pair 30 ahead", farPairs(110, 70, {140}),
         {140, 141}, 141},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RecordingLogger log;  // this case's lines only
        const int connectsBefore = receiver_.connected.load();
        const int disconnectsBefore = receiver_.disconnected.load();
        const Mode m = kModes[1];
        SkusPeer peer(peerArguments(m));
        ASSERT_GT(peer.port(), 0);
        auto s = streamer(m, peer.port(), 10, 60);
        ASSERT_TRUE(connect(*s, peer, 100, connectsBefore + 1));
        const std::size_t before = receiver_.datagrams().size();
        std::vector<std::uint32_t> expected;
        const auto send = [&](std::uint32_t counter, std::uint32_t marker) { sendMarked(peer, counter, marker); };
        for (std::uint32_t counter = 101; counter <= 170; ++counter) {
            send(counter, counter);
            if (c.lost.count(counter) == 0) {
                expected.push_back(counter);
            }
            const auto copies = c.forged.find(counter);
            for (std::uint32_t copy : copies != c.forged.end() ? copies->second : std::vector<std::uint32_t>{}) {
                send(copy, 0xf00d);
                expected.push_back(0xf00d);
            }
        }
        ASSERT_TRUE(receiver_.waitForDatagrams(before + expected.size(), kHangLimitMs));
        std::vector<std::uint32_t> heard;
        const auto datagrams = receiver_.datagrams();
        for (std::size_t i = before; i < datagrams.size(); ++i) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(datagrams[i].bytes.data());
            heard.push_back((std::uint32_t{bytes[10]} << 8) | bytes[11]);
        }
        EXPECT_EQ(heard, expected);
        EXPECT_EQ(log.count("duplicate/replayed or late packet"), c.lost.size());
        EXPECT_EQ(log.count("of the relay's was taken before, the second such within 30 s"), 1u);
        EXPECT_TRUE(log.mentions("SKU UDP ctr=" + std::to_string(c.leftAt) + " of the relay's was taken before"));
        EXPECT_EQ(receiver_.disconnected.load(), disconnectsBefore + 1);
        EXPECT_FALSE(s->isConnected());
        s->sendKeepaliveProbe();
        peer.send(2, 171, lastProbe(peer));
        EXPECT_TRUE(receiver_.waitFor(receiver_.connected, connectsBefore + 2, kHangLimitMs));
        s->stop();
    }
}

// Off the path, the relay sends little but replies: one whose counter a
// forged pair took is refused, and the streamer asks again at once instead
// of waiting for the next keepalive, so the next reply brings the path
// back. Back on it, the count of displaced datagrams starts anew: one alone
// does not make the path go down again.
TEST_F(SkusTest, AReplyForgedDatagramsTookIsAskedForAgainAndTheCountStartsAnewOnThePath) {
    const Mode m = kModes[1];
    SkusPeer peer(peerArguments(m));
    ASSERT_GT(peer.port(), 0);
    auto s = streamer(m, peer.port(), 10, 60);
    ASSERT_TRUE(connect(*s, peer, 100, 1));
    const auto send = [&](std::uint32_t counter, std::uint16_t marker) { sendMarked(peer, counter, marker); };
    // Two copies at the relay's next counter: the path goes down.
    for (const std::uint32_t counter : {101u, 102u, 103u}) {
        send(counter, 0xa000);
        send(counter + 1, 0xf00d);
    }
    send(104, 0xa000);
    ASSERT_TRUE(receiver_.waitFor(receiver_.disconnected, 1, kHangLimitMs));
    lastProbe(peer);  // whatever the streamer sent so far

    // A forged pair takes the counters of the relay's next reply.
    s->sendKeepaliveProbe();
    const std::string asked = lastProbe(peer);
    ASSERT_FALSE(asked.empty());
    send(105, 0xf00d);
    send(106, 0xf00d);
    peer.send(2, 105, asked);
    const auto again = peer.receive();
    ASSERT_EQ(again.value("op", -1), 1) << again.dump();
    peer.send(2, 107, again["payload"]);
    ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 2, kHangLimitMs));

    // One displaced datagram on the path again, then the relay goes on.
    const std::size_t before = receiver_.datagrams().size();
    send(108, 0xf00d);
    send(108, 0xa000);
    send(109, 0xa001);
    ASSERT_TRUE(receiver_.waitForDatagrams(before + 2, kHangLimitMs));
    EXPECT_TRUE(s->isConnected());
    EXPECT_EQ(receiver_.disconnected.load(), 1);
    s->stop();
}

// Forged datagrams taken on a track of their own (a pair far ahead and
// copies that follow it) do not hold the keepalive probe back while the
// relay is quiet: the probe goes as without them. When the relay truly
// jumps, its reply to a probe, taken on the new track, makes that track the
// anchor (the held line names its last counter); a copy of an older reply,
// taken on a forged track, does not.
TEST_F(SkusTest, OnlyTheRelaysReplyMovesTheAnchorAndForgedTracksDoNotHoldTheProbeBack) {
    const Mode m = kModes[1];
    SkusPeer peer(peerArguments(m));
    ASSERT_GT(peer.port(), 0);
    auto s = streamer(m, peer.port(), 10, 1);
    ASSERT_TRUE(connect(*s, peer, 100, 1));
    s->sendKeepaliveProbe();
    const std::string answered = lastProbe(peer);
    peer.send(2, 101, answered);

    std::uint32_t forged = 1u << 30;
    sendMarked(peer, forged, 0xf00d);
    sendMarked(peer, ++forged, 0xf00d);
    lastProbe(peer);  // the one the held first of the pair asked for at once
    std::string probe;
    ASSERT_TRUE(testsupport::waitFor([&] {
        sendMarked(peer, ++forged, 0xf00d);
        s->performHouseKeeping();
        for (nlohmann::json d = peer.receive(20); !d.contains("timeout"); d = peer.receive(20)) {
            if (d.value("op", -1) == 1) {
                probe = d["payload"];
            }
        }
        return !probe.empty();
    })) << "forged datagrams on a track of their own held the keepalive probe back";
    EXPECT_TRUE(s->isConnected());

    // The relay jumps 400 ahead and answers the probe there.
    sendMarked(peer, 500, 0xa001);
    sendMarked(peer, 501, 0xa002);
    peer.send(2, 502, probe);
    // A copy of a reply answered before, on a forged pair's own track.
    peer.send(2, 3000000, answered);
    peer.send(2, 3000001, answered);
    sendMarked(peer, 9000, 0xf00d);
    ASSERT_TRUE(testsupport::waitFor([&] { return log_.mentions("newCtr=9000"); }));
    EXPECT_TRUE(log_.mentions("lastCtr=502 newCtr=9000")) << "the relay's reply did not move the anchor";
    s->stop();
}

// A forger that sees the relay's datagrams takes the counter of the relay's
// next reply with a copy of its last datagram, just before the reply, then
// sends the reply moved onto a forged pair's far track, then copies at the
// relay's next 24 counters and two more forged pairs: the reply, refused,
// still answers the probe, so its copy on the far track moves nothing; the
// relay's track stays the anchor, keeps the prints of what the copies took,
// and the link leaves the path at the relay's datagrams they displaced.
TEST_F(SkusTest, AStolenReplyMovedOntoAForgedTrackLeavesTheRelaysTrackTheAnchor) {
    const Mode m = kModes[1];
    SkusPeer peer(peerArguments(m));
    ASSERT_GT(peer.port(), 0);
    auto s = streamer(m, peer.port(), 10, 60);
    ASSERT_TRUE(connect(*s, peer, 100, 1));
    const auto send = [&](std::uint32_t counter, std::uint16_t marker) { sendMarked(peer, counter, marker); };
    for (std::uint32_t c = 101; c <= 110; ++c) {
        send(c, static_cast<std::uint16_t>(c));
    }
    s->sendKeepaliveProbe();
    const std::string probe = lastProbe(peer);
    ASSERT_FALSE(probe.empty());
    send(111, 0xf00d);
    peer.send(2, 111, probe);
    constexpr std::uint32_t kFar = 3000000;
    send(kFar, 0xf00d);
    send(kFar + 1, 0xf00d);
    peer.send(2, kFar + 2, probe);
    for (std::uint32_t c = 112; c <= 135; ++c) {
        send(c, 0xf00d);
    }
    for (const std::uint32_t pair : {5000000u, 7000000u}) {
        send(pair, 0xf00d);
        send(pair + 1, 0xf00d);
    }
    for (std::uint32_t c = 112; c <= 140; ++c) {
        send(c, static_cast<std::uint16_t>(c));
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return lastMarker() == 140; }));
    EXPECT_EQ(receiver_.disconnected.load(), 1) << "the copies took the relay's counters unseen";
    EXPECT_TRUE(log_.mentions("SKU UDP ctr=112 of the relay's was taken before"));
    EXPECT_FALSE(s->isConnected());
    s->stop();
}

// Off the path a copy of an earlier reply, moved onto a forged track, is
// taken there but answers nothing and brings nothing back; the relay's
// reply to the next probe does.
TEST_F(SkusTest, ACopyOfAnEarlierReplyBringsNoLeftPathBack) {
    const Mode m = kModes[1];
    SkusPeer peer(peerArguments(m));
    ASSERT_GT(peer.port(), 0);
    auto s = streamer(m, peer.port(), 10, 60);
    ASSERT_TRUE(connect(*s, peer, 100, 1));
    const auto send = [&](std::uint32_t counter, std::uint16_t marker) { sendMarked(peer, counter, marker); };
    s->sendKeepaliveProbe();
    const std::string answered = lastProbe(peer);
    ASSERT_FALSE(answered.empty());
    peer.send(2, 101, answered);
    // Copies at the relay's next counter, twice: the path goes down.
    for (const std::uint32_t counter : {102u, 103u, 104u}) {
        send(counter, 0xa000);
        send(counter + 1, 0xf00d);
    }
    send(105, 0xa000);
    ASSERT_TRUE(receiver_.waitFor(receiver_.disconnected, 1, kHangLimitMs));

    constexpr std::uint32_t kFar = 3000000;
    send(kFar, 0xf00d);
    send(kFar + 1, 0xf00d);
    peer.send(2, kFar + 2, answered);
    send(kFar + 3, 0xf00d);
    send(106, 0xa001);
    ASSERT_TRUE(testsupport::waitFor([&] { return lastMarker() == 0xa001; }));
    EXPECT_EQ(receiver_.connected.load(), 1) << "a copy of an earlier reply brought the path back";
    EXPECT_FALSE(s->isConnected());

    s->sendKeepaliveProbe();
    const std::string asked = lastProbe(peer);
    ASSERT_FALSE(asked.empty());
    peer.send(2, 107, asked);
    EXPECT_TRUE(receiver_.waitFor(receiver_.connected, 2, kHangLimitMs));
    s->stop();
}

// A flood of datagrams the streamer cannot take gives one line per kind and
// interval, whoever sends them; once the interval has passed, the next line
// of a kind says how many were held back.
TEST_F(SkusTest, FloodsOfBadDatagramsGiveOneLinePerKindAndInterval) {
    constexpr int kEach = 50;
    logClockStep_ = 0;
    const std::string session = std::to_string(kSession);
    const std::string otherSession = std::to_string(kSession + 1);
    const std::string frameHex = "01000009000000000002abcd";
    struct Flood {
        std::string command;  // skus_peer's; "{c}" stands for the next unused counter
        std::uint32_t countersUsed;
        std::string line;
    };
    const struct {
        Mode mode;
        std::vector<Flood> floods;
    } runs[] = {
        {kModes[0],
         {{"raw 01000011223344556677 50", 0, "bytesRead=10 but not sufficient"},
          {"raw 0200001122334455667788 50", 0, "bytesRead=11 but unsupported version 2"},
          {"raw - 50", 0, "ignoring zero-length datagram"},
          {"raw " + std::string(2 * 5000, 'a') + " 50", 0, "dropped a datagram of 5000 bytes (more than 4096)"},
          {"sendmany 50 0 0 0 " + otherSession + " " + frameHex, 0, "does not match active session"},
          {"sendmany 50 0 1 0 " + session + " 0000000000000000", 0, "invalid op 1 from session="}}},
        {kModes[1],
         {{"raw 00112233445566778899aabbccddeeff 50", 0, "bytesRead=16 but not sufficient"},
          {"raw " + std::string(64, 'e') + " 50", 0, "decryption failure"},
          {"sendmany 50 1 0 {c} " + otherSession + " " + frameHex, kEach, "does not match active session"},
          {"sendmany 50 1 1 {c} " + session + " 0000000000000000", kEach, "invalid op 1 from session="},
          {"sendmany 50 1 2 {c} " + session + " 0000000000000000", kEach, "keepalive response RTT"},
          {"sendmany 50 30 0 {c+29} " + session + " " + frameHex, 30 * kEach, "SKU UDP ctr jump held"},
          {"sendmany 50 0 0 {c-1} " + session + " " + frameHex, 0, "duplicate/replayed or late packet"}}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.mode.name);
        testsupport::RecordingLogger log;  // this run's lines only
        SkusPeer peer(peerArguments(run.mode));
        ASSERT_GT(peer.port(), 0);
        auto s = streamer(run.mode, peer.port(), 10);
        ASSERT_TRUE(s->start());
        ASSERT_FALSE(peer.receive().contains("timeout"));
        std::uint32_t counter = 100;
        // Valid datagrams until one arrives: every datagram sent before it
        // has been read (or lost by the socket, which a loaded machine may).
        const auto drain = [&] {
            const std::size_t before = receiver_.datagrams().size();
            return testsupport::waitFor([&] {
                peer.send(0, counter++, frameHex);
                return receiver_.waitForDatagrams(before + 1, 100);
            });
        };
        ASSERT_TRUE(drain());
        for (const Flood& flood : run.floods) {
            SCOPED_TRACE(flood.line);
            std::string command = flood.command;
            for (const auto& [mark, value] : {std::pair<std::string, std::uint32_t>{"{c}", counter},
                                              {"{c+29}", counter + 29},
                                              {"{c-1}", counter - 1}}) {
                const std::size_t at = command.find(mark);
                if (at != std::string::npos) {
                    command.replace(at, mark.size(), std::to_string(value));
                }
            }
            ASSERT_TRUE(peer.ask(command).contains("sent"));
            counter += flood.countersUsed;
            ASSERT_TRUE(drain());
            EXPECT_EQ(log.count(flood.line), 1u);
        }
        // An interval later the next one is written, with the number held
        // back since the first.
        logClockMs_ += RateLimitedLog::kDefaultIntervalMs;
        peer.ask(run.floods.front().command);
        ASSERT_TRUE(drain());
        const auto lines = log.lines();
        const auto last = std::find_if(lines.rbegin(), lines.rend(), [&](const auto& l) {
            return l.message.find(run.floods.front().line) != std::string::npos;
        });
        ASSERT_NE(last, lines.rend());
        EXPECT_NE(last->message.find(" (" + std::to_string(kEach - 1) + " more suppressed)"), std::string::npos)
            << last->message;
        EXPECT_EQ(log.count(run.floods.front().line), 2u);
        s->stop();
    }
}

TEST_F(SkusTest, StartRefusesUnknownCipherOnlyWithAPassword) {
    auto refused = streamer({"type5", 5, kPassword, 0}, 9, 0);
    EXPECT_FALSE(refused->start());
    EXPECT_TRUE(log_.has(ILogger::kFatal, "udp.SKUS:", "exception encountered in start() [crypto type invalid]"));
    auto badPassword = streamer({"badpw", 1, "0a1", 0}, 9, 0);
    EXPECT_FALSE(badPassword->start());
    EXPECT_TRUE(log_.mentions("crypto password invalid"));
    // A pool too small for one IV (the transformers index its first half).
    auto smallPool = streamer({"smallpool", 2, kPassword, 16}, 9, 0);
    EXPECT_FALSE(smallPool->start());
    EXPECT_TRUE(log_.mentions("exception encountered in start() [IV pool invalid]"));
    auto plain = streamer({"type5plain", 5, "", 0}, 9, 0);
    EXPECT_TRUE(plain->start());
    EXPECT_TRUE(plain->stop());
    expectNoSecretLogged(log_, kPassword);
}

// Without reception for more than 1.25 intervals housekeeping clears the
// connected state, tells the receiver the path is down (so the owner stops
// using it and says so) and probes; media arriving after that does not stop
// the probes; the peer's reply restores it, and the receiver hears the path
// is up again. The socket never failed: it is the same one all along.
TEST_F(SkusTest, LivenessLossProbesAndAReplyRestoresIt) {
    const Mode m = kModes[3];
    SkusPeer peer(peerArguments(m));
    ASSERT_GT(peer.port(), 0);
    auto s = streamer(m, peer.port(), 50, 1);
    ASSERT_TRUE(s->start());
    std::string probe;
    for (int i = 0; i < SharedKeyUdpStreamer::kStartupProbes; ++i) {
        probe = peer.receive()["payload"];
    }
    peer.send(2, 1, probe);
    ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 1, kHangLimitMs));
    ASSERT_TRUE(testsupport::waitFor([&] {
        s->performHouseKeeping();
        return !s->isConnected();
    }));
    EXPECT_TRUE(log_.mentions("clearing internal liveness, sending probe"));
    EXPECT_EQ(receiver_.disconnected.load(), 1);
    const auto d = peer.receive();
    ASSERT_EQ(d["op"], 1);
    EXPECT_EQ(d["counter"].get<std::uint32_t>(), 56u);
    // Media still arriving does not stop the probing while liveness is lost
    // (a relay forwarding by UDP again would otherwise never be probed): the
    // next probe leaves an interval later all the same.
    std::uint32_t lastProbe = d["counter"];
    for (nlohmann::json queued = peer.receive(300); queued.value("op", -1) == 1; queued = peer.receive(300)) {
        lastProbe = queued["counter"];
    }
    nlohmann::json next;
    std::uint32_t counter = 2;
    ASSERT_TRUE(testsupport::waitFor([&] {
        peer.send(0, counter++, "0100000900000000000000");
        s->performHouseKeeping();
        next = peer.receive(50);
        return next.value("op", -1) == 1;
    }));
    EXPECT_FALSE(s->isConnected());
    EXPECT_EQ(next["counter"].get<std::uint32_t>(), lastProbe + 1);
    EXPECT_GE(receiver_.datagrams().size(), 2u);
    EXPECT_EQ(receiver_.connected.load(), 1) << "media restored the path";
    EXPECT_EQ(receiver_.disconnected.load(), 1);
    peer.send(2, counter, next["payload"]);
    EXPECT_TRUE(receiver_.waitFor(receiver_.connected, 2, kHangLimitMs));
    EXPECT_TRUE(s->isConnected());
    EXPECT_TRUE(log_.mentions("keepalive probe OK; restoring internal connected state"));
    EXPECT_EQ(receiver_.disconnected.load(), 1);
    EXPECT_EQ(log_.count("trying connection"), 1u);
    s->stop();
    EXPECT_EQ(receiver_.disconnected.load(), 2);
    EXPECT_EQ(receiver_.connectFailed.load(), 0);
}

// The relay's port closes under a path that is up. The socket that meets it
// fails (the disconnect), and so does each new one while the port stays
// closed, whichever of the sender and the reader sees the error first; each
// failure brings a new socket after a pause, so a port closed for a moment
// is reached again. A port that stays closed fails kSocketFailuresBeforeGivingUp
// sockets in a row: the path is given up with its line and one
// onPacketReceiverConnectFailed, and no socket follows.
TEST_F(SkusTest, ClosedRelayPortGetsNewSocketsUntilItOpensAndIsGivenUpWhenItStaysClosed) {
    const Mode m = kModes[1];
    SkusPeer peer(peerArguments(m));
    ASSERT_GT(peer.port(), 0);
    auto s = streamer(m, peer.port(), 10, 60);
    ASSERT_TRUE(s->start());
    std::uint32_t counter = 1;
    // Answers the next probe that reaches the peer; false when none came.
    auto answerProbe = [&] {
        for (nlohmann::json d = peer.receive(); !d.value("timeout", false); d = peer.receive()) {
            if (d.value("op", -1) == 1) {
                peer.send(2, counter++, d["payload"]);
                return true;
            }
        }
        return false;
    };
    // Sends media until the path has been disconnected `n` times in all.
    auto meetClosedPort = [&](int n) {
        return testsupport::waitFor([&] {
            ReferencedBuffer* f = frame(9, 0, std::string("\x00\x05", 2) + "media");
            s->enqueue(f);
            f->release();
            return receiver_.disconnected.load() >= n;
        });
    };
    ASSERT_TRUE(answerProbe());
    ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 1, kHangLimitMs));

    peer.ask("close");
    ASSERT_TRUE(meetClosedPort(1));
    const auto failedSockets = [&] {
        return log_.count("socket exception - exiting read loop") + log_.count("send failed - exiting read loop");
    };
    // A second socket fails at the closed port too.
    ASSERT_TRUE(testsupport::waitFor([&] { return failedSockets() >= 2; })) << "no new socket met the closed port";
    peer.ask("open");
    ASSERT_TRUE(answerProbe()) << "no socket reached the port once it opened again";
    ASSERT_TRUE(receiver_.waitFor(receiver_.connected, 2, kHangLimitMs));
    EXPECT_EQ(receiver_.connectFailed.load(), 0);
    EXPECT_FALSE(s->hasGivenUp());

    peer.ask("close");
    ASSERT_TRUE(meetClosedPort(2));
    ASSERT_TRUE(receiver_.waitFor(receiver_.connectFailed, 1, kHangLimitMs)) << "the closed port was never given up";
    EXPECT_TRUE(s->hasGivenUp());
    EXPECT_FALSE(s->isConnected());
    EXPECT_TRUE(log_.mentions("UDP path given up: 4 sockets in a row failed before a valid datagram came"));
    const std::size_t tries = log_.count("trying connection");
    s->stop();
    EXPECT_EQ(log_.count("trying connection"), tries);
    EXPECT_EQ(receiver_.connectFailed.load(), 1);
    EXPECT_EQ(receiver_.disconnected.load(), 2);
}

// Media from the owner's thread and probes from another at the same time:
// every datagram carries its own counter, and they leave in counter order.
// The reader and sender run under their own names.
TEST_F(SkusTest, CountersStayUniqueAndInOrderAcrossThreads) {
    const Mode m = kModes[2];
    SkusPeer peer(peerArguments(m));
    ASSERT_GT(peer.port(), 0);
    auto s = streamer(m, peer.port(), 1000);
    ASSERT_TRUE(s->start());
    for (int i = 0; i < SharedKeyUdpStreamer::kStartupProbes; ++i) {
        ASSERT_FALSE(peer.receive().contains("timeout"));
    }
    const auto names = testsupport::threadNames();
    EXPECT_EQ(names.count("skus"), 1u);
    EXPECT_EQ(names.count("udpSocketSender"), 1u);

    constexpr int kEach = 100;
    std::thread prober([&] {
        for (int i = 0; i < kEach; ++i) {
            s->sendKeepaliveProbe();
        }
    });
    for (int i = 0; i < kEach; ++i) {
        ReferencedBuffer* f = frame(9, 0, "\x00\x01z");
        s->enqueue(f);
        f->release();
    }
    prober.join();
    int probes = 0;
    std::uint32_t expected = 1006;
    for (int i = 0; i < 2 * kEach; ++i) {
        const auto d = peer.receive();
        ASSERT_FALSE(d.contains("timeout")) << i;
        ASSERT_EQ(d["counter"].get<std::uint32_t>(), expected++);
        probes += d["op"] == 1 ? 1 : 0;
    }
    EXPECT_EQ(probes, kEach);
    s->stop();
    EXPECT_EQ(testsupport::threadNames().count("skus"), 0u);
}

// A stop sends what was queued before it: an owner that ends a session right
// after handing it datagrams (to move to a new one) loses none of them.
TEST_F(SkusTest, AStopSendsWhatWasQueuedBeforeIt) {
    constexpr int kFrames = 100;
    const Mode m = kModes[1];
    SkusPeer peer(peerArguments(m));
    ASSERT_GT(peer.port(), 0);
    auto s = streamer(m, peer.port(), 10);
    ASSERT_TRUE(s->start());
    for (int i = 0; i < SharedKeyUdpStreamer::kStartupProbes; ++i) {
        ASSERT_FALSE(peer.receive().contains("timeout"));
    }
    for (int i = 0; i < kFrames; ++i) {
        ReferencedBuffer* f = frame(9, 0, std::string("\x00\x01", 2) + std::to_string(i));
        s->enqueue(f);
        f->release();
    }
    ASSERT_TRUE(s->stop());
    // On loopback a datagram sent is in the peer's socket already.
    std::uint32_t counter = 10 + SharedKeyUdpStreamer::kStartupProbes;
    for (int i = 0; i < kFrames; ++i) {
        const auto d = peer.receive(0);
        ASSERT_FALSE(d.contains("timeout")) << i << " of " << kFrames << " queued datagrams left";
        EXPECT_EQ(d["op"], 0);
        EXPECT_EQ(d["counter"].get<std::uint32_t>(), ++counter);
    }
}

// Without a sender (no peer to send to) the queue keeps the newest 1024; its
// line is written once per interval, the next one with the drops held back.
TEST_F(SkusTest, TheQueueDropsTheOldestBeyondItsBound) {
    constexpr std::size_t kDrops = 50;
    logClockStep_ = 0;
    auto s = streamer(kModes[0], 0, 0);
    ASSERT_TRUE(s->start());
    const auto enqueue = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            ReferencedBuffer* f = frame(9, 0, "\x00\x01z");
            s->enqueue(f);
            f->release();
        }
    };
    enqueue(SharedKeyUdpStreamer::kMaxQueuedDatagrams + kDrops);
    EXPECT_FALSE(s->isEmpty());
    EXPECT_EQ(log_.count("queue overflowing - discarding a packet"), 1u);
    logClockMs_ += RateLimitedLog::kDefaultIntervalMs;
    enqueue(1);
    EXPECT_EQ(log_.count("queue overflowing - discarding a packet"), 2u);
    EXPECT_TRUE(
        log_.mentions("queue overflowing - discarding a packet (" + std::to_string(kDrops - 1) + " more suppressed)"));
    s->stop();
    EXPECT_TRUE(s->isEmpty());
}

}  // namespace
