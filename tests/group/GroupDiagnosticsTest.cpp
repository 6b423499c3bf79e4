// The diagnosis aids of groups: capture files read back by tshark, with
// their size limit, and the transport impairment table shared with an
// outside tool (a python3 writer here).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "group/PCapper.h"
#include "group/TransportImpairment.h"
#include "support/PcapFile.h"
#include "support/ScopedTempDir.h"

namespace {

TEST(PCapper, RecordsReadBackAsUdpDatagramsAndRestartAtTheLimit) {
    if (!std::filesystem::exists("/usr/bin/tshark")) {
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it)";
    }
    const testsupport::ScopedTempDir folder;
    const std::string file = folder.file("tx.pcap");
    PCapper capper;
    ASSERT_TRUE(capper.open(file, true, 0));
    const std::vector<std::uint8_t> hundred(100, 0x42);
    capper.write(hundred.data(), hundred.size());
    capper.write(hundred.data(), 2);
    capper.write(nullptr, 5);
    EXPECT_EQ(capper.written(), 158u + 60u);
    const auto lines = testsupport::commandLines(
        "tshark -r " + file +
        " -T fields -E separator=, -e frame.len -e ip.len -e ip.ttl -e udp.srcport -e udp.dstport -e udp.length"
        " -e data.len 2>/dev/null");
    EXPECT_EQ(lines, (std::vector<std::string>{"142,128,63,998,999,108,100", "44,30,63,998,999,10,2"}));

    // A limit of 1 MB: the record that would pass it starts the file again.
    PCapper limited;
    const std::string bounded = folder.file("bounded.pcap");
    ASSERT_TRUE(limited.open(bounded, true, 1));
    const std::vector<std::uint8_t> kilobyte(1000 - PCapper::kRecordPrefixLength, 1);
    for (int i = 0; i < 1000; ++i) {
        limited.write(kilobyte.data(), kilobyte.size());
    }
    limited.write(kilobyte.data(), kilobyte.size());
    EXPECT_EQ(limited.written(), 1000u);
    limited.close();
    EXPECT_EQ(std::filesystem::file_size(bounded), PCapper::kFileHeaderLength + 1000u);
    EXPECT_EQ(testsupport::commandLines("tshark -r " + bounded + " 2>/dev/null | wc -l"),
              std::vector<std::string>{"1"});
}

TEST(TransportImpairment, TheSharedTableRaisesTheConfiguredValues) {
    const testsupport::ScopedTempDir folder;
    const std::string table = folder.file("impair");
    // A foreign file is reset to an empty table on first use.
    std::ofstream(table) << "not a table";
    ASSERT_EQ(::setenv("VKL_IMPAIR_PATH", table.c_str(), 1), 0);
    EXPECT_EQ(TransportImpairment::tablePath(), table);
    TransportImpairment impairment("group:alpha");
    EXPECT_EQ(impairment.effectiveLoss(7, false), 7);
    EXPECT_EQ(impairment.effectiveLoss(-3, true), 0);
    EXPECT_EQ(std::filesystem::file_size(table), TransportImpairment::kTableSize);

    // An outside tool fills two entries: every group loses all it receives;
    // group alpha's receive jitter is 50 ms.
    const std::string writer = folder.file("writer.py");
    std::ofstream(writer) << R"(
import struct, sys
with open(sys.argv[1], "r+b") as f:
    head = f.read(16)
    assert head[:4] == b"MIKV", head
    assert struct.unpack("<III", head[4:16]) == (1, 64, 0)
    def entry(index, name, rx_loss, tx_loss, rx_jitter, tx_jitter):
        f.seek(16 + index * 80)
        f.write(name.encode().ljust(48, b"\0") + struct.pack("<6i", rx_loss, tx_loss, rx_jitter, tx_jitter, 0, 0))
    entry(3, "*", 100, 0, 0, 0)
    entry(9, "group:alpha", 0, 0, 50, 0)
print("ok")
)";
    EXPECT_EQ(testsupport::commandLines("/usr/bin/python3 " + writer + " " + table), std::vector<std::string>{"ok"});
    EXPECT_EQ(impairment.effectiveLoss(0, false), 100);
    EXPECT_EQ(impairment.effectiveLoss(0, true), 0);
    EXPECT_EQ(impairment.effectiveJitter(200, false), 200);
    EXPECT_EQ(impairment.effectiveJitter(10, false), 50);
    EXPECT_EQ(TransportImpairment("group:beta").effectiveJitter(0, false), 0);
    ::unsetenv("VKL_IMPAIR_PATH");
}

}  // namespace
