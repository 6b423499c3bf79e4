// The WebSocket upgrade check, against the RFC 6455 example and the answer of
// a real server (python3's websockets module).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "crypto/WebSocketAccept.h"
#include "foundation/Encoding.h"
#include "foundation/HttpMessageHead.h"
#include "platform/ChildProcess.h"
#include "platform/Random.h"
#include "support/WaitLimits.h"

namespace {

// The key and the accept value below belong together: the second is the base64 of the SHA-1 over
// the key text and the protocol's fixed GUID. Changing one means recomputing the other.
constexpr char kRfcKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr char kRfcAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Builds a server's answer around the headers under test. An empty argument leaves its header out
// entirely, which is how the cases for missing headers are made.
HttpMessageHead upgradeAnswer(const std::string& upgrade, const std::string& connection, const std::string& accept) {
    std::string text = "HTTP/1.1 101 Switching Protocols\r\n";
    if (!upgrade.empty()) {
        text += "Upgrade: " + upgrade + "\r\n";
    }
    if (!connection.empty()) {
        text += "Connection: " + connection + "\r\n";
    }
    if (!accept.empty()) {
        text += "Sec-WebSocket-Accept: " + accept + "\r\n";
    }
    // The extra line end makes the blank line that closes the head.
    return parseHttpMessageHead(text + "\r\n");
}

TEST(WebSocketUpgradeTest, AcceptsTheRfc6455Example) {
    EXPECT_EQ(webSocketAcceptValue(kRfcKey), kRfcAccept);
    // Starts with old text so the check below proves that success clears the error rather than
    // leaving it alone.
    std::string error = "stale";
    EXPECT_TRUE(checkWebSocketUpgradeResponse(upgradeAnswer("websocket", "Upgrade", kRfcAccept), kRfcKey, error));
    EXPECT_EQ(error, "");
    // Header values are matched without regard to case here, while the accept value is base64 and
    // must match exactly, as the upper-case entry in the next test shows.
    EXPECT_TRUE(checkWebSocketUpgradeResponse(upgradeAnswer("WebSocket", "UPGRADE", kRfcAccept), kRfcKey, error));
}

TEST(WebSocketUpgradeTest, RefusalsAndTheirTexts) {
    // Accept failures report both values, so the full text is built from the known pair. A missing
    // accept header is reported the same way, with nothing after "Got: ".
    const std::string expectedLine = std::string("\nExpected: ") + kRfcAccept;
    struct Case {
        std::string upgrade, connection, accept, error;
    };
    const Case cases[] = {
        {"", "Upgrade", kRfcAccept, "missing or invalid Upgrade header"},
        {"h2c", "Upgrade", kRfcAccept, "missing or invalid Upgrade header"},
        {"websocket", "", kRfcAccept, "missing or invalid Connection header"},
        {"websocket", "keep-alive, Upgrade", kRfcAccept, "missing or invalid Connection header"},
        {"websocket", "Upgrade", "S3PPLMBITXAQ9KYGZZHZRBK+XOO=",
         "invalid WebSocket-Accept header" + expectedLine + "\nGot: S3PPLMBITXAQ9KYGZZHZRBK+XOO="},
        {"websocket", "Upgrade", "", "invalid WebSocket-Accept header" + expectedLine + "\nGot: "},
        {"websocket", "Upgrade", std::string(kRfcAccept) + "x",
         "invalid WebSocket-Accept header" + expectedLine + "\nGot: " + kRfcAccept + "x"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(checkWebSocketUpgradeResponse(upgradeAnswer(c.upgrade, c.connection, c.accept), kRfcKey, error));
        EXPECT_EQ(error, c.error);
    }
}

// A WebSocket server of python3's websockets module on 127.0.0.1, for as
// long as the object lives (its process group is killed on destruction).
class WebSocketServer {
public:
    // Empty when the server runs, otherwise why it could not start.
    std::string start() {
        // Port 0 lets the system pick a free port, which the script prints for start() to read.
        // Output to a pipe is buffered, so without flush=True the port would not arrive while the
        // server runs. The sleep ends the server after 60 seconds.
        static const char* kScript =
            "import asyncio, websockets\n"
            "async def handler(ws, path=None):\n"
            "    await ws.close()\n"
            "async def main():\n"
            "    async with websockets.serve(handler, '127.0.0.1', 0) as server:\n"
            "        print(server.sockets[0].getsockname()[1], flush=True)\n"
            "        await asyncio.sleep(60)\n"
            "asyncio.run(main())\n";
        if (::access("/usr/bin/python3", X_OK) != 0) {
            return "/usr/bin/python3 is not installed";
        }
        if (process_.start({"/usr/bin/python3", "-c", kScript}) != 0) {
            return "python3 could not be started";
        }
        std::string output;
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
        // Waits for the whole line, because a read may return only the first digits of the port.
        // The deadline ends the wait if the script hangs.
        while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            process_.waitForOutputOrExit(100);
            char chunk[512];
            const long n = process_.readAvailable(chunk, sizeof(chunk));
            if (n > 0) {
                output.append(chunk, static_cast<std::size_t>(n));
            } else if (process_.hasExited()) {
                break;
            }
        }
        // atoi gives 0 for empty output or text that does not begin with a number, so a failed
        // script ends up in the error below, with what it printed.
        port_ = std::atoi(output.c_str());
        if (port_ <= 0) {
            return "the websockets server did not start (python3-websockets missing?): " + output;
        }
        return "";
    }

    // Meaningful only after start() has returned an empty string.
    int port() const { return port_; }

private:
    platform::ChildProcess process_;
    int port_ = 0;
};

// Sends an upgrade request with `key` and returns the raw answer head.
std::string upgradeRequest(int port, const std::string& key) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // When the connection fails the answer stays empty, and the caller's check on the parsed
    // length reports it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                    "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char chunk[1024];
        // TCP may deliver the head in pieces, so reading goes on until the blank line. Bytes after
        // it may be included, since this server closes at once and its close frame can arrive
        // along with the head.
        while (answer.find("\r\n\r\n") == std::string::npos) {
            // Each wait is limited to 10 seconds, so a silent server ends the loop with whatever
            // has arrived.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                break;
            }
            const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                break;
            }
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

TEST(WebSocketUpgradeTest, VerifiesARealServersAnswer) {
    WebSocketServer server;
    const std::string failure = server.start();
    if (!failure.empty()) {
        // A machine without python3 or its websockets module skips the test instead of failing it.
        GTEST_SKIP() << failure;
    }
    // A fresh 16-byte nonce for each run means the server has to compute its answer for this very
    // key.
    unsigned char nonce[16];
    ASSERT_TRUE(platform::randomBytes(nonce, sizeof(nonce)));
    const std::string key = Utils::base64Encode(nonce, sizeof(nonce));

    const std::string answer = upgradeRequest(server.port(), key);
    HttpMessageHead strict;
    const long length = parseHttpResponseHead(answer, strict);
    ASSERT_GT(length, 0) << answer;
    EXPECT_EQ(strict.statusCode, 101);

    // The same answer goes through both head parsers, since the upgrade check must accept the
    // result of either.
    const HttpMessageHead head = parseHttpMessageHead(answer);
    EXPECT_EQ(head.statusCode, 101);
    std::string error;
    EXPECT_TRUE(checkWebSocketUpgradeResponse(head, key, error)) << error;
    EXPECT_TRUE(checkWebSocketUpgradeResponse(strict, key, error)) << error;
    // The answer is right for the key that was sent, so checking it against another key must fail
    // on the accept value alone.
    EXPECT_FALSE(checkWebSocketUpgradeResponse(head, kRfcKey, error));
    // rfind with position 0 tests for a prefix. The value after "Got: " changes with each nonce
    // and is left out.
    EXPECT_EQ(error.rfind(std::string("invalid WebSocket-Accept header\nExpected: ") + kRfcAccept + "\nGot: ", 0), 0u)
        << error;
}

}  // namespace
