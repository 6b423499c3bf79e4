// The relay connector: the lines its table gives for step results, and its
// steps against tls_peer.py (python3 ssl) with the certificates of
// make_certs.py. Whole connection attempts and probes are the link tests'.
#include "relay/RelayConnector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "net/NetTestSupport.h"
#include "net/TlsTestSupport.h"
#include "platform/Sockets.h"
#include "support/WaitLimits.h"

namespace {

using nettest::certificate;
using nettest::PeerProcess;
using nettest::pythonCommand;
using Step = RelayConnector::Step;
using Purpose = RelayConnector::Purpose;

// Gives "{pointer}", or "{pointer:place}" when a place is named. The text of %p differs between
// platforms, so expected lines are built with it rather than written out.
std::string mark(const void* self, const std::string& place = "") {
    char text[40];
    std::snprintf(text, sizeof(text), "%p", self);
    return "{" + std::string(text) + (place.empty() ? "" : ":" + place) + "}";
}

// The host and the sni differ on purpose of comparison: a line that used one for the other would
// not match. Policy and pause stay at their defaults until a test sets them.
RelayConnector::LineValues relayValues(const void* self, const char* protocol) {
    RelayConnector::LineValues values;
    values.self = self;
    values.protocol = protocol;
    values.host = "relay.example";
    values.port = 443;
    values.sni = "relay";
    return values;
}

TEST(RelayConnectorLines, StepResultsGiveTheLinesOfTheAttemptAndOfTheProbe) {
    // Only the address of this object matters, as the identity printed at the start of each line.
    const int object = 0;
    const std::string self = mark(&object);

    RelayConnector::Outcome failed;
    failed.step = Step::tlsFailed;
    failed.rc = -1;
    failed.sslError = 1;
    // The texts are separated by newlines and the last one ends in one too. The line joins them as
    // "first | second", with no separator left at the end.
    failed.tlsErrors = "first\nsecond\n";
    const RelayConnector::LineValues tcp = relayValues(&object, "tcp");
    EXPECT_EQ(RelayConnector::linesFor(Purpose::attempt, failed, tcp),
              std::vector<std::string>{self + " SSL_connect() failed for tcp://relay.example:443, rc=-1, sslErr=1, "
                                              "openssl=first | second"});
    EXPECT_EQ(RelayConnector::linesFor(Purpose::probe, failed, tcp),
              std::vector<std::string>{self + " failback TLS probe: SSL_connect failed for relay.example:443 (rc=-1, "
                                              "sslErr=1, openssl=first | second)"});
    // The same failure is an error for an attempt but only a debug line for a probe, so the level
    // depends on the purpose as well as on the step.
    EXPECT_EQ(RelayConnector::levelFor(Purpose::attempt, Step::tlsFailed), ILogger::kError);
    EXPECT_EQ(RelayConnector::levelFor(Purpose::probe, Step::tlsFailed), ILogger::kDebug);
    // A handshake that queued no texts says "none": the line has no openssl part.
    failed.step = Step::quicTimedOut;
    failed.tlsErrors = "none";
    // The outcome is reused, so rc and sslError still hold their earlier values; the timeout line
    // shows the elapsed time and neither of them.
    failed.elapsedMs = 1500;
    const RelayConnector::LineValues quic = relayValues(&object, "quic");
    EXPECT_EQ(RelayConnector::linesFor(Purpose::attempt, failed, quic),
              std::vector<std::string>{self + " QUIC SSL_connect() timeout for quic://relay.example:443 after 1500ms"});

    // The address tried is written as a number with its family.
    RelayConnector::Outcome tried;
    tried.step = Step::addressTried;
    // The sixteen bytes of ::1 in network order. The expected line puts the port straight after
    // the address, without brackets: ::1:443.
    const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    platform::makeAddress(platform::kFamilyIpv6, loopback6, 443, tried.address);
    EXPECT_EQ(RelayConnector::linesFor(Purpose::attempt, tried, relayValues(&object, "wss")),
              std::vector<std::string>{self + " trying vp ipv6 connection to wss://::1:443"});
    // A probe has no line for this step, which is an empty list rather than a list with an empty
    // string.
    EXPECT_TRUE(RelayConnector::linesFor(Purpose::probe, tried, tcp).empty());

    // A TLS error in the upgrade: one attempt line per text; the probe names
    // the half of the exchange that failed.
    RelayConnector::Outcome upgrade;
    upgrade.step = Step::upgradeTlsError;
    // Here the last text has no newline after it, and it must still get a line of its own.
    upgrade.tlsErrors = "bad record\nalert";
    // With the request already sent, the failure belongs to reading the answer, hence "read
    // failed" in the probe's line.
    upgrade.requestSent = true;
    // The extra parentheses are required: the preprocessor would take the comma between the two
    // strings as a separator of macro arguments, since braces do not protect it.
    EXPECT_EQ(RelayConnector::linesFor(Purpose::attempt, upgrade, tcp),
              (std::vector<std::string>{mark(&object, "1964") + " ssl error - bad record",
                                        mark(&object, "1964") + " ssl error - alert"}));
    EXPECT_EQ(RelayConnector::linesFor(Purpose::probe, upgrade, tcp),
              std::vector<std::string>{self + " failback TLS probe: websocket upgrade read failed for relay.example:443"});

    // The attempt's line on a failed resolution carries the link's pause.
    RelayConnector::Outcome unresolved;
    unresolved.step = Step::resolveFailed;
    // This makes the probe's line say "QUIC probe", where the outcomes above gave "TLS probe".
    unresolved.quic = true;
    unresolved.resolveState = 2;
    // A copy, so that the pause and policy are set for this case alone. The attempt's line uses
    // both; the probe's line shows the resolve state instead.
    RelayConnector::LineValues paused = quic;
    paused.policy = 46;
    paused.pauseMs = 1234;
    EXPECT_EQ(RelayConnector::linesFor(Purpose::attempt, unresolved, paused),
              std::vector<std::string>{self + " cannot find a suitable address for 'relay.example' for ip resolution "
                                              "policy 46, pausing for 1234 milliseconds "});
    EXPECT_EQ(RelayConnector::levelFor(Purpose::attempt, Step::resolveFailed), ILogger::kWarning);
    EXPECT_EQ(RelayConnector::linesFor(Purpose::probe, unresolved, paused),
              std::vector<std::string>{self + " failback QUIC probe: host resolve failed or aborted for "
                                              "relay.example:443 (resolveState=2)"});

    // A stop writes nothing.
    RelayConnector::Outcome stopped;
    // An empty list for both purposes means that a deliberate stop leaves no trace in the log.
    stopped.step = Step::tlsStopped;
    EXPECT_TRUE(RelayConnector::linesFor(Purpose::attempt, stopped, tcp).empty());
    EXPECT_TRUE(RelayConnector::linesFor(Purpose::probe, stopped, tcp).empty());
}

// Runs real handshakes against a local peer process. Each test names the certificate the peer
// shows and then judges the recorded steps together with the final result.
class RelayConnectorPeerTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no peer is started with
        // certificate files that do not exist.
        ASSERT_FALSE(nettest::certificateFolder().empty()) << "python3-cryptography could not make certificates";
        member_.verifyPeer = true;
        // The limit is in milliseconds and the setting in seconds; the integer division drops any
        // remainder.
        member_.connectionTimeoutSecs = testsupport::kHangLimitMs / 1000;
    }

    // Connects to tls_peer.py's "hello" server showing the certificate
    // `stem`, verifying it against the test CA as 127.0.0.1; the steps seen.
    RelayConnector::Result connect(const std::string& stem, std::vector<RelayConnector::Outcome>& steps) {
        PeerProcess peer(pythonCommand("tls_peer.py", "hello --cert " + certificate(stem) + ".pem --key " +
                                                          certificate(stem) + ".key"));
        // This cannot be an ASSERT: those return without a value, which does not compile in a
        // function that returns a Result.
        EXPECT_TRUE(peer.ready());
        RelayConnector::Request request;
        request.member = &member_;
        request.target.host = "127.0.0.1";
        // The port is taken from the running peer, so it is not known to the test; the last test
        // reads it back from a recorded address.
        request.target.port = peer.port();
        request.target.transport = ltTcp;
        request.context = context_.get();
        request.ipResolutionPolicy = 4;
        // This and keepGoing always say yes, so nothing from the test's side cuts the connection
        // attempt short.
        request.running = [] { return true; };
        request.keepGoing = [] { return true; };
        // Really sleeps for the time asked, then returns true like the other callbacks.
        request.pause = [](std::uint32_t ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return true;
        };
        RelayConnector::Hooks hooks;
        // Outcomes are copied into the caller's vector, which is captured by reference, so they
        // can be examined after connect() has returned.
        hooks.step = [&steps](const RelayConnector::Outcome& outcome, StreamConnection*) {
            steps.push_back(outcome);
            return true;
        };
        return RelayConnector::connect(request, hooks);
    }

    // Reduces outcomes to their steps, so that a whole sequence, order included, can be compared
    // at once.
    static std::vector<Step> stepsOf(const std::vector<RelayConnector::Outcome>& outcomes) {
        std::vector<Step> steps;
        for (const RelayConnector::Outcome& outcome : outcomes) {
            steps.push_back(outcome.step);
        }
        return steps;
    }

    ConfigurationObjects::Veskapoint member_;
    // Built with the fixture, thus before SetUp runs. It loads the CA that the peer's certificate
    // is verified against; here the file name is given with its ending, while connect() adds .pem
    // and .key to a stem.
    nettest::ClientContext context_{certificate("ca.pem")};
};

TEST_F(RelayConnectorPeerTest, AVerifiedServerGivesItsConnectionAndKeyingMaterial) {
    std::vector<RelayConnector::Outcome> steps;
    const RelayConnector::Result result = connect("server", steps);
    // Success ends the sequence at tlsSecured; the exhausted step appears only in the failing case
    // below.
    EXPECT_EQ(stepsOf(steps), (std::vector<Step>{Step::addressTried, Step::tcpConnected, Step::tlsSecured}));
    ASSERT_TRUE(result.connected());
    ASSERT_NE(result.connection, nullptr);
    // The material cannot be compared with fixed bytes, so one byte other than zero is taken as
    // proof that it was filled in.
    EXPECT_TRUE(std::any_of(result.outcome.keyingMaterial.begin(), result.outcome.keyingMaterial.end(),
                            [](std::uint8_t byte) { return byte != 0; }));
    // Reading the peer's greeting shows that the returned connection carries application data,
    // beyond the handshake having succeeded.
    EXPECT_EQ(nettest::readUntilClosed(*result.connection), "hello -\n");
}

TEST_F(RelayConnectorPeerTest, AServerOfAnotherNameIsRefusedInTheHandshake) {
    std::vector<RelayConnector::Outcome> steps;
    const RelayConnector::Result result = connect("wrongname", steps);
    // Fatal on a mismatch, because steps[2] is read below. The TCP connection succeeds first, so
    // the refusal comes from the certificate's name and not from reaching the peer.
    ASSERT_EQ(stepsOf(steps),
              (std::vector<Step>{Step::addressTried, Step::tcpConnected, Step::tlsFailed, Step::exhausted}));
    EXPECT_FALSE(result.connected());
    EXPECT_EQ(result.connection, nullptr);
    // The result carries the closing step, not the TLS failure before it, so the reasons have to
    // be taken from the recorded tlsFailed step.
    EXPECT_EQ(result.outcome.step, Step::exhausted);
    // The refusal's reasons reach the attempt's line.
    const RelayConnector::Outcome& refused = steps[2];
    RelayConnector::LineValues values;
    values.self = this;
    values.protocol = "tcp";
    values.host = "127.0.0.1";
    values.port = ntohs(reinterpret_cast<const sockaddr_in&>(refused.address).sin_port);
    const std::vector<std::string> lines = RelayConnector::linesFor(Purpose::attempt, refused, values);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 returns 0 only if the line starts with this text. What follows
    // "openssl=" is left open, since the wording comes from the TLS library.
    EXPECT_EQ(lines[0].rfind(mark(this) + " SSL_connect() failed for tcp://127.0.0.1:" + std::to_string(values.port) +
                                 ", rc=" + std::to_string(refused.rc) + ", sslErr=" + std::to_string(refused.sslError) +
                                 ", openssl=",
                             0),
              0u)
        << lines[0];
    // Zero is SSL_ERROR_NONE, so a refused handshake must have recorded something else.
    EXPECT_NE(refused.sslError, 0);
}

}  // namespace
