// The queue between the reader of standard output and error and the
// thread that logs their lines: bounded, it drops and counts rather than
// make the reader wait, and the count comes out with the next take.
#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <thread>

#include "app/output_lines.h"

TEST(AppOutputLines, DropsWhenFullAndTellsHowMany)
{
    // Room for four short lines (each counts 64 bytes).
    OutputLines lines(4 * 64);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(i < 4, lines.push(i % 2 == 0 ? LOG_INFO : LOG_ERR, "line " + std::to_string(i)));

    OutputLines::Line line;
    unsigned long dropped = 99;
    ASSERT_TRUE(lines.take(&line, &dropped));
    EXPECT_EQ(6u, dropped);
    EXPECT_EQ("line 0", line.text);
    EXPECT_EQ(LOG_INFO, line.priority);
    ASSERT_TRUE(lines.take(&line, &dropped));
    EXPECT_EQ(0u, dropped);
    EXPECT_EQ("line 1", line.text);
    EXPECT_EQ(LOG_ERR, line.priority);

    // Room again: a line fits; the drop that follows is told with the next
    // line taken.
    EXPECT_TRUE(lines.push(LOG_INFO, "line 10"));
    EXPECT_FALSE(lines.push(LOG_INFO, std::string(200, 'x')));
    for (const char* expected : {"line 2", "line 3", "line 10"}) {
        ASSERT_TRUE(lines.take(&line, &dropped));
        EXPECT_EQ(expected, line.text);
        EXPECT_EQ(expected == std::string("line 2") ? 1u : 0u, dropped) << expected;
    }
    // A drop with nothing queued is told on its own.
    EXPECT_FALSE(lines.push(LOG_INFO, std::string(300, 'x')));
    ASSERT_TRUE(lines.take(&line, &dropped));
    EXPECT_EQ(1u, dropped);
    EXPECT_EQ(-1, line.priority);

    // Closed: what is queued still comes, then the end.
    EXPECT_TRUE(lines.push(LOG_ERR, ""));
    lines.close();
    ASSERT_TRUE(lines.take(&line, &dropped));
    EXPECT_EQ("", line.text);
    EXPECT_EQ(LOG_ERR, line.priority);
    EXPECT_FALSE(lines.take(&line, &dropped));
}

TEST(AppOutputLines, TakeWaitsForALineOrTheClose)
{
    OutputLines lines(1024);
    std::thread writer([&] {
        lines.push(LOG_INFO, "late");
        lines.close();
    });
    OutputLines::Line line;
    unsigned long dropped = 0;
    ASSERT_TRUE(lines.take(&line, &dropped));
    EXPECT_EQ("late", line.text);
    EXPECT_FALSE(lines.take(&line, &dropped));
    writer.join();
}
