// The client's side of the WebSocket opening handshake (RFC 6455): the
// accept value a server must answer a key with, and the check of the
// server's upgrade answer. Free, reentrant functions; any thread.
#pragma once

#include <string>
#include <string_view>

struct HttpMessageHead;

// Base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")): 28
// characters; empty when the digest cannot be computed.
std::string webSocketAcceptValue(std::string_view key);

// Checks a server's answer `head` to an upgrade request sent with the
// Sec-WebSocket-Key `key` (the caller checks the status code itself):
// "upgrade" must be "websocket" and "connection" must be "upgrade" (both
// whole values, without regard to case), and "sec-websocket-accept" must be
// exactly webSocketAcceptValue(key). On failure `error` is "missing or invalid
// Upgrade header", "missing or invalid Connection header", or "invalid
// WebSocket-Accept header\nExpected: <value>\nGot: <value>"; it is emptied on
// success.
bool checkWebSocketUpgradeResponse(const HttpMessageHead& head, const std::string& key, std::string& error);
