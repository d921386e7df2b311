// Memory throttling: the decision over sample sequences with what it posts,
// and the bus's gate while throttling is in force.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "support/supervision_fakes.h"
#include "supervision/memory_throttling.h"
#include "supervision/notices.h"

namespace {

// The two notice texts as describeCoreMessage renders them: the first is posted when throttling
// turns on, the second when it is released.
const std::string low = "text: available system memory is low, throttling video";
const std::string ok = "text: available system memory ok, not throttling video";

// The expected memory state document. Time carries the throttling start as an int32_t, so the
// 32-bit case below compares -2000000000 directly.
std::string state(int throttling, int32_t time)
{
    return "doc 4: <?xml ?><Tessra><Memory ID=\"-2147483648\" Throttling=\""
        + std::to_string(throttling) + "\" Time=\"" + std::to_string(time) + "\" /></Tessra>";
}

// Marks a Sample with no steady reading of its own; the loop then passes the wall reading as the
// steady one. A real steady reading of -1 therefore cannot be scripted.
constexpr int64_t asWall = -1;

// One call to update and what must hold right after it.
struct Sample {
    bool over;
    int64_t now;
    std::vector<std::string> posts;  // what this sample posts, in order
    bool flag;                       // the bus's flag afterwards
    // The decision's throttling start after this sample. It moves to the newest over-limit sample
    // and reads 0 once released.
    int64_t throttleSince;
    int64_t steady = asWall;         // the steady clock, by default the wall's reading
};

struct Case {
    const char* name;
    std::vector<Sample> samples;
};

}  // namespace

// Release is timed on the steady clock. In the first case the last over-limit sample is at t+10:
// t+69 is only 59 s later and posts nothing, while t+70 reaches 60 s and posts ok and the state
// with Time t+10.
TEST(MemoryThrottling, SampleSequencesAndWhatTheyPost)
{
    const int32_t t = 1700000000;
    const std::vector<Case> cases = {
        {"on at t, released 60 s after the last over-limit sample",
         {{true, t, {low, state(1, t)}, true, t},
          {true, t + 10, {}, true, t + 10},
          {false, t + 30, {}, false, t + 10},
          {false, t + 69, {}, false, t + 10},
          {false, t + 70, {ok, state(0, t + 10)}, false, 0},
          {false, t + 71, {}, false, 0}}},
        {"an over-limit sample during the release wait is not told again",
         {{true, t, {low, state(1, t)}, true, t},
          {false, t + 20, {}, false, t},
          {true, t + 40, {}, true, t + 40},
          {false, t + 60, {}, false, t + 40},
          {false, t + 99, {}, false, t + 40},
          {false, t + 100, {ok, state(0, t + 40)}, false, 0}}},
        {"setting the wall clock while throttled neither hastens nor delays the release",
         {{true, t, {low, state(1, t)}, true, t},
          {false, t + 3600, {}, false, t, t + 10},
          {false, t - 3600, {}, false, t, t + 59},
          {false, t - 3599, {ok, state(0, t)}, false, 0, t + 60}}},
        {"under the limit in Normal: nothing",
         {{false, t, {}, false, 0}, {false, t + 100, {}, false, 0}}},
        {"on again after a release",
         {{true, t, {low, state(1, t)}, true, t},
          {false, t + 60, {ok, state(0, t)}, false, 0},
          {true, t + 61, {low, state(1, t + 61)}, true, t + 61}}},
        {"a jump across the whole 32-bit range releases (no overflow)",
         {{true, -2000000000, {low, state(1, -2000000000)}, true, -2000000000},
          {false, 2000000000, {ok, state(0, -2000000000)}, false, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bus bus;
        // Set before construction, so that the check below shows the constructor clearing the
        // flag.
        bus.setThrottling(true);  // a new throttling starts off
        RecordingPoster poster;
        Notices notices(poster);
        MemoryThrottling throttling(bus, notices);
        EXPECT_FALSE(bus.isThrottling());
        for (size_t i = 0; i < c.samples.size(); ++i) {
            const Sample& s = c.samples[i];
            SCOPED_TRACE("sample " + std::to_string(i + 1));
            // Cleared for each sample, so each sample's posts are compared on their own.
            poster.clear();
            // The reading is {wall, steady}. In the wall-clock case the steady values t+10, t+59
            // and t+60 drive the release while the wall goes backwards.
            throttling.update(s.over, {s.now, s.steady == asWall ? s.now : s.steady});
            std::vector<std::string> posts;
            for (const PostedMessage& p : poster.all())
                posts.push_back(describeCoreMessage(p.message, p.text));
            EXPECT_EQ(s.posts, posts);
            EXPECT_EQ(s.flag, bus.isThrottling());
            EXPECT_EQ(s.throttleSince, throttling.decision().throttleSince());
        }
    }
}

// While throttling is in force the bus refuses gated video frames with 5
// (a key frame too); once it ends, the next key frame opens the stream.
TEST(MemoryThrottling, GateRefusesGatedFramesWhileThrottling)
{
    Bus bus;
    bus.open();
    RecordingPoster poster;
    Notices notices(poster);
    MemoryThrottling throttling(bus, notices);

    // Posts one gated video frame and returns the result the bus wrote. The result is preset to
    // 12345 so that a value left unwritten shows up in the comparison.
    auto frame = [&](bool key) {
        uint8_t payload[16] = {};
        BusMessage m;
        std::memset(&m, 0, sizeof m);
        m.header = {sizeof(BusMessage), 1};
        m.source = 0xCA01;
        m.flags = 0x01;
        m.type = ORV_VIDEO_TYPE_BIT | 0x10;
        m.data = payload;
        m.dataSize = sizeof payload;
        m.details[ORV_KEYFRAME_INDEX] = key ? 1 : 0;
        PostResult r;
        std::memset(&r, 0, sizeof r);
        r.header = {sizeof(PostResult), 1};
        r.result = 12345;
        bus.post(&m, &r);
        return r.result;
    };
    const int64_t t = 1000;
    EXPECT_EQ(PostAccepted, frame(true));
    EXPECT_EQ(PostAccepted, frame(false));
    throttling.update(true, {t, t});
    // The first refusal closes the stream. The next non-key frame then gets PostNoStream instead
    // of PostThrottled.
    EXPECT_EQ(PostThrottled, frame(false));
    EXPECT_EQ(PostNoStream, frame(false));
    // While throttling, even a key frame is refused and does not reopen the stream.
    EXPECT_EQ(PostThrottled, frame(true));
    EXPECT_EQ(PostNoStream, frame(false));
    throttling.update(true, {t + 1, t + 1});
    EXPECT_EQ(PostThrottled, frame(true));
    // The flag follows the sample at once, before the plugins hear of it.
    throttling.update(false, {t + 2, t + 2});
    // After release the stream stays closed until a key frame reaches the bus. Frames after that
    // key frame are accepted.
    EXPECT_EQ(PostNoStream, frame(false));
    EXPECT_EQ(PostAccepted, frame(true));
    EXPECT_EQ(PostAccepted, frame(false));
    bus.close();
}
