/*
 * Fetches one HTTP/1.1 response, in the clear or over TLS, on a thread of its own. The owner's
 * thread sets the target and the options, and get() then settles host, port and TLS context before
 * it starts the thread, so the request thread reads them without a lock. That thread connects,
 * pausing longer after each failure, sends the request once, reads the answer and calls the
 * completion callback. One time budget, counted from get(), covers look-up, pauses, handshake and
 * transfer. stop() lowers the atomic running flag, shuts the connection down and joins, and must
 * come before anything the thread uses is freed.
 */
#include "net/UrlRetriever.h"

#include <ondrix/ondrix.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>

#include "config/Tls.h"
#include "crypto/CaCache.h"
#include "crypto/TlsContext.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"
#include "foundation/SocketAddress.h"
#include "foundation/StringUtils.h"
#include "foundation/Url.h"
#include "net/CertificateVerifier.h"
#include "net/HttpResponseReader.h"
#include "platform/Resolver.h"
#include "platform/Sockets.h"

namespace {

constexpr const char* kTag = "UrlRetriever";
// Longest single sleep within a pause, and so about the longest a stop or a spent budget goes
// unnoticed there.
constexpr std::int64_t kPauseStepMs = 100;
// Added to the pause after each failed connection attempt: none before the first, then 1500, 3000,
// 4500 ms and so on. The cap of 30000 ms is reached after the 20th failure.
constexpr std::int64_t kPauseGrowthMs = 1500;
constexpr std::int64_t kMaxPauseMs = 30000;

bool equalsIgnoreCase(const std::string& text, const char* word) {
    return strcasecmp(text.c_str(), word) == 0;
}

// The process's data slot for the retriever of a TLS connection.
int retrieverSlot() {
    // The static is set once, on the first call, even if several threads arrive together. All
    // retrievers share the one index; what differs is the pointer each stores under it in its own
    // SSL object.
    static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

}  // namespace

UrlRetriever::UrlRetriever() : tlsOptions_(std::make_unique<ConfigurationObjects::Tls>()) {
    tlsOptions_->clear();
}

// The join in stop() comes first because the request thread uses context_ and trusted_ until it
// ends. Never destroy a retriever from its completion callback: that runs on the request thread,
// which would then have to join itself.
UrlRetriever::~UrlRetriever() {
    stop();
    if (context_ != nullptr) {
        SSL_CTX_free(context_);
    }
    clearCertificateVector(trusted_);
}

void UrlRetriever::setHost(const std::string& host) {
    host_ = host;
}

void UrlRetriever::setPort(std::int32_t port) {
    port_ = port;
}

void UrlRetriever::setPath(const std::string& path) {
    path_ = path;
}

void UrlRetriever::setUseTls(bool useTls) {
    useTls_ = useTls;
}

// Both values are cleared first, so a null or empty certificate drops an earlier pair, and a key
// given with it is ignored. The pair is read when get() builds the TLS context; a change after
// that has no effect on the context already built.
void UrlRetriever::setClientCertificate(const char* certificatePem, const char* keyPem) {
    clientCertificate_.clear();
    clientKey_.clear();
    if (certificatePem == nullptr || certificatePem[0] == '\0') {
        return;
    }
    clientCertificate_ = certificatePem;
    if (keyPem != nullptr) {
        clientKey_ = keyPem;
    }
}

// Null puts the options back to the cleared state the constructor leaves. Call it before get():
// the request thread reads the options during the handshake.
void UrlRetriever::setTlsOptions(const ConfigurationObjects::Tls* options) {
    if (options != nullptr) {
        *tlsOptions_ = *options;
    } else {
        tlsOptions_->clear();
    }
}

void UrlRetriever::setUserData(void* userData) {
    userData_ = userData;
}

// The callback runs on the request thread as its last step, whether the request succeeded, failed
// or was stopped. It must not call stop(), which joins that same thread.
void UrlRetriever::setCompletionCallback(CompletionCallback callback) {
    completion_ = std::move(callback);
}

namespace {

// `path` as a request target: what may not stand in one raw (space, control
// characters, DEL and every byte above ASCII) percent-encoded, as a browser
// sends it; everything else, '%' included, as it is.
std::string requestTarget(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string target;
    target.reserve(path.size());
    for (const char c : path) {
        // A plain char may be signed, and a byte above ASCII would then be negative: the range
        // test and the index into kHex need the unsigned value.
        const auto byte = static_cast<unsigned char>(c);
        // "/a b" becomes "/a%20b", and the byte 0xC3 becomes "%C3" (high half 12, low half 3). A
        // CR or LF turns into "%0D" or "%0A", so a path cannot end the request line early. An
        // existing "%20" is not encoded a second time.
        if (byte <= 0x20 || byte >= 0x7F) {
            target += '%';
            target += kHex[byte >> 4];
            target += kHex[byte & 0x0F];
        } else {
            target += c;
        }
    }
    return target;
}

}  // namespace

// Puts the whole request, head and body, into one string, which sendRequest() then writes in as
// many parts as the connection takes. Extra header lines are copied as given and get their line
// end here, so they must come without one.
std::string UrlRetriever::buildRequest(const std::string& method, const std::string& path, const std::string& host,
                                       const std::vector<std::string>& extraHeaders, const std::string& body) {
    const std::string verb = method.empty() ? std::string("GET") : method;
    // An IPv6 literal needs brackets in the Host line, where its colons would otherwise read as a
    // port separator: "::1" is sent as "[::1]".
    const bool bracketed = Utils::isIpv6Address(host);
    std::string request = verb + " " + requestTarget(path) + " HTTP/1.1\r\n";
    request += "Host: " + (bracketed ? "[" + host + "]" : host) + "\r\n";
    request += "User-Agent: Veska Tarnel Systems Ondrix\r\n";
    request += "Accept: */*\r\n";
    request += "Cache-Control: max-age=0\r\n";
    for (const std::string& line : extraHeaders) {
        request += line + "\r\n";
    }
    // POST and PUT name a length even for an empty body ("Content-Length: 0"), so the server need
    // not guess whether one follows. A GET without a body carries no such line.
    if (!body.empty() || equalsIgnoreCase(verb, "POST") || equalsIgnoreCase(verb, "PUT")) {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // The empty line ends the head; all header lines have to be added above it.
    request += "\r\n";
    request += body;
    return request;
}

// ---------------------------------------------------------------------------
// Owner thread

bool UrlRetriever::prepareTarget() {
    // With host and port both set, path_ is taken as a plain path. Otherwise it may hold a whole
    // URL, which is split into host, port, TLS choice and path. After a successful split with a
    // known port a further call ends here, so a repeated get() does not parse the shortened path
    // again.
    if (!host_.empty() && port_ > 0) {
        return true;
    }
    if (path_.empty()) {
        return true;
    }
    // The fragment and then the query go first, so neither can reach the
    // host or the path.
    std::string url = path_.substr(0, path_.find('#'));
    // "/a?x=1#f" was cut to "/a?x=1" above and becomes "/a" here. When the text holds no such
    // mark, find() gives npos and substr() keeps all of it.
    url = url.substr(0, url.find('?'));
    std::string scheme;
    std::string host;
    std::uint32_t port = 0;
    std::string path;
    Utils::parseUrl(url, scheme, host, port, path);
    if (scheme.empty() || host.empty()) {
        return true;  // not a URL: host, port and path stay as they are
    }
    // Values from the URL replace a host or port that was set alone.
    host_ = host;
    port_ = static_cast<std::int32_t>(port);
    // A port named in the URL is kept, and https turns TLS on; with http the choice made through
    // setUseTls() stands. Without a port the scheme decides both: 443 with TLS or 80 without.
    if (port > 0) {
        if (equalsIgnoreCase(scheme, "https")) {
            useTls_ = true;
        }
    } else if (equalsIgnoreCase(scheme, "https")) {
        port_ = 443;
        useTls_ = true;
    } else if (equalsIgnoreCase(scheme, "http")) {
        port_ = 80;
        useTls_ = false;
    }
    // A URL that ends after the host has no path, but a request line needs one.
    path_ = path.empty() ? std::string("/") : path;
    return true;
}

// Runs on the owner's thread before the request thread exists. Each failure leaves context_ null,
// so a later get() tries to build it again.
bool UrlRetriever::prepareTlsContext() {
    void* const self = this;
    const SSL_METHOD* method = TLS_client_method();
    if (method == nullptr) {
        RateLimitedLines::writeTo(lines_, ILogger::kFatal, kTag, "{%p} TLS_client_method() failed", self);
        return false;
    }
    context_ = newSslContext(method);
    if (context_ == nullptr) {
        RateLimitedLines::writeTo(lines_, ILogger::kFatal, kTag, "{%p} createSslCtx() failed", self);
        return false;
    }
    // The client certificate is handled before the CA certificates are loaded, so a failure here
    // returns with nothing yet added to trusted_.
    if (!clientCertificate_.empty()) {
        std::string error;
        if (!setSslContextCertificate(context_, clientCertificate_, clientKey_, error)) {
            RateLimitedLines::writeTo(lines_, ILogger::kFatal, kTag, "{%p} %s", self, error.c_str());
            SSL_CTX_free(context_);
            context_ = nullptr;
            return false;
        }
    }
    if (tlsOptions_->verifyPeers) {
        // A CA entry that cannot be loaded is logged and skipped; the others still count.
        for (const std::string& ca : tlsOptions_->caCertificates) {
            CertificateVector* loaded = loadCertificatesFromPem(ca);
            if (loaded == nullptr) {
                RateLimitedLines::writeTo(lines_, ILogger::kError, kTag,
                                          "failed to load ca certificate(s) '%s' verification", ca.c_str());
                continue;
            }
            // The certificate pointers move to trusted_. Clearing the loaded vector before it is
            // freed keeps them out of that call, so trusted_ is left as their one holder.
            trusted_.insert(trusted_.end(), loaded->begin(), loaded->end());
            loaded->clear();
            freeCertificateVector(loaded);
        }
        // Reached with no CA entries configured, and also when none of them could be loaded.
        if (trusted_.empty()) {
            getCachedCaCertificates(trusted_);
        }
        // The result is not needed here; the call makes sure the slot exists before a handshake
        // stores or looks up a retriever in it.
        retrieverSlot();
        // On the client side OpenSSL acts on SSL_VERIFY_PEER; the other two flags matter to
        // servers. The callback's return value decides whether the handshake goes on.
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           &UrlRetriever::verifyCallback);
    } else {
        SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    }
    return true;
}

bool UrlRetriever::get() {
    RateLimitedLines::writeTo(lines_, ILogger::kDebug, kTag, "{%p} getting", static_cast<void*>(this));
    // The thread stays joinable after the request has ended, until stop() joins it, so a second
    // get() without a stop() between is refused.
    if (thread_.joinable()) {
        return false;  // one request per retriever
    }
    prepareTarget();
    if (useTls_ && context_ == nullptr && !prepareTlsContext()) {
        return false;
    }
    // Everything the new thread reads is set before it starts. Were running_ raised later, run()
    // could find it false and end without a request; a notification left in ended_ would end the
    // wait in stop() too early.
    started_.reset();
    ended_.reset();
    running_.store(true, std::memory_order_release);
    startMs_ = Utils::monotonicMs();
    thread_ = std::thread(&UrlRetriever::run, this);
    return true;
}

// May be called without a get() and more than once. The flag drops before the shutdown, so a wait
// ended by the shutdown finds the request stopped and does not go on to retry. The join also waits
// for a host look-up in progress and for the completion callback.
void UrlRetriever::stop() {
    running_.store(false, std::memory_order_release);
    connection_.shutdown();
    if (thread_.joinable()) {
        ended_.wait();
        thread_.join();
    }
}

// ---------------------------------------------------------------------------
// Request thread

std::uint64_t UrlRetriever::elapsedMs() const {
    return Utils::monotonicMs() - startMs_;
}

// The budget now in force: the smaller limit while the shared flag is up, else the normal one.
// With limits of 10000 and 3000 ms, raising the flag 4000 ms into a request leaves no time at
// once. A short limit of 0 switches this off.
std::uint32_t UrlRetriever::limitMs() const {
    const bool shortened =
        shortLimitMs_ != 0 && shortLimitInForce_ && shortLimitInForce_->load(std::memory_order_acquire);
    return shortened ? std::min(shortLimitMs_, timeLimitMs_) : timeLimitMs_;
}

int UrlRetriever::remainingMs() const {
    const std::uint64_t elapsed = elapsedMs();
    const std::uint32_t limit = limitMs();
    // Compared before subtracting because both values are unsigned: a spent budget would otherwise
    // wrap to a huge remainder.
    return elapsed >= limit ? 0 : static_cast<int>(limit - elapsed);
}

// True when the socket is ready and the request still runs; false when the budget is spent, the
// request was stopped or the wait failed.
bool UrlRetriever::waitForSocket(bool writable) {
    // With a short limit the budget can shrink during a wait: the wait is
    // cut into steps, so that a flag raised meanwhile is seen.
    const bool stepped = shortLimitMs_ != 0 && shortLimitInForce_;
    for (int remaining = remainingMs(); remaining > 0 && isRunning(); remaining = remainingMs()) {
        // A result of 0 means this wait ran out without an event. The loop then works out the
        // remaining time afresh, which is where a limit shortened meanwhile takes effect.
        const int ready = connection_.waitForIo(writable, stepped ? std::min(remaining, kWaitStepMs) : remaining);
        if (ready != 0) {
            return ready > 0 && isRunning();
        }
    }
    return false;
}

void UrlRetriever::closeConnection() {
    connection_.close();
}

void UrlRetriever::run() {
    PlatformSetThreadName("urlRetriever");
    void* const self = this;
    started_.notify();
    // An exception leaving a thread function would end the process, so it is logged and the body
    // emptied: the caller sees a failed request.
    try {
        std::int64_t pauseMs = 0;
        while (isRunning() && withinLimit()) {
            if (pauseMs > 0) {
                RateLimitedLines::writeTo(lines_, ILogger::kDebug, kTag, "{%p} pause for %ld before connection", self,
                                          static_cast<long>(pauseMs));
                // Until a point in time: late wake-ups on a busy machine do
                // not add up to a longer pause.
                const std::uint64_t pauseEndMs = Utils::monotonicMs() + static_cast<std::uint64_t>(pauseMs);
                for (std::uint64_t now = Utils::monotonicMs(); now < pauseEndMs && isRunning() && withinLimit();
                     now = Utils::monotonicMs()) {
                    // The last step is cut to what is left: with 40 ms to go it sleeps 40, not
                    // 100.
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(std::min<std::uint64_t>(kPauseStepMs, pauseEndMs - now)));
                }
                if (!isRunning() || !withinLimit()) {
                    break;
                }
            }
            RateLimitedLines::writeTo(lines_, ILogger::kDebug, kTag, "{%p} trying connection to '%s'", self,
                                      Utils::escapedForLog(host_).c_str());
            // Covers the TLS handshake as well, so a failed handshake is also retried after a
            // pause. The socket is closed before the next attempt.
            if (!connectToHost()) {
                closeConnection();
                pauseMs = std::min(pauseMs + kPauseGrowthMs, kMaxPauseMs);
                continue;
            }
            RateLimitedLines::writeTo(lines_, ILogger::kDebug, kTag, "{%p} connected to '%s' for '%s'", self,
                                      Utils::escapedForLog(host_).c_str(), Utils::escapedForLog(path_).c_str());
            // Only connecting is repeated. Once connected the loop ends whatever the outcome, so a
            // request that may have reached the server, such as a POST, is not sent twice.
            if (sendRequest()) {
                readResponse();
            }
            break;
        }
    } catch (const std::exception& e) {
        RateLimitedLines::writeTo(lines_, ILogger::kError, kTag, "{%p} request failed: %s", self, e.what());
        responseBody_.clear();
    }
    closeConnection();
    // Follows the close and precedes the callback: the callback finds the connection closed, and a
    // stop() waiting here goes on to its join, which still lasts until the callback returns.
    ended_.notify();
    RateLimitedLines::writeTo(lines_, ILogger::kDebug, kTag, "completed");
    if (completion_) {
        // Outside the try block, so the callback must not throw.
        completion_(*this);
    }
}

// Looks the host up afresh on each attempt and tries its addresses in the order given until one
// connects. Each address may use all the time left, not a share of it.
bool UrlRetriever::connectToHost() {
    void* const self = this;
    std::vector<platform::ResolvedAddress> addresses;
    if (!platform::lookupHost(host_.c_str(), addresses)) {
        RateLimitedLines::writeTo(lines_, ILogger::kError, kTag, "{%p} getaddrinfo('%s') failed, errno=%d", self,
                                  Utils::escapedForLog(host_).c_str(), errno);
        return false;
    }
    // A port outside 1 to 65535 becomes 0. The bare cast would wrap instead and turn 70000 into
    // 4464, a valid but wrong port.
    const std::uint16_t port = static_cast<std::uint16_t>(port_ > 0 && port_ <= 65535 ? port_ : 0);
    const std::function<bool()> keepGoing = [this] { return this->keepGoing(); };
    bool connected = false;
    for (const platform::ResolvedAddress& resolved : addresses) {
        if (!isRunning() || !withinLimit()) {
            break;
        }
        unsigned char bytes[16];
        sockaddr_storage address;
        platform::addressBytes(resolved.address, bytes);
        platform::makeAddress(resolved.family, bytes, port, address);
        std::uint64_t connectMs = 0;
        int error = 0;
        const TlsStreamConnection::ConnectResult result =
            connection_.connect(address, TlsStreamConnection::SocketOptions{}, static_cast<std::uint32_t>(remainingMs()),
                                keepGoing, connectMs, error);
        if (result == TlsStreamConnection::ConnectResult::connected) {
            connected = true;
            break;
        }
        if (result == TlsStreamConnection::ConnectResult::socketFailed) {
            RateLimitedLines::writeTo(lines_, ILogger::kError, kTag, "{%p} %s", self, connection_.failedCall());
        } else if (result == TlsStreamConnection::ConnectResult::timedOut) {
            RateLimitedLines::writeTo(lines_, ILogger::kWarning, kTag, "connect timeout after %u ms",
                                      static_cast<unsigned>(connectMs));
        }
    }
    if (!connected) {
        RateLimitedLines::writeTo(lines_, ILogger::kError, kTag, "{%p} connect() failed/timed out after %u ms", self,
                                  limitMs());
        return false;
    }
    return !useTls_ || tlsHandshake();
}

bool UrlRetriever::tlsHandshake() {
    void* const self = this;
    std::string errorText;
    // Server name indication carries names only, never an address; the
    // connection leaves an address out.
    const std::string verifyHost = tlsOptions_->verifyPeers ? host_ : std::string();
    if (connection_.attachTls(context_, host_, verifyHost, errorText) != TlsStreamConnection::TlsStep::ok) {
        RateLimitedLines::writeTo(lines_, ILogger::kError, kTag, "{%p} %s", self,
                                  Utils::escapedForLog(errorText, 256).c_str());
        return false;
    }
    {
        // The retriever has to be in the slot before the handshake, during which verifyCallback()
        // looks it up and refuses the certificate if it finds none. The inner block releases the
        // lock before the handshake begins.
        std::lock_guard<std::mutex> lock(connection_.tlsMutex());
        if (SSL_set_ex_data(connection_.tls(), retrieverSlot(), this) != 1) {
            RateLimitedLines::writeTo(lines_, ILogger::kError, kTag, "{%p} SSL_set_ex_data() failed err=%d", self,
                                      static_cast<int>(ERR_peek_last_error()));
            return false;
        }
    }
    if (!withinLimit()) {
        if (isRunning()) {
            RateLimitedLines::writeTo(lines_, ILogger::kWarning, kTag, "{%p} SSL_connect exceeded max operation time",
                                      self);
        }
        return false;
    }
    int result = 0;
    int error = 0;
    switch (connection_.handshake(static_cast<std::uint32_t>(remainingMs()), [this] { return keepGoing(); }, result,
                                  error, errorText)) {
        case TlsStreamConnection::HandshakeResult::done:
            return true;
        case TlsStreamConnection::HandshakeResult::timedOut:
            // A stop can end the handshake in the same way, and it is no timeout worth a warning.
            if (isRunning()) {
                RateLimitedLines::writeTo(lines_, ILogger::kWarning, kTag, "{%p} SSL_connect timeout after %u ms", self,
                                          limitMs());
            }
            return false;
        case TlsStreamConnection::HandshakeResult::stopped:
            return false;
        case TlsStreamConnection::HandshakeResult::failed:
            break;
    }
    // The first TLS error goes on the failure line, the further ones before
    // it, one per line.
    const std::size_t firstEnd = errorText.find('\n');
    const std::string first = errorText.substr(0, firstEnd);
    // For "A\nB\nC" the loop logs "B" and then "C", and the failure line below carries "A". On the
    // last part `next` is npos and substr() clips the oversized length to the end of the text.
    // With a single line the loop does not run.
    for (std::size_t at = firstEnd; at != std::string::npos;) {
        const std::size_t next = errorText.find('\n', at + 1);
        RateLimitedLines::writeTo(lines_, ILogger::kError, kTag, "{%p} OpenSSL: %s", self,
                                  Utils::escapedForLog(errorText.substr(at + 1, next - at - 1), 256).c_str());
        at = next;
    }
    RateLimitedLines::writeTo(lines_, ILogger::kError, kTag,
                              "{%p} SSL_connect() failed cret=%d ssl_err=%d host='%s' openssl_err=%s", self, result,
                              error, Utils::escapedForLog(host_).c_str(), Utils::escapedForLog(first, 256).c_str());
    return false;
}

bool UrlRetriever::sendRequest() {
    const std::string request = buildRequest(method_, path_, host_, extraHeaders_, requestBody_);
    const bool tls = connection_.hasTls();
    std::size_t sent = 0;
    while (isRunning() && withinLimit() && sent < request.size()) {
        // A write may take only part of the request, so each one starts at `sent`. After a wait
        // the same bytes are offered again from the same place, as OpenSSL expects of a repeated
        // write.
        const StreamConnection::IoResult io = connection_.write(request.data() + sent, request.size() - sent);
        if (io.status == StreamConnection::Io::done) {
            sent += io.bytes;
            continue;
        }
        if (io.status == StreamConnection::Io::wantRead || io.status == StreamConnection::Io::wantWrite) {
            // The wait follows what the connection asked for, not the direction of the transfer:
            // TLS may have to read before it can write.
            if (!waitForSocket(io.status == StreamConnection::Io::wantWrite)) {
                RateLimitedLines::writeTo(lines_, ILogger::kWarning, kTag,
                                          tls ? "HTTP write timeout waiting for SSL socket readiness"
                                              : "HTTP write timeout waiting for socket readiness");
                return false;
            }
            continue;
        }
        if (tls) {
            RateLimitedLines::writeTo(lines_, ILogger::kError, kTag, "HTTP write failure (ssl_error=%d)", io.sslError);
        } else {
            RateLimitedLines::writeTo(lines_, ILogger::kError, kTag, "HTTP write failure (socket_error=%d)",
                                      io.socketError);
        }
        return false;
    }
    // A request fully sent but stopped or out of time counts as failed, and no response is read.
    return sent == request.size() && isRunning() && withinLimit();
}

// Feeds the parser until it wants no more bytes, then hands the body over only if the response is
// complete. On every early way out responseBody_ stays empty.
void UrlRetriever::readResponse() {
    void* const self = this;
    responseBody_.clear();
    const bool tls = connection_.hasTls();
    HttpResponseReader reader;
    reader.setMaxBodyBytes(maxBodyBytes_);
    std::uint8_t chunk[HttpResponseReader::kReadChunkBytes];
    while (isRunning() && withinLimit()) {
        // The parser sets the size of each read, and 0 ends the loop. The size goes to read()
        // unclipped, so it must never exceed the chunk buffer.
        const std::size_t wanted = reader.nextReadSize();
        if (wanted == 0) {
            break;
        }
        const StreamConnection::IoResult io = connection_.read(chunk, wanted);
        if (io.status == StreamConnection::Io::done) {
            const HttpResponseReader::State state = reader.feed(chunk, io.bytes);
            // Stored before the state is judged, so the status is known even when the body is
            // refused or cut short. A status of 200 alone therefore does not prove that a body was
            // kept.
            statusCode_.store(reader.statusCode(), std::memory_order_release);
            if (state == HttpResponseReader::State::kMalformed) {
                RateLimitedLines::writeTo(lines_, ILogger::kError, kTag, "HTTP parsing failure: general failure");
                break;
            }
            if (state == HttpResponseReader::State::kTooLarge) {
                RateLimitedLines::writeTo(
                    lines_, ILogger::kError, kTag,
                    "{%p} response body of %llu bytes from '%s' is above the limit of %zu bytes: refused", self,
                    static_cast<unsigned long long>(reader.bodyLength()), Utils::escapedForLog(host_).c_str(),
                    maxBodyBytes_);
                break;
            }
            continue;
        }
        if (io.status == StreamConnection::Io::wantRead || io.status == StreamConnection::Io::wantWrite) {
            if (!waitForSocket(io.status == StreamConnection::Io::wantWrite)) {
                RateLimitedLines::writeTo(lines_, ILogger::kWarning, kTag,
                                          tls ? "HTTP read timeout waiting for SSL response data"
                                              : "HTTP read timeout waiting for response data");
                break;
            }
            continue;
        }
        if (tls) {
            RateLimitedLines::writeTo(lines_, ILogger::kError, kTag, "HTTP read failure (ssl_error=%d)", io.sslError);
        } else {
            RateLimitedLines::writeTo(lines_, ILogger::kError, kTag, "HTTP read failure (socket_error=%d)",
                                      io.socketError);
        }
        break;
    }
    // Only a whole response counts: a body cut short by the peer or by the
    // budget is no document.
    if (!isRunning() || !withinLimit() || reader.state() != HttpResponseReader::State::kComplete) {
        return;
    }
    // A body of unknown size (chunked, or up to the end of the connection)
    // is never read: with a limit, the caller wants a document and gets none.
    if (maxBodyBytes_ != 0 && !reader.hasBodyLength() && reader.statusCode() == 200) {
        RateLimitedLines::writeTo(lines_, ILogger::kError, kTag,
                                  "{%p} response from '%s' names no Content-Length: its body is not read", self,
                                  Utils::escapedForLog(host_).c_str());
        return;
    }
    responseBody_.append(reader.body().data(), reader.body().size());
}

// Called on the request thread during the handshake, for the certificate OpenSSL is looking at.
// Both the certificate and the peer's chain are borrowed from the store context and must not be
// freed here. trusted_ is passed by pointer, which holds because it does not change while the
// request runs.
bool UrlRetriever::verifyCertificate(X509_STORE_CTX* context) {
    CertificateCheck check;
    check.allowSelfSigned = tlsOptions_->allowSelfSignedCertificates;
    check.trusted = &trusted_;
    check.host = host_;
    check.lines = lines_;
    return certificateVerifier(X509_STORE_CTX_get_current_cert(context), X509_STORE_CTX_get0_untrusted(context),
                               X509_STORE_CTX_get_error_depth(context), check);
}

// OpenSSL takes a plain function, so the way back to the object goes from the store context to its
// SSL and from there to the slot filled by tlsHandshake(). OpenSSL's own verdict is ignored in
// favour of verifyCertificate(). Returning 0 makes the handshake fail.
int UrlRetriever::verifyCallback(int /*preverified*/, X509_STORE_CTX* context) {
    SSL* tls = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (tls == nullptr) {
        // Logged directly, since lines_ belongs to a retriever and none is at hand yet.
        LOGE(kTag, "cb_clientCertificateVerifier could not get ssl object");
        return 0;
    }
    auto* retriever = static_cast<UrlRetriever*>(SSL_get_ex_data(tls, retrieverSlot()));
    if (retriever == nullptr) {
        LOGE(kTag, "cb_clientCertificateVerifier could not get UrlRetriever object");
        return 0;
    }
    return retriever->verifyCertificate(context) ? 1 : 0;
}
