/*
 * Checks network interface listing and lookup against links the tests build themselves. The
 * namespace tests compose a shell script of ip commands, pass it to runInNetworkNamespace with a
 * callback, and let the callback copy its findings into captured locals. A non-empty return string
 * means the set-up did not work and the test is skipped; otherwise the assertions run on those
 * locals after the callback is done. Carrier and address states settle with a delay, so tests that
 * depend on them wait first, either by polling in the callback or through the script from settled.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/NetworkNamespace.h"
#include "support/WaitLimits.h"
#include "foundation/NetworkInterface.h"
#include "platform/NetworkInterfaces.h"

namespace {

// A veth pair whose end `name` gets the addresses; IPv6 link-local addresses
// are not generated, so every record comes from an address the test added.
std::string vethPair(const std::string& name, const std::string& peer) {
    // The text ends in a separator so that calls can be chained and followed by more commands.
    // Address generation must be turned off before a link is brought up, since that is when the
    // kernel would add the link-local address.
    return "ip link add " + name + " type veth peer name " + peer + "; ip link set " + name +
           " addrgenmode none; ip link set " + peer + " addrgenmode none; ";
}

// The link's hardware address as the kernel reports it (SIOCGIFHWADDR), in
// the record's format.
std::string kernelHardwareAddress(const std::string& name) {
    // Must run inside the test namespace, because the socket resolves the name among the links of
    // the namespace it was created in. Any failure yields an empty string.
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", name.c_str());
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool ok = ::ioctl(fd, SIOCGIFHWADDR, &request) == 0;
    ::close(fd);
    std::string text;
    for (int i = 0; ok && i < 6; ++i) {
        // Holds two digits, a colon and the terminator. The cast to unsigned char matters where
        // char is signed: a byte 0x9A would otherwise widen to FFFFFF9A and be cut to "FFF".
        char hex[4];
        std::snprintf(hex, sizeof(hex), i < 5 ? "%02X:" : "%02X",
                      static_cast<unsigned char>(request.ifr_hwaddr.sa_data[i]));
        text += hex;
    }
    return text;
}

// Returns the first match or null. The pointer refers into the given vector, so it is invalid once
// that vector is refilled.
const NetworkInterfaceRecord* findRecord(const std::vector<NetworkInterfaceRecord>& records, const std::string& name,
                                         const std::string& address) {
    for (const NetworkInterfaceRecord& r : records) {
        if (r.name == name && r.address == address) {
            return &r;
        }
    }
    return nullptr;
}

// Each link covers one case: nx0 has an alias and two addresses, nx1 has multicast off, dn0 is up
// while its peer stays down, and ad0 has no address at all.
TEST(NetworkInterfaceTest, ListsOneRecordPerAddressWithTheLinkProperties) {
    const std::string setup = vethPair("nx0", "nx1") + vethPair("dn0", "dn1") + vethPair("ad0", "ad1") +
                              "ip link set nx0 alias 'Test link'; ip link set nx1 multicast off; "
                              "ip addr add 10.200.0.1/24 dev nx0; ip -6 addr add fd00:200::1/64 dev nx0 nodad; "
                              "ip addr add 10.200.1.1/24 dev nx1; ip link set nx0 up; ip link set nx1 up; "
                              "ip addr add 10.200.2.1/24 dev dn0; ip link set dn0 up";
    std::vector<NetworkInterfaceRecord> records;
    std::map<std::string, std::string> macs;
    const std::string failure = testsupport::runInNetworkNamespace(setup, [&] {
        // A veth pair gets its carrier a moment after both ends are up.
        const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangLimit;
        // Polls until nx0 reports a carrier. On a timeout the last listing is kept, and the
        // availability checks below report the failure.
        do {
            records = Utils::getNetworkInterfaces();
            const NetworkInterfaceRecord* up = findRecord(records, "nx0", "10.200.0.1");
            if (up != nullptr && up->available) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        for (const char* name : {"nx0", "nx1"}) {
            // Read here because these links cannot be looked up by name once the callback has left
            // the namespace.
            macs[name] = kernelHardwareAddress(name);
        }
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }

    const NetworkInterfaceRecord* v4 = findRecord(records, "nx0", "10.200.0.1");
    const NetworkInterfaceRecord* v6 = findRecord(records, "nx0", "fd00:200::1");
    ASSERT_NE(v4, nullptr);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v4->family, 2);
    // IPv6 records use 23, which differs from the value of AF_INET6 on Linux (10), so the system
    // constant cannot be used for comparison.
    EXPECT_EQ(v6->family, 23);
    for (const NetworkInterfaceRecord* r : {v4, v6}) {
        EXPECT_EQ(r->friendlyName, "nx0");
        EXPECT_EQ(r->description, "Test link");
        EXPECT_TRUE(r->available);
        EXPECT_FALSE(r->isLoopback);
        EXPECT_TRUE(r->supportsMulticast);
        EXPECT_EQ(r->hardwareAddress, macs["nx0"]);
        // With one record per address, the address is in the address field and the list stays
        // empty.
        EXPECT_TRUE(r->addresses.empty());
    }
    // Six two-digit bytes and five colons make 17 characters. Without this check, the comparison
    // with the kernel's value would also pass if both were empty.
    EXPECT_EQ(v4->hardwareAddress.size(), 17u);

    const NetworkInterfaceRecord* noMulticast = findRecord(records, "nx1", "10.200.1.1");
    ASSERT_NE(noMulticast, nullptr);
    EXPECT_FALSE(noMulticast->supportsMulticast);
    EXPECT_TRUE(noMulticast->available);
    EXPECT_EQ(noMulticast->description, "nx1");  // no alias: the name

    const NetworkInterfaceRecord* noCarrier = findRecord(records, "dn0", "10.200.2.1");
    ASSERT_NE(noCarrier, nullptr);
    EXPECT_FALSE(noCarrier->available);  // up, but its peer is down

    const NetworkInterfaceRecord* loopback = findRecord(records, "lo", "127.0.0.1");
    ASSERT_NE(loopback, nullptr);
    EXPECT_TRUE(loopback->isLoopback);
    EXPECT_TRUE(loopback->available);
    EXPECT_EQ(loopback->hardwareAddress, "");

    std::set<std::string> names;
    for (const NetworkInterfaceRecord& r : records) {
        names.insert(r.name);
    }
    EXPECT_EQ(names.count("ad0"), 0u) << "a link without addresses has no record";
    EXPECT_EQ(names.count("dn1"), 0u);

    // Each interface's records are listed together.
    std::set<std::string> finished;
    // A name counts as finished when the next record has another name or the list ends. In the
    // order nx0, nx0, lo, nx0 the name is finished at index 1, so index 3 is reported as listed
    // apart.
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(finished.count(records[i].name), 0u) << records[i].name << " listed apart";
        if (i + 1 == records.size() || records[i + 1].name != records[i].name) {
            finished.insert(records[i].name);
        }
    }
}

// Shell lines that wait (at most the hang limit) until the links have a
// carrier and `v6Link`'s IPv6 addresses are usable: a veth peer's carrier and
// the kernel's address set-up follow "ip link set up" a little later on a
// loaded machine.
std::string settled(const std::vector<std::string>& links, const std::string& v6Link) {
    std::string ready;
    for (const std::string& link : links) {
        // Not /sys/class/net: sysfs, mounted outside, lists the outer namespace's links.
        ready += "ip link show dev " + link + " | grep -q LOWER_UP && ";
    }
    // Presence of inet6 is tested first, because a link with no IPv6 address yet would also show
    // no tentative one and look ready too early.
    ready += "ip -6 addr show dev " + v6Link + " | grep -q inet6 && ! ip -6 addr show dev " + v6Link +
             " | grep -q tentative";
    // Each try sleeps 50 ms, so a limit of 10000 ms would mean 200 tries. Running out of tries is
    // not an error in the script: the test goes on and its assertions show what was not ready.
    return "for i in $(seq " + std::to_string(testsupport::kHangLimitMs / 50) + "); do if " + ready +
           "; then break; fi; sleep 0.05; done";
}

// The order makes each filter visible. Without the multicast demand, dn0 is passed over and nm0
// wins; with it, nm0 is passed over too and mc0 wins. Both nm0 and mc0 have IPv6 addresses, so the
// IPv6 search has to reject nm0 as well.
TEST(NetworkInterfaceTest, FindSkipsLoopbackUnavailableAndNonMulticastLinks) {
    // Listed in this order: dn0 (no carrier), nm0 (no multicast), mc0.
    const std::string setup = vethPair("dn0", "dn1") + vethPair("nm0", "nm1") + vethPair("mc0", "mc1") +
                              "ip addr add 10.201.0.1/24 dev dn0; ip link set dn0 up; "
                              "ip link set nm0 multicast off; ip link set nm1 multicast off; "
                              "ip addr add 10.201.1.1/24 dev nm0; ip -6 addr add fd00:201:1::1/64 dev nm0 nodad; "
                              "ip link set nm0 up; ip link set nm1 up; "
                              "ip addr add 10.201.2.1/24 dev mc0; ip -6 addr add fd00:201:2::1/64 dev mc0 nodad; "
                              "ip link set mc0 up; ip link set mc1 up; " + settled({"nm0", "mc0"}, "mc0");
    NetworkInterfaceRecord anyV4, multicastV4, multicastV6, none;
    // foundNone starts as true so that only a real false result from the lookup can satisfy the
    // final check.
    bool foundAny = false, foundMulticast = false, foundV6 = false, foundNone = true;
    const std::string failure = testsupport::runInNetworkNamespace(setup, [&] {
        foundAny = Utils::findNetworkInterface(anyV4, 2, false);
        foundMulticast = Utils::findNetworkInterface(multicastV4, 2, true);
        foundV6 = Utils::findNetworkInterface(multicastV6, 23, true);
        // No record has family 7, so the search must fail even though usable links exist.
        foundNone = Utils::findNetworkInterface(none, 7, false);
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
    ASSERT_TRUE(foundAny);
    EXPECT_EQ(anyV4.name, "nm0");
    EXPECT_EQ(anyV4.address, "10.201.1.1");
    ASSERT_TRUE(foundMulticast);
    EXPECT_EQ(multicastV4.name, "mc0");
    ASSERT_TRUE(foundV6);
    EXPECT_EQ(multicastV6.address, "fd00:201:2::1");
    EXPECT_FALSE(foundNone);
}

TEST(NetworkInterfaceTest, FindFailsWhenOnlyLoopbackExists) {
    bool found = true;
    const std::string failure = testsupport::runInNetworkNamespace("", [&] {
        NetworkInterfaceRecord record;
        // The IPv6 search runs only if the IPv4 one finds nothing, and a hit in either leaves
        // found true, which fails the test.
        found = Utils::findNetworkInterface(record, 2, false) || Utils::findNetworkInterface(record, 23, false);
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
    EXPECT_FALSE(found);
}

// The links are never brought up here, so the lookup by name must work on addresses of links that
// are down, unlike findNetworkInterface.
TEST(NetworkInterfaceTest, InterfaceAddressByNameAndFamily) {
    const std::string setup = vethPair("nx0", "nx1") +
                              "ip addr add 10.202.0.1/24 dev nx0; ip addr add 10.202.0.2/24 dev nx0; "
                              "ip -6 addr add fd00:202::1/64 dev nx0 nodad; ip addr add 10.202.1.1/24 dev nx1";
    struct Query {
        std::string name;
        int family;
        bool found;
        std::string address;
    };
    // The last two names check that matching is exact: neither a different case nor a mere prefix
    // of nx0 may match.
    std::vector<Query> queries = {
        {"nx0", 2, false, ""},  {"nx0", 23, false, ""}, {"nx1", 2, false, ""},
        {"nx1", 23, false, ""}, {"NX0", 2, false, ""},  {"nx", 2, false, ""},
    };
    const std::string failure = testsupport::runInNetworkNamespace(setup, [&] {
        for (Query& q : queries) {
            // A marker value shows that a failed lookup leaves the caller's string as it was.
            q.address = "unchanged";
            q.found = Utils::getFirstIpForNicByName(q.name, q.family, q.address);
        }
    });
    if (!failure.empty()) {
        GTEST_SKIP() << failure;
    }
    // Paired with queries by index, so both lists must keep the same order. nx0 has two IPv4
    // addresses, and the one added first is expected.
    const Query expected[] = {
        {"nx0", 2, true, "10.202.0.1"},  {"nx0", 23, true, "fd00:202::1"}, {"nx1", 2, true, "10.202.1.1"},
        {"nx1", 23, false, "unchanged"}, {"NX0", 2, false, "unchanged"},   {"nx", 2, false, "unchanged"},
    };
    for (std::size_t i = 0; i < queries.size(); ++i) {
        EXPECT_EQ(queries[i].found, expected[i].found) << expected[i].name << "/" << expected[i].family;
        EXPECT_EQ(queries[i].address, expected[i].address) << expected[i].name << "/" << expected[i].family;
    }
}

// The separator appears only between entries, so an empty list gives an empty string and a single
// address stands alone.
TEST(NetworkInterfaceTest, AddressesTextJoinsTheList) {
    NetworkInterfaceRecord record;
    EXPECT_EQ(record.addressesText(), "");
    record.addresses = {"10.0.0.1"};
    EXPECT_EQ(record.addressesText(), "10.0.0.1");
    record.addresses = {"10.0.0.1", "fd00::1", "10.0.0.2"};
    EXPECT_EQ(record.addressesText(), "10.0.0.1, fd00::1, 10.0.0.2");
}

// Needs no namespace, as it relies just on the loopback link being named lo. Index 0 stands for
// "no such link", and a null name must give it too.
TEST(NetworkInterfaceTest, InterfaceIndexOfLoopback) {
    EXPECT_GT(platform::interfaceIndex("lo"), 0u);
    EXPECT_EQ(platform::interfaceIndex("no-such-link"), 0u);
    EXPECT_EQ(platform::interfaceIndex(nullptr), 0u);
}

}  // namespace
