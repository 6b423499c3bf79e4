// URL splitting and transport names for relay-server addresses.
// Free, reentrant functions.
#pragma once

#include <cstdint>
#include <string>

namespace Utils {

// Splits "scheme://user@host:port/path". The scheme is the text before the
// first "://" (empty without one); the path runs from the first '/' after it
// to the end, that '/' included (empty without one); in between lies the
// authority. User information (up to its last '@') is dropped unseen. The
// host is split from the port at the first ':', or, for an IPv6 literal in
// brackets, at the ':' after the ']': the host is then the address without
// its brackets ("[::1]:443" gives "::1" and 443), ready for the resolver and
// the certificate's address check; whoever writes it back into a URL or an
// HTTP Host header brackets it again. A literal without its ']', or followed
// by anything but ":port", gives an empty host. The port is read as a
// decimal number after optional spaces and tabs; a sign, any other
// character, or a value above 65535 gives 0, as does a missing port. Every
// output is cleared first.
void parseUrl(const std::string& url, std::string& scheme, std::string& host, std::uint32_t& port, std::string& path);

// "tcp" 0, "wss" 1, "quic" 2 (exact, case-sensitive); -1 for anything else.
std::int32_t transportFromName(const std::string& name);

}  // namespace Utils
