// UrlRetriever against outside servers on loopback: python3 scripts
// (http_peer.py, with http.server and ssl) and openssl s_server, with
// certificates made by python3-cryptography (make_certs.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "config/Tls.h"
#include "support/NetworkNamespace.h"
#include "foundation/RecordingLogger.h"
#include "net/NetTestSupport.h"
#include "net/TlsTestSupport.h"
#include "net/UrlRetriever.h"
#include "support/FileContents.h"
#include "support/ProcessThreads.h"
#include "support/ScopedTempDir.h"

namespace {

using nettest::PeerProcess;
using nettest::pythonCommand;
using testing::HasSubstr;

// The declared length matches the two bytes of "ok", so a request against it ends with status 200
// and that body. Tests use it when the request or the connection is the subject and the response
// hardly matters.
constexpr const char* kSimpleResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A server that never answers and ends when the client closes.
const std::string kSilentUntilClosed = "silent --hold " + std::to_string(testsupport::kHangLimitMs / 1000);

std::string hexOf(const std::string& text) {
    return nettest::hex(text);
}

// Reads two digits a step, so "4745" gives "GE". The bound i + 1 < size drops an odd last digit,
// and an empty text gives an empty one. A pair such as "zz" makes std::stoi throw.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// What one request ended with.
struct Outcome {
    // Stays false when get() refused the request or the wait ran out. Status 0 and an empty body
    // are also what a failed request reports, so check this first to tell the two apart.
    bool completed = false;
    // Counted rather than flagged, so a test can notice a callback that ran twice. It covers the
    // calls made up to the moment fetch() copies the outcome.
    int completions = 0;
    std::int32_t status = 0;
    std::string body;
    std::string thread;  // the thread that ran the completion
    // Measured from just before get() to the end of the wait in fetch(), so it includes whatever
    // `afterGet` took. It stays 0 when get() returned false.
    long elapsedMs = 0;
};

using nettest::certificate;
using nettest::certificateFolder;

class UrlRetrieverTest : public testing::Test {
protected:
    // A fatal failure here keeps googletest from running the test body. As this sits in the shared
    // fixture, the plain HTTP tests need the certificates to exist too.
    void SetUp() override {
        ASSERT_FALSE(certificateFolder().empty()) << "python3-cryptography could not make certificates";
    }

    // Runs the request (then `afterGet`) and waits for its completion.
    Outcome fetch(UrlRetriever& retriever, int waitMs = testsupport::kHangLimitMs,
                  const std::function<void()>& afterGet = {}) {
        // Held by shared_ptr and captured by value in the callback. If the wait below runs out and
        // fetch() returns, a completion that comes later still finds its mutex and outcome alive.
        auto state = std::make_shared<Shared>();
        retriever.setCompletionCallback([state](UrlRetriever& r) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->outcome.completions++;
            state->outcome.status = r.getStatusCode();
            // Copies the body by pointer and length, so zero bytes survive and the outcome holds
            // no pointer into the retriever once the callback has returned.
            state->outcome.body.assign(reinterpret_cast<const char*>(r.getResponseBody().data),
                                       r.getResponseBody().length);
            // This path names whichever thread reads it, so the read has to happen inside the
            // callback. The kernel ends the name with a newline, which is why the expected value
            // is "urlRetriever\n".
            state->outcome.thread = testsupport::readFile("/proc/thread-self/comm");
            state->outcome.completed = true;
            state->done.notify_all();
        });
        const auto start = std::chrono::steady_clock::now();
        // A refused request gives an untouched Outcome at once, since waiting for a completion
        // would only use up waitMs. The caller sees completed false and completions 0.
        if (!retriever.get()) {
            return Outcome{};
        }
        // Runs on the test's thread after get() returned and without the mutex held, so the
        // completion may run at the same time or even before it.
        if (afterGet) {
            afterGet();
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        // The predicate covers a completion that ran before this lock was taken: the wait then
        // returns at once instead of missing the notification. A time-out is not reported here; it
        // shows as completed still being false.
        state->done.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return state->outcome.completed; });
        Outcome o = state->outcome;
        o.elapsedMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        return o;
    }

    // Aims `retriever` at 127.0.0.1:`port` with `path`.
    static void aimAtLocalPort(UrlRetriever& retriever, int port, const std::string& path = "/") {
        retriever.setHost("127.0.0.1");
        retriever.setPort(port);
        retriever.setPath(path);
    }

    // A scripted plain server answering with `chunks`.
    static std::string scriptArgs(const std::vector<std::string>& chunks, int gapMs = 0, double hold = 0.5) {
        std::string args = "script --hold " + std::to_string(hold) + " --gap " + std::to_string(gapMs);
        for (const std::string& c : chunks) {
            args += " --chunk " + hexOf(c);
        }
        return args;
    }

    // The request bytes a scripted server printed.
    static std::string requestOf(PeerProcess& server) {
        for (const std::string& line : server.lines()) {
            // With exceptions switched off, a line that is not JSON parses to a discarded value,
            // for which contains() is false. Other output of the server is therefore skipped, and
            // the first record with a request wins.
            const auto record = nlohmann::json::parse(line, nullptr, false);
            if (record.contains("request")) {
                return fromHex(record["request"].get<std::string>());
            }
        }
        // A marker rather than an empty text, so a failed comparison shows plainly that the server
        // recorded no request.
        return "<no request>";
    }

    // What the callback and the waiting test share. The mutex guards `outcome`, and `done` is
    // notified once `completed` has been set under that mutex.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        Outcome outcome;
    };

    // googletest builds a new fixture for each test, so this starts without lines from other
    // tests. Within one test it collects the lines of every request, so a test that makes several
    // must allow for earlier ones.
    testsupport::RecordingLogger log_;
};

// ---------------------------------------------------------------------------
// Plain HTTP

TEST_F(UrlRetrieverTest, SendsTheExactRequestAndReadsABodyArrivingInPieces) {
    // The first cut falls inside the header name and the second inside the body: "0123" and
    // "456789" make up the 10 announced bytes. "EXTRA" lies beyond the length and must not reach
    // the body. The 50 ms gap keeps the pieces apart.
    PeerProcess server(pythonCommand(
        "http_peer.py", scriptArgs({"HTTP/1.1 200 OK\r\nCont", "ent-Length: 10\r\n\r\n0123", "456789", "EXTRA"}, 50)));
    ASSERT_TRUE(server.ready());
    UrlRetriever r;
    aimAtLocalPort(r, server.port(), "/raw/tww/configuration");
    const Outcome o = fetch(r);
    ASSERT_TRUE(o.completed);
    EXPECT_EQ(o.completions, 1);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "0123456789");
    EXPECT_EQ(o.thread, "urlRetriever\n");
    // Comparing the whole text fixes the order of the headers and the closing blank line as well.
    // The Host header carries no port, although the server listens on one that is not the default.
    EXPECT_EQ(requestOf(server),
              "GET /raw/tww/configuration HTTP/1.1\r\n"
              "Host: 127.0.0.1\r\n"
              "User-Agent: Veska Tarnel Systems Ondrix\r\n"
              "Accept: */*\r\n"
              "Cache-Control: max-age=0\r\n"
              "\r\n");
}

TEST_F(UrlRetrieverTest, ResponseShapes) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::int32_t status;
        std::string body;
        const char* logLine;  // or null
    };
    // A status is kept as soon as the head could be parsed, even when the body is unusable. In the
    // last case 4 of 10 bytes arrive: status 200 is reported, but the partial "0123" is dropped
    // rather than handed over.
    const Case cases[] = {
        {"no Content-Length", {"HTTP/1.1 200 OK\r\nServer: test\r\n\r\nnot a body"}, 200, "", nullptr},
        {"error status", {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"}, 404, "nope", nullptr},
        {"invalid Content-Length", {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nbody"}, 200, "", nullptr},
        {"malformed head", {"HTTX/1.1 200 OK\r\n\r\n"}, 0, "", "HTTP parsing failure: general failure"},
        {"body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123"}, 200, "", "HTTP read failure"},
    };
    for (const Case& k : cases) {
        PeerProcess server(pythonCommand("http_peer.py", scriptArgs(k.chunks, 0, 0.1)));
        ASSERT_TRUE(server.ready());
        UrlRetriever r;
        aimAtLocalPort(r, server.port());
        const Outcome o = fetch(r);
        EXPECT_TRUE(o.completed) << k.name;
        EXPECT_EQ(o.status, k.status) << k.name;
        EXPECT_EQ(o.body, k.body) << k.name;
        if (k.logLine != nullptr) {
            EXPECT_TRUE(log_.mentions(k.logLine)) << k.name;
        }
    }
}

// With a body limit the retriever holds no more than it: a Content-Length
// above it is refused once the head is in, and a body without a length is
// not read; both while the server keeps sending, which it sees cut off.
TEST_F(UrlRetrieverTest, ABodyLimitRefusesLargerAndUnsizedBodies) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::string head;
        std::string stream;  // sent over and over after the head, or nothing
        std::string body;
        const char* logLine;  // or null: no error line
    };
    const std::string filler(4096, 'x');
    // The chunk size is hexadecimal: 1000 stands for 4096, the length of the filler. The two have
    // to change together, or the stream stops being valid chunked coding.
    const std::string chunk = "1000\r\n" + filler + "\r\n";
    // The first and third cases stand on either side of the limit: 1000 bytes pass and 1001 are
    // refused. The terabyte is 2 to the power 40, whose low 32 bits are all zero, so a length cut
    // down to 32 bits would read as 0 and slip under the limit.
    const Case cases[] = {
        {"length at the limit", 1000, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'), "",
         std::string(1000, 'a'), nullptr},
        {"no limit", 0, "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'a'), "",
         std::string(1001, 'a'), nullptr},
        {"length above the limit", 1000, "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n", filler, "",
         "response body of 1001 bytes from '127.0.0.1' is above the limit of 1000 bytes: refused"},
        {"a terabyte announced", 1000, "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n", filler, "",
         "response body of 1099511627776 bytes from '127.0.0.1' is above the limit of 1000 bytes: refused"},
        {"chunked", 1000, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, "",
         "response from '127.0.0.1' names no Content-Length: its body is not read"},
        {"up to the end of the connection", 1000, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", filler, "",
         "response from '127.0.0.1' names no Content-Length: its body is not read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A recorder for each case, because the error lines are counted below and log_ would still
        // hold those of earlier cases.
        testsupport::RecordingLogger log;
        // A streaming server is held up to the hang limit, so that the end of the exchange comes
        // from the client and not from the server finishing first. The cases with a complete
        // response need only a moment.
        std::string args = scriptArgs({c.head}, 0, c.stream.empty() ? 0.1 : testsupport::kHangLimitSeconds);
        if (!c.stream.empty()) {
            args += " --stream " + hexOf(c.stream);
        }
        PeerProcess server(pythonCommand("http_peer.py", args));
        ASSERT_TRUE(server.ready());
        UrlRetriever r;
        r.setMaxBodyBytes(c.limit);
        aimAtLocalPort(r, server.port());
        const Outcome o = fetch(r);
        ASSERT_TRUE(o.completed);
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, c.body);
        std::vector<std::string> errors;
        for (const auto& line : log.lines()) {
            if (line.level == ILogger::kError) {
                errors.push_back(line.message);
            }
        }
        if (c.logLine != nullptr) {
            // One refusal must give one error line. The Contains check alone would also accept the
            // right line with further errors beside it.
            EXPECT_EQ(errors.size(), 1u);
            EXPECT_THAT(errors, testing::Contains(HasSubstr(c.logLine)));
        } else {
            EXPECT_THAT(errors, testing::IsEmpty());
        }
        r.stop();
        if (!c.stream.empty()) {
            // The client stopped reading and closed while the server still sent.
            const std::vector<std::string>& lines = server.lines();
            // back() on an empty vector is undefined, so this has to stop the test before the last
            // line is read.
            ASSERT_FALSE(lines.empty());
            const nlohmann::json streamed = nlohmann::json::parse(lines.back(), nullptr, false);
            // The default of false makes a record without "cut" count as a stream that was not
            // interrupted, which fails the check.
            EXPECT_EQ(streamed.value("cut", false), true) << lines.back();
        }
    }
}

TEST_F(UrlRetrieverTest, UrlGivesHostPortAndPathWithoutQueryOrFragment) {
    PeerProcess server(pythonCommand("http_peer.py", scriptArgs({kSimpleResponse})));
    ASSERT_TRUE(server.ready());
    UrlRetriever r;
    // The whole URL goes in through setPath, with no call to setHost or setPort: the address and
    // port have to come out of the text. "?x=1" and "#top" must be gone from the request line.
    r.setPath("http://127.0.0.1:" + std::to_string(server.port()) + "/raw/voice_gateway/configuration?x=1#top");
    const Outcome o = fetch(r);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "ok");
    EXPECT_THAT(requestOf(server), testing::StartsWith("GET /raw/voice_gateway/configuration HTTP/1.1\r\n"
                                                       "Host: 127.0.0.1\r\n"));
}

// A location is a device's text: the debug line of the connection shows its
// path escaped, an ordinary path as it is.
// A location's path reaches the log escaped and the request line
// percent-encoded: neither can end its line or add one.
TEST_F(UrlRetrieverTest, TheConnectionLineShowsTheLocationsPathEscaped) {
    const struct {
        std::string path;
        std::string shown;
        std::string sent;
    } cases[] = {
        {"/raw/voice_gateway/configuration?v=1%2F2", "/raw/voice_gateway/configuration",
         "/raw/voice_gateway/configuration"},
        {"/tg\x1b[2J\xc2\x9b\xe2\x80\xae\x7f", "/tg\\x1b[2J\\u009b\\u202e\\x7f", "/tg%1B[2J%C2%9B%E2%80%AE%7F"},
        {"/a b\r\nX-Injected: 1", "/a b\\r\\nX-Injected: 1", "/a%20b%0D%0AX-Injected:%201"},
    };
    for (const auto& c : cases) {
        PeerProcess server(pythonCommand("http_peer.py", scriptArgs({kSimpleResponse})));
        ASSERT_TRUE(server.ready());
        UrlRetriever r;
        r.setPath("http://127.0.0.1:" + std::to_string(server.port()) + c.path);
        const Outcome o = fetch(r);
        EXPECT_EQ(o.status, 200) << c.shown;
        EXPECT_TRUE(log_.mentions("connected to '127.0.0.1' for '" + c.shown + "'")) << c.shown;
        const std::string request = requestOf(server);
        EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET " + c.sent + " HTTP/1.1") << c.shown;
        // The text X-Injected may appear inside the encoded path. Only directly after a newline
        // would it be a header line of its own.
        EXPECT_EQ(request.find("\nX-Injected"), std::string::npos) << c.shown;
    }
    // Looks through every recorded line, not just the connection line, for a raw escape or delete
    // character and for the raw bytes of U+202E.
    for (const testsupport::RecordingLogger::Line& line : log_.lines()) {
        EXPECT_EQ(line.message.find_first_of("\x1b\x7f"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("\xe2\x80\xae"), std::string::npos) << line.message;
    }
}

// The default ports need a namespace where the test may bind them.
TEST_F(UrlRetrieverTest, SchemesWithoutPortUseTheirDefaultPortAndTls) {
    // The returned text is empty when the body could run in the namespace and otherwise gives the
    // reason for the skip. An ASSERT inside the lambda leaves only the lambda, so the code after
    // this call still runs.
    const std::string failure = testsupport::runInNetworkNamespace("", [&] {
        testsupport::ScopedTempDir documents;
        std::ofstream(documents.file("configuration")) << "{\"radio\":1}";
        const std::string directory = " --directory " + testsupport::shellQuote(documents.path());
        {
            PeerProcess server(pythonCommand("http_peer.py", "serve --port 80" + directory));
            ASSERT_TRUE(server.ready());
            UrlRetriever r;
            r.setUseTls(true);  // "http" turns it off
            r.setPath("http://127.0.0.1/configuration");
            const Outcome o = fetch(r);
            EXPECT_EQ(o.status, 200);
            EXPECT_EQ(o.body, "{\"radio\":1}");
        }
        {
            PeerProcess server(pythonCommand("http_peer.py", "serve --port 443 --cert " + certificate("server.pem") +
                                                                 " --key " + certificate("server.key") + directory));
            ASSERT_TRUE(server.ready());
            UrlRetriever r;
            ConfigurationObjects::Tls tls;
            tls.clear();
            tls.caCertificates.push_back(testsupport::readFile(certificate("ca.pem")));
            r.setTlsOptions(&tls);
            // Nothing here calls setUseTls or setPort: the scheme alone has to choose TLS and port
            // 443. The test CA is added first so that the server's certificate can be verified.
            r.setPath("https://127.0.0.1/configuration?x=1#f");
            const Outcome o = fetch(r);
            EXPECT_EQ(o.status, 200);
            EXPECT_EQ(o.body, "{\"radio\":1}");
        }
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
}

TEST_F(UrlRetrieverTest, RefusedPortCompletesWithStatusZeroWithinTheBudget) {
    const testsupport::ReservedPort refused;
    ASSERT_NE(refused.port(), 0);
    UrlRetriever r;
    aimAtLocalPort(r, refused.port());
    const Outcome o = fetch(r);
    ASSERT_TRUE(o.completed);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.body, "");
    // Attempts at about 0, 1.5 and 4.5 s; the next pause would pass 5 s.
    EXPECT_EQ(nettest::countLines(log_, "trying connection to '127.0.0.1'"), 3u);
    EXPECT_TRUE(log_.mentions("pause for 1500 before connection"));
    EXPECT_TRUE(log_.mentions("pause for 3000 before connection"));
    EXPECT_TRUE(log_.mentions("connect() failed/timed out after 5000 ms"));
    // The third attempt cannot start before both pauses are over: 1500 + 3000 = 4500 ms.
    EXPECT_GE(o.elapsedMs, 4500);
    EXPECT_LT(o.elapsedMs, 1500 + 3000 + 4500) << "ended by the budget, before a fourth attempt was due";
}

// A short limit in force gives the whole request up once it has run that
// long, whatever the server does: stays silent, sends its head a byte at a
// time, or sends the head at once and its body in pieces (the status is
// then known, the body is not taken). Its flag is read as the request
// goes, so one raised after get counts too. While the flag is down, or
// without a short limit, the time limit alone bounds the request, and a
// slow head or a slow body is read whole.
TEST_F(UrlRetrieverTest, AShortLimitInForceBoundsTheWholeRequest) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
    // One chunk for each byte: the head has 38 bytes and the body 6, so the server sends 44
    // chunks.
    std::vector<std::string> byteAtATime;
    for (const char c : head + "abcdef") {
        byteAtATime.emplace_back(1, c);
    }
    // 400 ms apart: the response takes 1.2 s, well past the short limit
    // and well within the time limit.
    const std::string slowBody = scriptArgs({head, "ab", "cd", "ef"}, 400);
    // The blank line that ends the head is in the third piece, about 800 ms after the first. Under
    // the short limit no status is known by then, hence 0, whereas slowBody has its whole head in
    // the first piece and keeps 200.
    const std::string slowHead = scriptArgs({"HTTP/1.1 200 OK\r\n", "Content-Length: 6\r\n", "\r\nabcdef"}, 400);
    // kNoShortLimit never calls setShortLimit. kDown sets the limit with a flag that stays false,
    // and kRaisedAfterGet starts the same way but sets the flag once get() has returned.
    enum class Flag { kNoShortLimit, kDown, kUp, kRaisedAfterGet };
    struct Case {
        const char* what;
        std::string server;
        Flag flag;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"silent", kSilentUntilClosed, Flag::kUp, 0, ""},
        // 250 ms a byte: the head would take 10 s.
        {"a head a byte at a time", scriptArgs(byteAtATime, 250, 1), Flag::kUp, 0, ""},
        {"a prompt head and a slow body", slowBody, Flag::kUp, 200, ""},
        {"a prompt head and a slow body, the flag raised after get", slowBody, Flag::kRaisedAfterGet, 200, ""},
        {"a slow head", slowHead, Flag::kUp, 0, ""},
        {"a prompt head and a slow body, the flag down", slowBody, Flag::kDown, 200, "abcdef"},
        {"a slow head, the flag down", slowHead, Flag::kDown, 200, "abcdef"},
        {"a slow head without a short limit", slowHead, Flag::kNoShortLimit, 200, "abcdef"},
    };
    // Shorter than one 400 ms gap, so in the slow cases the limit passes before the second piece
    // is sent.
    constexpr std::uint32_t kShortLimitMs = 300;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PeerProcess server(pythonCommand("http_peer.py", k.server));
        ASSERT_TRUE(server.ready());
        UrlRetriever r;
        aimAtLocalPort(r, server.port());
        // Atomic because the test may write it while the request is running on the retriever's own
        // thread, and shared because both sides hold it.
        auto inForce = std::make_shared<std::atomic<bool>>(k.flag == Flag::kUp);
        if (k.flag != Flag::kNoShortLimit) {
            r.setShortLimit(kShortLimitMs, inForce);
        }
        const Outcome o = fetch(r, testsupport::kHangLimitMs, [&] {
            if (k.flag == Flag::kRaisedAfterGet) {
                inForce->store(true);
            }
        });
        ASSERT_TRUE(o.completed);
        EXPECT_EQ(o.status, k.status);
        EXPECT_EQ(o.body, k.body);
    }
}

TEST_F(UrlRetrieverTest, SilentServerTimesOutAndStopEndsAWaitAtOnce) {
    {
        // Silent until the client gives up, so a late start on a loaded
        // machine still meets the read time-out, not the server's close.
        PeerProcess server(pythonCommand("http_peer.py", kSilentUntilClosed));
        ASSERT_TRUE(server.ready());
        UrlRetriever r;
        aimAtLocalPort(r, server.port());
        const Outcome o = fetch(r);
        ASSERT_TRUE(o.completed);
        EXPECT_EQ(o.status, 0);
        EXPECT_TRUE(log_.mentions("HTTP read timeout waiting for response data"));
        // A hang bound: the server holds the connection twice as long.
        EXPECT_LT(o.elapsedMs, testsupport::kHangLimitMs / 2) << "ended by the time limit, not by the server";
    }
    {
        PeerProcess server(pythonCommand("http_peer.py", kSilentUntilClosed));
        ASSERT_TRUE(server.ready());
        UrlRetriever r;
        aimAtLocalPort(r, server.port());
        // A plain int is enough here because it is read only after stop() has returned, when the
        // thread running the request is gone.
        int completions = 0;
        r.setCompletionCallback([&](UrlRetriever&) { completions++; });
        const std::string connected = "connected to '127.0.0.1'";
        // The first half of this test already logged such a line to the same log_. Counting before
        // get() lets the wait below recognise the new connection instead of the old one.
        const std::size_t connectedBefore = nettest::countLines(log_, connected);
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(r.get());
        // Connected: from here on it waits for the response.
        ASSERT_TRUE(testsupport::waitFor([&] { return nettest::countLines(log_, connected) > connectedBefore; }));
        EXPECT_EQ(testsupport::threadNames().count("urlRetriever"), 1u);
        r.stop();
        // Sat out, the wait would have ended at the time limit.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(UrlRetriever::kTimeLimitMs));
        // Stopping a request that is under way still completes it, exactly once and with status 0.
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(r.getStatusCode(), 0);
        EXPECT_EQ(testsupport::threadNames().count("urlRetriever"), 0u);
    }
}

// ---------------------------------------------------------------------------
// TLS: the verifier's judgements

struct TlsCase {
    // Also becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique in the table.
    const char* name;
    const char* serverCertificate;  // file stem in the certificate folder
    // Both the address connected to and the identity the certificate is checked against, so the
    // same server can pass or fail depending on this text.
    const char* host;
    bool verifyPeers;
    bool allowSelfSigned;
    bool trustTestCa;
    std::int32_t status;
    const char* refusal;  // the log line of a refusal, or null
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TlsCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const TlsCase& c, std::ostream* os) {
    *os << c.name;
}

class UrlRetrieverTlsTest : public UrlRetrieverTest, public testing::WithParamInterface<TlsCase> {};

TEST_P(UrlRetrieverTlsTest, VerifierJudgesTheServerCertificate) {
    const TlsCase& k = GetParam();
    const std::string stem = certificate(k.serverCertificate);
    PeerProcess server(pythonCommand("http_peer.py", "script --cert " + stem + ".pem --key " + stem + ".key" +
                                                         " --chunk " + hexOf(kSimpleResponse)));
    ASSERT_TRUE(server.ready());
    UrlRetriever r;
    r.setHost(k.host);
    r.setPort(server.port());
    r.setPath("/");
    r.setUseTls(true);
    ConfigurationObjects::Tls tls;
    tls.clear();
    tls.verifyPeers = k.verifyPeers;
    tls.allowSelfSignedCertificates = k.allowSelfSigned;
    // The only difference between IssuedByTrustedCa and UnknownCa: the same server certificate is
    // accepted with this CA and refused with error 20 without it.
    if (k.trustTestCa) {
        tls.caCertificates.push_back(testsupport::readFile(certificate("ca.pem")));
    }
    r.setTlsOptions(&tls);
    const Outcome o = fetch(r);
    ASSERT_TRUE(o.completed);
    EXPECT_EQ(o.status, k.status);
    EXPECT_EQ(o.body, k.status == 200 ? "ok" : "");
    if (k.refusal != nullptr) {
        // A refusal has to leave two traces: the verifier's reason, at error level under this
        // component, and the failed handshake that follows from it.
        EXPECT_TRUE(log_.has(ILogger::kError, "UrlRetriever", k.refusal)) << "missing: " << k.refusal;
        EXPECT_TRUE(log_.mentions("SSL_connect() failed"));
    }
}

// Most rows are best read against a neighbour that differs in one setting. SelfSignedDenied and
// SelfSignedAllowed differ in allowSelfSigned, Expired and ExpiredUnchecked in the peer check.
// WrongAddress and WrongName use one certificate, but an IP address gives OpenSSL's error 64 and a
// host name error 62.
INSTANTIATE_TEST_SUITE_P(
    Certificates, UrlRetrieverTlsTest,
    testing::Values(
        TlsCase{"SelfSignedUnchecked", "selfsigned", "127.0.0.1", false, false, false, 200, nullptr},
        TlsCase{"SelfSignedDenied", "selfsigned", "127.0.0.1", true, false, false, 0,
                "far-end presented a self-signed certificate - denying access"},
        TlsCase{"SelfSignedAllowed", "selfsigned", "127.0.0.1", true, true, false, 200, nullptr},
        TlsCase{"IssuedByTrustedCa", "server", "127.0.0.1", true, false, true, 200, nullptr},
        TlsCase{"IssuedByTrustedCaForName", "server", "localhost", true, false, true, 200, nullptr},
        TlsCase{"UnknownCa", "server", "127.0.0.1", true, false, false, 0,
                "X509_verify_cert returned 0, errorCode=20, msg=unable to get local issuer certificate - denying "
                "access"},
        TlsCase{"Expired", "expired", "127.0.0.1", true, false, true, 0,
                "far-end's certificate has expired - denying access"},
        TlsCase{"ExpiredUnchecked", "expired", "127.0.0.1", false, false, false, 200, nullptr},
        TlsCase{"NotYetValid", "future", "127.0.0.1", true, false, true, 0,
                "far-end's certificate is not yet valid - denying access"},
        TlsCase{"WrongAddress", "wrongname", "127.0.0.1", true, false, true, 0,
                "X509_verify_cert returned 0, errorCode=64, msg=IP address mismatch - denying access"},
        TlsCase{"WrongName", "wrongname", "localhost", true, false, true, 0,
                "X509_verify_cert returned 0, errorCode=62, msg=hostname mismatch - denying access"}),
    [](const testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

// openssl s_server as the far end: a server that sends its CA along with its
// own certificate, and one that demands a client certificate.
// It listens on a port of the kernel's choice, which its "ACCEPT" line names.
class SServer {
public:
    // -www makes s_server answer with an HTTP status page, which gives the retriever its 200. With
    // -naccept 1 it ends after one connection, so every request needs its own SServer. The error
    // output is merged in so that the line with the port is found on either stream, and timeout
    // ends a server that nobody connects to.
    explicit SServer(const std::string& options)
        : process_("exec timeout " + std::to_string(testsupport::kHangLimitMs / 1000) +
                       " openssl s_server -accept 127.0.0.1:0 -cert " + certificate("server.pem") + " -key " +
                       certificate("server.key") + " -www -naccept 1 " + options + " 2>&1",
                   "ACCEPT 127.0.0.1:") {}
    bool ready() const { return process_.ready() && process_.port() > 0; }
    int port() const { return process_.port(); }

private:
    PeerProcess process_;
};

TEST_F(UrlRetrieverTest, ChainWithItsRootAndClientCertificatesAgainstOpensslServer) {
    ConfigurationObjects::Tls tls;
    tls.clear();
    tls.caCertificates.push_back(testsupport::readFile(certificate("ca.pem")));
    {
        SServer server("-cert_chain " + certificate("ca.pem"));
        ASSERT_TRUE(server.ready());
        UrlRetriever r;
        aimAtLocalPort(r, server.port());
        r.setUseTls(true);
        r.setTlsOptions(&tls);
        EXPECT_EQ(fetch(r).status, 200) << "the trusted root sent along does not refuse the chain";
    }
    // -Verify makes the client certificate mandatory, so the same request succeeds with one and
    // ends with status 0 without. The server is started anew in each round because it takes a
    // single connection.
    for (const bool presentCertificate : {true, false}) {
        SServer server("-Verify 1 -CAfile " + certificate("ca.pem"));
        ASSERT_TRUE(server.ready());
        UrlRetriever r;
        aimAtLocalPort(r, server.port());
        r.setUseTls(true);
        r.setTlsOptions(&tls);
        if (presentCertificate) {
            // Both texts are temporaries that are destroyed at the end of this statement, so the
            // pointers are valid only during the call.
            r.setClientCertificate(testsupport::readFile(certificate("client.pem")).c_str(),
                                   testsupport::readFile(certificate("client.key")).c_str());
        }
        EXPECT_EQ(fetch(r).status, presentCertificate ? 200 : 0) << "client certificate " << presentCertificate;
    }
}

TEST_F(UrlRetrieverTest, UnusableClientCertificateRefusesTheRequest) {
    UrlRetriever r;
    r.setHost("127.0.0.1");
    r.setPort(443);
    r.setUseTls(true);
    // The PEM markers are right but the content between them cannot be decoded, and the key is
    // empty. get() itself has to report this by returning false, with no thread started and no
    // completion called.
    r.setClientCertificate("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", "");
    int completions = 0;
    r.setCompletionCallback([&](UrlRetriever&) { completions++; });
    EXPECT_FALSE(r.get());
    // Calling stop() after a refused get() must not produce a late completion, which is why the
    // count is checked after it.
    r.stop();
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(testsupport::threadNames().count("urlRetriever"), 0u);
}

}  // namespace
