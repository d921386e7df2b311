// The cancelled request IDs are bounded: the oldest cancel is forgotten
// first, and an ID cancelled again or uncancelled counts by its latest
// state.
#include <gtest/gtest.h>

#include <vector>

#include "bus/cancelled_requests.h"

TEST(BusCancelledRequests, KeepsTheMostRecentlyCancelled)
{
    struct Step {
        const char* name;
        char op;  // 'c' cancel, 'u' uncancel
        uint32_t id;
        std::vector<uint32_t> in, out;  // what is cancelled afterwards, and not
    };
    const std::vector<Step> steps = {
        {"first three fit", 'c', 1, {1}, {}},
        {"", 'c', 2, {1, 2}, {}},
        {"", 'c', 3, {1, 2, 3}, {}},
        {"the fourth forgets the oldest", 'c', 4, {2, 3, 4}, {1}},
        {"cancelling 2 again makes it the newest", 'c', 2, {2, 3, 4}, {1}},
        {"so 3 goes next, not 2", 'c', 5, {2, 4, 5}, {1, 3}},
        {"uncancel frees a place", 'u', 4, {2, 5}, {4}},
        {"", 'c', 6, {2, 5, 6}, {4}},
        {"the oldest live cancel goes; uncancelled 4 is skipped", 'c', 7, {5, 6, 7}, {2}},
    };
    CancelledRequests cancelled(3);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.op == 'c')
            cancelled.insert(step.id);
        else
            cancelled.erase(step.id);
        for (uint32_t id : step.in)
            EXPECT_TRUE(cancelled.contains(id)) << id;
        for (uint32_t id : step.out)
            EXPECT_FALSE(cancelled.contains(id)) << id;
        EXPECT_LE(cancelled.size(), 3u);
    }
}

// Ten times the capacity of cancel-and-uncancel cycles and of fresh cancels
// leave the set at its capacity.
TEST(BusCancelledRequests, StaysBoundedUnderChurn)
{
    CancelledRequests cancelled(100);
    for (uint32_t id = 1; id <= 1000; ++id) {
        cancelled.insert(id);
        cancelled.erase(id);
        cancelled.insert(id + 100000);
    }
    EXPECT_EQ(100u, cancelled.size());
    EXPECT_TRUE(cancelled.contains(101000));
    EXPECT_FALSE(cancelled.contains(100900));
}
