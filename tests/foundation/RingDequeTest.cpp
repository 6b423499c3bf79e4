/*
 * Checks RingDeque by random work against a std::deque and by giving up its storage. The first
 * test applies each random step to both containers, compares what is taken out and the size as it
 * goes, and compares the whole order once at the end through contents(). The second empties a
 * grown ring, releases its array and pushes again, so a ring without storage has to allocate
 * afresh.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "foundation/RingDeque.h"

namespace {

// Reads by position from the front, so the result shows the logical order wherever the first
// element lies in the array.
std::vector<std::string> contents(RingDeque<std::string>& ring) {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < ring.size(); ++k) {
        out.push_back(ring.at(k));
    }
    return out;
}

// Random pushes at both ends, pops and extractions, checked against
// std::deque; strings longer than the small-string buffer catch lost moves.
TEST(RingDequeTest, BehavesLikeADequeAcrossWrapAndGrowth) {
    std::mt19937 random(12345);
    RingDeque<std::string> ring;
    std::deque<std::string> model;
    for (int step = 0; step < 20000; ++step) {
        const std::string value = "value-with-a-long-enough-text-" + std::to_string(step);
        // Five outcomes of eight push, two pop and one extracts. Extraction takes about a tenth of
        // n elements, so the size settles where 3/8 gained per step equals n/80 lost, near 30.
        switch (random() % 8) {
            case 0:
            case 1:
            case 2:
                ring.pushBack(std::string(value));
                model.push_back(value);
                break;
            case 3:
            case 4:
                ring.pushFront(std::string(value));
                model.push_front(value);
                break;
            case 5:
            case 6:
                if (!model.empty()) {
                    ASSERT_EQ(std::move(ring.front()), model.front());
                    ring.popFront();
                    model.pop_front();
                }
                break;
            default: {
                const char digit = static_cast<char>('0' + random() % 10);
                std::vector<std::string> taken;
                // Values end in the last digit of their step number. Both the taken and the kept
                // strings must stay in front-to-back order.
                ring.extractIf([digit](const std::string& s) { return s.back() == digit; },
                               [&taken](std::string&& s) { taken.push_back(std::move(s)); });
                std::vector<std::string> expectedTaken;
                std::deque<std::string> kept;
                for (const std::string& s : model) {
                    if (s.back() == digit) {
                        expectedTaken.push_back(s);
                    } else {
                        kept.push_back(s);
                    }
                }
                model.swap(kept);
                ASSERT_EQ(taken, expectedTaken);
                break;
            }
        }
        ASSERT_EQ(ring.size(), model.size());
    }
    EXPECT_EQ(contents(ring), std::vector<std::string>(model.begin(), model.end()));
}

TEST(RingDequeTest, ReleasedStorageStartsOver) {
    RingDeque<std::string> ring;
    for (int k = 0; k < 100; ++k) {
        ring.pushBack("x");
    }
    EXPECT_EQ(ring.capacity(), 128u);
    while (!ring.empty()) {
        ring.popFront();
    }
    // Popping everything keeps the array: there is still one to hand over here.
    EXPECT_NE(ring.releaseStorage(), nullptr);
    EXPECT_EQ(ring.capacity(), 0u);
    ring.pushFront("a");
    ring.pushBack("b");
    EXPECT_EQ(contents(ring), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
