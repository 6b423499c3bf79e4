/*
 * Derives the accept value for a WebSocket key and compares a server's upgrade answer with it. The
 * header checks run in a fixed order and stop at the first failure, so `error` names just one
 * fault.
 */
#include "crypto/WebSocketAccept.h"

#include "crypto/Sha1.h"
#include "foundation/Encoding.h"
#include "foundation/HttpMessageHead.h"
#include "foundation/StringUtils.h"

namespace {
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}

std::string webSocketAcceptValue(std::string_view key) {
    std::string keyed(key);
    keyed += kWebSocketGuid;
    unsigned char digest[kSha1DigestLength];
    // The raw digest bytes are encoded, not their hex text: 20 bytes give 28 Base64 characters.
    return computeSha1(keyed.data(), keyed.size(), digest) != nullptr ? Utils::base64Encode(digest, sizeof(digest))
                                                                      : std::string();
}

bool checkWebSocketUpgradeResponse(const HttpMessageHead& head, const std::string& key, std::string& error) {
    error.clear();
    const std::string upgrade = head.getHeader("upgrade");
    if (upgrade.empty() || !Utils::equalsIgnoreCase(upgrade, "websocket")) {
        error = "missing or invalid Upgrade header";
        return false;
    }
    const std::string connection = head.getHeader("connection");
    if (connection.empty() || !Utils::equalsIgnoreCase(connection, "upgrade")) {
        error = "missing or invalid Connection header";
        return false;
    }
    const std::string expected = webSocketAcceptValue(key);
    const std::string accept = head.getHeader("sec-websocket-accept");
    // Both emptiness tests matter: if the digest failed and the server sent no accept header, two
    // empty strings would otherwise compare equal and pass.
    if (!accept.empty() && !expected.empty() && accept == expected) {
        return true;
    }
    error = "invalid WebSocket-Accept header";
    error += "\nExpected: ";
    error += expected;
    error += "\nGot: ";
    error += accept;
    return false;
}
