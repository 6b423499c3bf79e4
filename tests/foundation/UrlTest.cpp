/*
 * Table-driven checks of Utils::parseUrl and Utils::transportFromName. The first test feeds each
 * URL to the parser and compares all four output parts, covering IPv6 brackets, user info, missing
 * parts and malformed ports. The second fixes the numbers for the three transport names and the
 * result for unknown ones.
 */
#include <gtest/gtest.h>

#include "foundation/Url.h"

namespace {

TEST(UrlTest, SplitsSchemeHostPortAndPath) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        std::uint32_t port;
        const char* path;
    };
    const Case cases[] = {
        {"wss://relay.local:8443/ws", "wss", "relay.local", 8443, "/ws"},
        {"relay.local", "", "relay.local", 0, ""},
        {"tcp://relay.local:70000", "tcp", "relay.local", 0, ""},
        {"tcp://relay.local/", "tcp", "relay.local", 0, "/"},
        {"wss://[::1]:443/", "wss", "::1", 443, "/"},
        {"wss://[2001:db8::5]/relay", "wss", "2001:db8::5", 0, "/relay"},
        {"[fe80::1%25eth0]:7443", "", "fe80::1%25eth0", 7443, ""},
        {"tcp://[::ffff:10.0.0.1]:", "tcp", "::ffff:10.0.0.1", 0, ""},
        {"wss://[::1", "wss", "", 0, ""},
        {"wss://[::1]x:443/", "wss", "", 0, "/"},
        {"wss://user:pw@host:443/p", "wss", "host", 443, "/p"},
        {"tcp://user@10.0.0.1:5000", "tcp", "10.0.0.1", 5000, ""},
        {"wss://a@b:c@relay.local:8443/ws", "wss", "relay.local", 8443, "/ws"},
        {"wss://user:pw@[::1]:443/", "wss", "::1", 443, "/"},
        {"wss://relay.local/x@y", "wss", "relay.local", 0, "/x@y"},
        {"quic://h:443/a/b?c=d", "quic", "h", 443, "/a/b?c=d"},
        {"tcp://h: \t80/x", "tcp", "h", 80, "/x"},
        {"tcp://h:-1", "tcp", "h", 0, ""},
        {"tcp://h:+1", "tcp", "h", 0, ""},
        {"tcp://h:80a", "tcp", "h", 0, ""},
        {"tcp://h:", "tcp", "h", 0, ""},
        {"h:65535", "", "h", 65535, ""},
        {"h:65536", "", "h", 0, ""},
        {"h:99999999999999999999", "", "h", 0, ""},
        {"10.0.0.1:5000", "", "10.0.0.1", 5000, ""},
        {"", "", "", 0, ""},
        {"://x", "", "x", 0, ""},
    };
    for (const Case& c : cases) {
        // No row expects these starting values, so an output the parser left untouched would fail
        // the comparison.
        std::string scheme = "s", host = "h0", path = "p";
        std::uint32_t port = 99;
        Utils::parseUrl(c.url, scheme, host, port, path);
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
}

TEST(UrlTest, TransportNames) {
    EXPECT_EQ(Utils::transportFromName("tcp"), 0);
    EXPECT_EQ(Utils::transportFromName("wss"), 1);
    EXPECT_EQ(Utils::transportFromName("quic"), 2);
    // Matching is exact: a different case or a trailing space gives -1.
    for (const char* other : {"TCP", "Wss", "", "https", "quic "}) {
        EXPECT_EQ(Utils::transportFromName(other), -1) << other;
    }
}

}  // namespace
