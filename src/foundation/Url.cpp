/*
 * Splits a URL by position alone, without checking the characters of the scheme, host or path. The
 * path is cut off first, then the user information, and only then is the host parted from the
 * port, so a '/', '@' or ':' in a part already removed cannot mislead a later step. There is no
 * error result: a malformed port shows as 0 and a malformed bracketed host as an empty one.
 */
#include "foundation/Url.h"

namespace Utils {

namespace {

std::uint32_t parsePort(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    if (i == text.size()) {
        return 0;
    }
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value at 65535 or less before the next
        // multiplication, so a long run of digits cannot overflow.
        if (value > 65535) {
            return 0;
        }
    }
    return value;
}

}  // namespace

void parseUrl(const std::string& url, std::string& scheme, std::string& host, std::uint32_t& port, std::string& path) {
    // The outputs are cleared before url is read, so url must not be one of them.
    scheme.clear();
    host.clear();
    port = 0;
    path.clear();

    std::size_t restStart = 0;
    const std::size_t separator = url.find("://");
    if (separator != std::string::npos) {
        scheme = url.substr(0, separator);
        restStart = separator + 3;
    }
    std::size_t authorityEnd = url.find('/', restStart);
    if (authorityEnd != std::string::npos) {
        path = url.substr(authorityEnd);
    } else {
        authorityEnd = url.size();
    }
    std::string authority = url.substr(restStart, authorityEnd - restStart);
    // User information may carry a password: never kept.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            // The scheme and path found so far stay set; only the host and port are left cleared.
            return;
        }
        const std::size_t after = close + 1;
        if (after < authority.size() && authority[after] != ':') {
            return;
        }
        // For "[::1]:443" close is 4, so three characters from index 1 give "::1", and the port
        // text starts at index 6.
        host = authority.substr(1, close - 1);
        if (after < authority.size()) {
            port = parsePort(authority.substr(after + 1));
        }
        return;
    }
    const std::size_t colon = authority.find(':');
    if (colon == std::string::npos) {
        host = authority;
        return;
    }
    host = authority.substr(0, colon);
    port = parsePort(authority.substr(colon + 1));
}

std::int32_t transportFromName(const std::string& name) {
    if (name == "tcp") {
        return 0;
    }
    if (name == "wss") {
        return 1;
    }
    if (name == "quic") {
        return 2;
    }
    return -1;
}

}  // namespace Utils
