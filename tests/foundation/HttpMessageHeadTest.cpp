#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "crypto/Sha1.h"
#include "foundation/Encoding.h"
#include "foundation/HttpMessageHead.h"
#include "platform/ChildProcess.h"
#include "platform/Random.h"

namespace {

constexpr char kRfcKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr char kRfcAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string hex(const unsigned char* bytes, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", bytes[i]);
        out += two;
    }
    return out;
}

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
    return parseHttpMessageHead(text + "\r\n");
}

TEST(Sha1Test, KnownDigestsAndTheSharedBuffer) {
    unsigned char digest[kSha1DigestLength];
    ASSERT_EQ(computeSha1("abc", 3, digest), digest);
    EXPECT_EQ(hex(digest, sizeof(digest)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    ASSERT_EQ(computeSha1(nullptr, 0, digest), digest);
    EXPECT_EQ(hex(digest, sizeof(digest)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(computeSha1(nullptr, 5, digest), nullptr);

    unsigned char* shared = computeSha1("abc", 3, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(hex(shared, kSha1DigestLength), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(computeSha1("", 0, nullptr), shared);
}

TEST(HttpMessageHeadTest, ParsesStatusLineHeadersAndBody) {
    const HttpMessageHead head = parseHttpMessageHead(
        "HTTP/1.1 404 Not Found\r\n"
        "Content-Type:\ttext/plain \r\n"
        "Upgrade:websocket\r\n"
        "X-Twice: first\r\n"
        "x-TWICE: second\r\n"
        "this line has no colon\r\n"
        "Empty:\r\n"
        "\r\n"
        "\r\nbody: not a header\r\n");
    EXPECT_EQ(head.version, "HTTP/1.1");
    EXPECT_EQ(head.statusCode, 404);
    EXPECT_EQ(head.reason, "Not Found");
    EXPECT_EQ(head.headers.size(), 4u);
    EXPECT_EQ(head.getHeader("content-type"), "text/plain");
    EXPECT_EQ(head.getHeader("upgrade"), "websocket");
    EXPECT_EQ(head.getHeader("x-twice"), "second");
    EXPECT_EQ(head.getHeader("X-Twice"), "second");
    EXPECT_EQ(head.getHeader("empty"), "");
    EXPECT_EQ(head.getHeader("missing"), "");
    EXPECT_EQ(head.body, "\r\nbody: not a header\r\n") << "the body is kept byte for byte";
}

TEST(HttpMessageHeadTest, LenientEdgeCases) {
    struct Case {
        const char* text;
        const char* version;
        int statusCode;
        const char* reason;
        std::size_t headers;
        const char* body;
    };
    const Case cases[] = {
        {"", "", 0, "", 0, ""},
        {"HTTP/1.0 200 OK", "HTTP/1.0", 200, "OK", 0, ""},
        {"HTTP/1.1 200 OK\nA: 1\n\nrest", "HTTP/1.1", 200, "OK", 1, "rest"},
        {"HTTP/1.1 200 OK\r\nA: 1\r\n", "HTTP/1.1", 200, "OK", 1, ""},  // no blank line: no body
        {"HTTP/1.1 200 OK\r\nA: 1\r\n\r", "HTTP/1.1", 200, "OK", 1, ""},
        {"HTTP/1.1 101\r\n\r\n", "HTTP/1.1", 101, "", 0, ""},
        {"HTTP/1.1   204   No  Content \r\n\r\n", "HTTP/1.1", 204, "No  Content", 0, ""},
        {"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", "GET", 0, "", 1, ""},
        {"NOTIFY * HTTP/1.1\r\nNT: x\r\nLOCATION: http://h/\r\n\r\n", "NOTIFY", 0, "", 2, ""},
        {"HTTP/1.1 2OO OK\r\n\r\n", "HTTP/1.1", 0, "", 0, ""},
        {"HTTP/1.1 99999999999 OK\r\n\r\n", "HTTP/1.1", 0, "", 0, ""},
    };
    for (const Case& c : cases) {
        const HttpMessageHead head = parseHttpMessageHead(c.text);
        EXPECT_EQ(head.version, c.version) << c.text;
        EXPECT_EQ(head.statusCode, c.statusCode) << c.text;
        EXPECT_EQ(head.reason, c.reason) << c.text;
        EXPECT_EQ(head.headers.size(), c.headers) << c.text;
        EXPECT_EQ(head.body, c.body) << c.text;
    }
}

TEST(HttpMessageHeadTest, ReadsOnlyTheGivenBytes) {
    // The view ends inside a header line of a larger buffer; nothing past it
    // may be read (ASan checks the exact-size heap copy).
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n\r\n";
    const std::size_t n = whole.find("45");
    std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), whole.data(), n);
    const HttpMessageHead head = parseHttpMessageHead(std::string_view(exact.get(), n));
    EXPECT_EQ(head.getHeader("content-length"), "123");
    HttpMessageHead strict;
    EXPECT_EQ(parseHttpResponseHead(std::string_view(exact.get(), n), strict), kHttpHeadIncomplete);
}

TEST(WebSocketUpgradeTest, AcceptsTheRfc6455Example) {
    std::string error = "stale";
    EXPECT_TRUE(upgradeAnswer("websocket", "Upgrade", kRfcAccept).checkWebSocketUpgradeResponse(kRfcKey, error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(upgradeAnswer("WebSocket", "UPGRADE", kRfcAccept).checkWebSocketUpgradeResponse(kRfcKey, error));
}

TEST(WebSocketUpgradeTest, RefusalsAndTheirTexts) {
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
        EXPECT_FALSE(upgradeAnswer(c.upgrade, c.connection, c.accept).checkWebSocketUpgradeResponse(kRfcKey, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(StrictResponseHeadTest, CompleteHeadAndEveryPrefixOfIt) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Folded: one\r\n  two\r\nServer:  test  \r\n\r\n";
    const std::string response = head + "0123456789";
    for (std::size_t n = 0; n < head.size(); ++n) {
        HttpMessageHead parsed;
        ASSERT_EQ(parseHttpResponseHead(std::string_view(response).substr(0, n), parsed), kHttpHeadIncomplete)
            << "prefix of " << n << " bytes";
    }
    HttpMessageHead parsed;
    ASSERT_EQ(parseHttpResponseHead(response, parsed), static_cast<long>(head.size()));
    EXPECT_EQ(parsed.version, "HTTP/1.1");
    EXPECT_EQ(parsed.statusCode, 200);
    EXPECT_EQ(parsed.reason, "OK");
    EXPECT_EQ(parsed.getHeader("content-length"), "10");
    EXPECT_EQ(parsed.getHeader("x-folded"), "one two");
    EXPECT_EQ(parsed.getHeader("server"), "test");
    EXPECT_EQ(parsed.body, "");
}

TEST(StrictResponseHeadTest, WellFormedVariants) {
    struct Case {
        const char* text;
        long length;
        int status;
    };
    const Case cases[] = {
        {"HTTP/1.1 204\r\n\r\n", 16, 204},
        {"HTTP/1.0 302 Found\nLocation: /x\n\nbody", 33, 302},
        {"HTTP/1.1 200 OK\r\nA:\r\n\r\n", 23, 200},
        {"HTTP/1.1 500 Internal Server Error\r\nX: caf\xc3\xa9\r\n\r\n", 48, 500},
    };
    for (const Case& c : cases) {
        HttpMessageHead parsed;
        EXPECT_EQ(parseHttpResponseHead(c.text, parsed), c.length) << c.text;
        EXPECT_EQ(parsed.statusCode, c.status) << c.text;
    }
}

TEST(StrictResponseHeadTest, MalformedHeads) {
    const std::string cases[] = {
        "HTTX/1.1 200 OK\r\n\r\n",
        "HTTX",  // refused before the line is complete
        "HTTP/1.1 20 OK\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n",
        "HTTP/11 200 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nName : x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
        "HTTP/1.1 200 OK\r\n: value\r\n\r\n",
        "HTTP/1.1 200 OK\r\n  folded first\r\n\r\n",
        std::string("HTTP/1.1 200 OK\r\nA: x\0y\r\n\r\n", 27),
        "HTTP/1.1 200 OK\r\nA: x\ry\r\n\r\n",
        "HTTP/1.1 200 O\x01K\r\n\r\n",
    };
    for (const std::string& text : cases) {
        HttpMessageHead parsed;
        EXPECT_EQ(parseHttpResponseHead(text, parsed), kHttpHeadMalformed) << text;
    }
}

TEST(StrictResponseHeadTest, FieldCountAndSizeAreBounded) {
    auto withFields = [](int n) {
        std::string text = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < n; ++i) {
            text += "F" + std::to_string(i) + ": v\r\n";
        }
        return text + "\r\n";
    };
    HttpMessageHead parsed;
    EXPECT_GT(parseHttpResponseHead(withFields(64), parsed), 0);
    EXPECT_EQ(parsed.headers.size(), 64u);
    EXPECT_EQ(parseHttpResponseHead(withFields(65), parsed), kHttpHeadMalformed);
    EXPECT_EQ(parseHttpResponseHead(withFields(3), parsed, 2), kHttpHeadMalformed);

    const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a');
    EXPECT_EQ(parseHttpResponseHead(endless, parsed), kHttpHeadMalformed) << "incomplete but over the limit";
    EXPECT_EQ(parseHttpResponseHead(endless, parsed, 64, 100000), kHttpHeadIncomplete);
}

// A WebSocket server of python3's websockets module on 127.0.0.1, for as
// long as the object lives (its process group is killed on destruction).
class WebSocketServer {
public:
    // Empty when the server runs, otherwise why it could not start.
    std::string start() {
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
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
        port_ = std::atoi(output.c_str());
        if (port_ <= 0) {
            return "the websockets server did not start (python3-websockets missing?): " + output;
        }
        return "";
    }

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
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                    "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char chunk[1024];
        while (answer.find("\r\n\r\n") == std::string::npos) {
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
        GTEST_SKIP() << failure;
    }
    unsigned char nonce[16];
    ASSERT_TRUE(platform::randomBytes(nonce, sizeof(nonce)));
    const std::string key = Utils::base64Encode(nonce, sizeof(nonce));

    const std::string answer = upgradeRequest(server.port(), key);
    HttpMessageHead strict;
    const long length = parseHttpResponseHead(answer, strict);
    ASSERT_GT(length, 0) << answer;
    EXPECT_EQ(strict.statusCode, 101);

    const HttpMessageHead head = parseHttpMessageHead(answer);
    EXPECT_EQ(head.statusCode, 101);
    std::string error;
    EXPECT_TRUE(head.checkWebSocketUpgradeResponse(key, error)) << error;
    EXPECT_TRUE(strict.checkWebSocketUpgradeResponse(key, error)) << error;
    EXPECT_FALSE(head.checkWebSocketUpgradeResponse(kRfcKey, error));
    EXPECT_EQ(error.rfind(std::string("invalid WebSocket-Accept header\nExpected: ") + kRfcAccept + "\nGot: ", 0), 0u)
        << error;
}

}  // namespace
