// UrlRetriever: one HTTP/1.1 GET over TCP, optionally TLS with a client
// certificate and the client's own verification of the server, run on a
// thread of its own ("urlRetriever") within one time budget (5000 ms unless
// the owner sets another) for connecting, the TLS handshake, the request
// and the response together; an owner may shorten it while it runs
// (setShortLimit).
//
// Life cycle, driven by the owner's thread:
//   construct, configure (the setters),
//   get: starts the request thread (false, and no thread, only when the TLS
//        context cannot be prepared),
//   the thread connects (retrying after 1.5 s, 3 s, ... within the budget),
//   sends the request, reads the response, and calls the completion
//   function once, on the "urlRetriever" thread, whether the request
//   succeeded or not,
//   stop (or the destructor): ends a running request at once and joins the
//   thread.
// A retriever serves one request.
//
// After completion getStatusCode is the response's status (0 when no head
// was read) and getResponseBody its body, which is empty unless the whole
// response arrived within the budget. A response without a Content-Length
// has no body. With a body limit (setMaxBodyBytes) the retriever never holds
// more: a Content-Length above it ends the request as soon as the head is
// in, and a 200 response that names no Content-Length is a failure too, each
// with an error line.
//
// Threads: the setters, get and stop run on the owner's thread; stop may
// come at any time, but never from the completion function (which runs on
// the thread stop joins). The completion function only reads the results
// and posts further work to its owner's executor. The request thread owns
// the connection; stop only shuts it down, to wake a blocked wait. Log tag
// "UrlRetriever"; every line goes through the owner's rate-limited lines
// when it gives them (setLines).
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ByteArray.h"
#include "crypto/Certificates.h"
#include "foundation/OndrixSemaphore.h"
#include "net/StreamConnection.h"

namespace ConfigurationObjects {
class Tls;
}
class RateLimitedLines;

class UrlRetriever {
public:
    using CompletionCallback = std::function<void(UrlRetriever&)>;

    static constexpr std::uint32_t kTimeLimitMs = 5000;
    // The longest a wait for the socket lasts, with a short limit set,
    // before the limits are looked at again.
    static constexpr int kWaitStepMs = 100;

    UrlRetriever();
    // stop, then frees the TLS objects and the trusted certificates.
    ~UrlRetriever();
    UrlRetriever(const UrlRetriever&) = delete;
    UrlRetriever& operator=(const UrlRetriever&) = delete;

    // Host (DNS name or address) and port; with an empty host or a port
    // below 1, the path is taken as a whole URL at get.
    void setHost(const std::string& host);
    void setPort(std::int32_t port);
    // A request path ("/raw/config"), or a whole URL: "http[s]://host[:port]
    // [/path][?query][#fragment]". From a URL the host and port are taken,
    // "https" turns TLS on (port 443 when none is given), "http" without a
    // port gives port 80 with TLS off, and the query and fragment are
    // dropped.
    void setPath(const std::string& path);
    void setUseTls(bool useTls);
    // The certificate (PEM or reference) the client presents, and its key;
    // nothing is kept for a null or empty certificate, the key only when not
    // empty.
    void setClientCertificate(const char* certificatePem, const char* keyPem);
    // A copy of the verification settings ("verifyPeers",
    // "allowSelfSignedCertificates", "caCertificates"); null restores the
    // defaults (verify against the system's roots, no self-signed).
    void setTlsOptions(const ConfigurationObjects::Tls* options);
    // The largest body taken (0, the default: no limit).
    void setMaxBodyBytes(std::size_t limit) { maxBodyBytes_ = limit; }
    // The time budget from get (kTimeLimitMs by default; 0 counts as the
    // default). Before get.
    void setTimeLimitMs(std::uint32_t limitMs) { timeLimitMs_ = limitMs != 0 ? limitMs : kTimeLimitMs; }
    // A shorter budget for the whole request, from get, in force while
    // `inForce` holds; the owner raises and lowers the flag at any time,
    // from any thread. While it holds, a request that has run `limitMs` is
    // given up, whatever it is doing (connecting, shaking hands, sending,
    // waiting for the head, reading the body), within one wait step
    // (kWaitStepMs) of the flag or the limit; while it does not, the time
    // budget alone bounds the request. A limit of 0 or a null flag: none.
    // Before get.
    void setShortLimit(std::uint32_t limitMs, std::shared_ptr<const std::atomic<bool>> inForce) {
        shortLimitMs_ = limitMs;
        shortLimitInForce_ = std::move(inForce);
    }
    // The rate-limited lines that the request's lines go through, for an
    // owner whose requests outside input sets off (not owned; it must
    // outlive stop; null, the default: every line is written). Before get.
    void setLines(RateLimitedLines* lines) { lines_ = lines; }
    void setUserData(void* userData);
    void setCompletionCallback(CompletionCallback callback);

    bool get();
    void stop();

    std::int32_t getStatusCode() const { return statusCode_.load(std::memory_order_acquire); }
    const ByteArray& getResponseBody() const { return responseBody_; }
    void* getUserData() const { return userData_; }

    // The request as it goes on the wire: "<method> <path> HTTP/1.1" (the
    // path's spaces, control characters and bytes above 0x7E sent
    // percent-encoded, so a location can never end the request line or
    // add a field), the
    // Host (an IPv6 address in brackets), User-Agent, Accept and
    // Cache-Control fields, the extra lines, a Content-Length for a body or a
    // POST or PUT, the empty line and the body. An empty method is "GET".
    static std::string buildRequest(const std::string& method, const std::string& path, const std::string& host,
                                    const std::vector<std::string>& extraHeaders, const std::string& body);

private:
    bool prepareTarget();
    bool prepareTlsContext();

    // Request thread.
    void run();
    bool connectToHost();
    bool tlsHandshake();
    bool sendRequest();
    void readResponse();
    void closeConnection();
    bool verifyCertificate(X509_STORE_CTX* context);
    static int verifyCallback(int preverified, X509_STORE_CTX* context);

    std::uint64_t elapsedMs() const;
    // The budget in force: the short limit while its flag holds.
    std::uint32_t limitMs() const;
    bool withinLimit() const { return elapsedMs() < limitMs(); }
    // Milliseconds left of the budget (0 when spent).
    int remainingMs() const;
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    // Running and within the budget: what the waits of connect and the TLS
    // handshake look at between their steps.
    bool keepGoing() const { return isRunning() && withinLimit(); }
    // Waits (within the budget, in steps of kWaitStepMs with a short limit
    // set) for the socket to become readable or writable; false on
    // time-out, a wake-up by stop, or an error.
    bool waitForSocket(bool writable);

    // Configuration (owner thread, before get).
    std::string host_;
    std::int32_t port_ = 0;
    std::string path_;
    bool useTls_ = false;
    std::string clientCertificate_;
    std::string clientKey_;
    std::unique_ptr<ConfigurationObjects::Tls> tlsOptions_;
    void* userData_ = nullptr;
    std::size_t maxBodyBytes_ = 0;
    std::uint32_t timeLimitMs_ = kTimeLimitMs;
    std::uint32_t shortLimitMs_ = 0;
    std::shared_ptr<const std::atomic<bool>> shortLimitInForce_;
    RateLimitedLines* lines_ = nullptr;
    CompletionCallback completion_;
    std::string method_ = "GET";
    std::string requestBody_;
    std::vector<std::string> extraHeaders_;

    // Prepared by get; used by the request thread.
    SSL_CTX* context_ = nullptr;
    CertificateVector trusted_;
    std::uint64_t startMs_ = 0;

    // Request thread while it runs; stop shuts the connection down.
    TlsStreamConnection connection_;
    ByteArray responseBody_;
    std::atomic<std::int32_t> statusCode_{0};

    std::atomic<bool> running_{false};
    OndrixSemaphore started_;
    OndrixSemaphore ended_;
    std::thread thread_;
};
