// The video gate's flat table against an ordered map as the model: random
// opens, counts and closes over source sets small enough to collide often
// and large enough to make it grow many times, with sources that are
// consecutive (cameras numbered in a row) or scattered.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "bus/stream_table.h"

TEST(StreamTable, FollowsAnOrderedMapThroughOpensCountsAndCloses)
{
    struct Case {
        const char* name;
        uint32_t firstSource;
        uint32_t spread;   // sources are firstSource + k * step, k < spread
        uint32_t step;
        int operations;
    };
    const Case cases[] = {
        {"a few sources, collisions and deletions in one run", 1, 12, 1, 20000},
        {"thousands of consecutive camera IDs", 0x00010000, 5000, 1, 200000},
        {"scattered IDs up to the top of the range", 0x80000001, 3000, 0x00012345, 200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(12345);
        StreamTable table;
        std::map<uint32_t, uint32_t> model;
        for (int i = 0; i < c.operations; ++i) {
            const uint32_t source = c.firstSource + (random() % c.spread) * c.step;
            ASSERT_NE(0u, source);
            switch (random() % 4) {
            case 0:
                table.open(source) += 0;
                model[source] = 0;
                break;
            case 1:
                table.close(source);
                model.erase(source);
                break;
            default: {
                uint32_t* counter = table.find(source);
                const auto expected = model.find(source);
                ASSERT_EQ(expected != model.end(), counter != nullptr) << "source " << source;
                if (counter != nullptr) {
                    ++*counter;
                    ++expected->second;
                }
            }
            }
            ASSERT_EQ(model.size(), table.size());
        }
        for (const auto& [source, count] : model) {
            const uint32_t* counter = table.find(source);
            ASSERT_NE(nullptr, counter) << "source " << source;
            EXPECT_EQ(count, *counter) << "source " << source;
        }
        // Emptied in another order than filled, every source can still be found
        // until its own close.
        for (auto it = model.rbegin(); it != model.rend(); ++it) {
            ASSERT_NE(nullptr, table.find(it->first));
            table.close(it->first);
            ASSERT_EQ(nullptr, table.find(it->first));
        }
        EXPECT_EQ(0u, table.size());
    }
}
