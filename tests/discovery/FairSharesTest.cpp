// The fair sharing of a discovery table among its holders: room nobody else
// needs is used, and at a full table a newcomer takes the place of the
// oldest entry of the holder with the most, without two holders taking
// entries from each other in turn, however many holders there are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/FairShares.h"

namespace {

using Discovery::FairShares;

// Files `key` of `holder` as the manager does: the victim (if any) goes
// first. The key that gave way; "" when there was room; "-" when refused.
std::string file(FairShares& shares, const std::string& key, const std::string& holder) {
    if (shares.size() < shares.capacity()) {
        shares.add(key, holder);
        return "";
    }
    const std::string* victim = shares.victimFor(holder);
    if (victim == nullptr) {
        return "-";
    }
    const std::string gone = *victim;
    shares.erase(gone);
    shares.add(key, holder);
    return gone;
}

struct Step {
    const char* holder;
    const char* key;
    const char* gaveWay;  // "" room, "-" refused, else the key that gave way
};

TEST(FairSharesTest, ANewcomerTakesTheOldestEntryOfTheHolderWithTheMost) {
    struct Case {
        const char* what;
        std::size_t capacity;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"one holder fills the table, a newcomer takes its oldest until their shares are even",
         4,
         {{"A", "a0", ""},
          {"A", "a1", ""},
          {"A", "a2", ""},
          {"A", "a3", ""},
          {"A", "a4", "-"},
          {"B", "b0", "a0"},
          {"B", "b1", "a1"},
          {"B", "b2", "-"},
          {"A", "a0", "-"}}},
        {"of holders with as many, the one with the oldest entry gives way",
         6,
         {{"A", "a0", ""},
          {"B", "b0", ""},
          {"A", "a1", ""},
          {"B", "b1", ""},
          {"A", "a2", ""},
          {"B", "b2", ""},
          {"C", "c0", "a0"},
          {"C", "c1", "b0"},
          {"C", "c2", "-"},
          {"A", "a3", "-"}}},
        {"holders one apart do not take entries from each other in turn",
         4,
         {{"A", "a0", ""},
          {"A", "a1", ""},
          {"A", "a2", ""},
          {"B", "b0", ""},
          {"B", "b1", "a0"},
          {"A", "a0", "-"},
          {"B", "b2", "-"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FairShares shares(c.capacity);
        for (const Step& step : c.steps) {
            EXPECT_EQ(file(shares, step.key, step.holder), step.gaveWay) << step.holder << " " << step.key;
            EXPECT_LE(shares.size(), c.capacity);
        }
    }
}

// A device's whole document fits when nobody else needs the room.
TEST(FairSharesTest, AHolderAloneUsesTheWholeTable) {
    FairShares shares(1024);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(file(shares, "tg-" + std::to_string(i), "device"), "");
    }
    EXPECT_EQ(shares.heldBy("device"), 300u);
    for (int i = 300; i < 1024; ++i) {
        ASSERT_EQ(file(shares, "tg-" + std::to_string(i), "device"), "");
    }
    EXPECT_EQ(file(shares, "tg-1024", "device"), "-");
    EXPECT_EQ(shares.heldBy("device"), 1024u);
    shares.erase("tg-5");
    EXPECT_EQ(shares.heldBy("device"), 1023u);
    EXPECT_EQ(shares.holderOf("tg-5"), nullptr);
    EXPECT_EQ(*shares.holderOf("tg-6"), "device");
}

// Hundreds of holders, each announcing more than its share, again and
// again: the table stays full and their shares settle, and a newcomer is
// still taken in the place of an entry of a holder with the most.
TEST(FairSharesTest, HundredsOfHoldersSettleAndANewcomerIsStillTaken) {
    for (const std::size_t holders : {std::size_t{16}, std::size_t{256}, std::size_t{1000}}) {
        SCOPED_TRACE(holders);
        FairShares shares(1024);
        const std::size_t each = 1024 / holders + 4;
        std::size_t gaveWayInLastRound = 0;
        for (int round = 0; round < 3; ++round) {
            gaveWayInLastRound = 0;
            for (std::size_t i = 0; i < each; ++i) {
                for (std::size_t h = 0; h < holders; ++h) {
                    const std::string outcome =
                        file(shares, std::to_string(h).append("/").append(std::to_string(i)), std::string("h").append(std::to_string(h)));
                    gaveWayInLastRound += outcome != "" && outcome != "-";
                }
            }
        }
        EXPECT_EQ(shares.size(), 1024u);
        EXPECT_EQ(gaveWayInLastRound, 0u) << "settled shares take nothing from each other";
        EXPECT_LE(shares.mostHeld(), 1024 / holders + 1);
        const std::string gone = file(shares, "legit", "newcomer");
        ASSERT_NE(gone, "-");
        ASSERT_NE(gone, "");
        EXPECT_EQ(*shares.holderOf("legit"), "newcomer");
        EXPECT_EQ(shares.holders(), holders + 1);
    }
}

}  // namespace
