/*
 * Tests pt::sharedstring's block sizing and reference counting, and how pt::exception holds its
 * message. Copies and assignments share one block and raise its count, releases lower it, and the
 * last release frees the block. Empty text, whether default, empty or null, uses one static block
 * that releases never free. The tests see sharing through refcount() and through equal c_str()
 * pointers.
 */
#include "pt/shared_string.h"

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pt/exception.h"

namespace {

using ::testing::ExitedWithCode;

TEST(SharedStringTest, BlockSizeTable)
{
    struct row {
        int length;
        int block;
    };
    // Header (8) + characters + terminator, rounded up.
    const row table[] = {
        {1, 16},       {7, 16},       // up to 16 bytes
        {8, 32},       {23, 32},      // 17..32
        {24, 64},      {55, 64},      // 33..2048: multiples of 64
        {56, 128},     {100, 128},
        {2039, 2048},                 // exactly 2048
        {2040, 4096},  {3000, 4096},  // beyond: multiples of 4096
        {4087, 4096},  {4088, 8192},
    };
    // Length 8 needs 8 + 8 + 1 = 17 bytes and gets 32, while length 2040 needs 2049, one past
    // 2048, and gets 4096.
    for (const row& r : table)
        EXPECT_EQ(pt::sharedstring::blocksize(r.length), r.block) << "length " << r.length;
}

TEST(SharedStringTest, BufferLengthBelowOneIsFatal)
{
    // Exit status 21 is the lowest byte of code 0xC0015.
    EXPECT_EXIT(pt::sharedstring::blocksize(0), ExitedWithCode(21),
                "\nInternal \\[c0015\\]: String overflow\n");
    EXPECT_EXIT(pt::sharedstring::blocksize(-1), ExitedWithCode(21),
                "String overflow");
    // A block that would not fit a 32-bit size is refused the same way.
    EXPECT_EXIT(pt::sharedstring::blocksize(INT_MAX), ExitedWithCode(21),
                "String overflow");
}

TEST(SharedStringTest, HoldsTextAndLength)
{
    const std::string text(3000, 'x');
    pt::sharedstring s(text.c_str());
    // 3000 characters fall in the 4096-byte range of the table above, beyond the 2048 cut.
    EXPECT_EQ(s.length(), 3000);
    EXPECT_EQ(std::string(s.c_str()), text);
    EXPECT_EQ(s.refcount(), 1);
}

TEST(SharedStringTest, CopiesShareOneBlockAndLastReleaseFrees)
{
    // It is held on the heap so it can be released in the middle of the test while b still holds
    // the block.
    pt::sharedstring* a = new pt::sharedstring("hello");
    pt::sharedstring b(*a);
    EXPECT_EQ(a->c_str(), b.c_str());
    EXPECT_EQ(b.refcount(), 2);
    {
        pt::sharedstring c("other");
        // Assignment releases the block of "other" and takes a share of b's, which raises the
        // count to 3.
        c = b;
        EXPECT_EQ(c.c_str(), b.c_str());
        EXPECT_EQ(b.refcount(), 3);
        c = c;  // self-assignment keeps the block alive
        EXPECT_EQ(b.refcount(), 3);
        EXPECT_STREQ(c.c_str(), "hello");
    }
    EXPECT_EQ(b.refcount(), 2);
    delete a;
    EXPECT_EQ(b.refcount(), 1);
    EXPECT_STREQ(b.c_str(), "hello");  // the sanitizer sees any use after free
    EXPECT_EQ(b.length(), 5);
}

TEST(SharedStringTest, EmptyTextIsOneStaticBlock)
{
    pt::sharedstring d;
    pt::sharedstring e("");
    pt::sharedstring n(nullptr);
    EXPECT_EQ(d.c_str(), e.c_str());
    EXPECT_EQ(d.c_str(), n.c_str());
    EXPECT_EQ(d.length(), 0);
    EXPECT_STREQ(d.c_str(), "");
    {
        pt::sharedstring copy(e);
        pt::sharedstring assigned("x");
        assigned = copy;
        EXPECT_EQ(assigned.c_str(), d.c_str());
        EXPECT_EQ(assigned.length(), 0);
    }  // releasing empty copies never frees the static block
    EXPECT_STREQ(e.c_str(), "");
}

TEST(SharedStringTest, CopiesReleasedOnManyThreads)
{
    const pt::sharedstring shared("shared text");
    std::vector<std::thread> workers;
    // Four threads each make 2000 copies and 2000 assignments of the same block at once, and the
    // count must still end at 1.
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&shared] {
            for (int i = 0; i < 2000; ++i) {
                pt::sharedstring copy(shared);
                pt::sharedstring other;
                other = copy;
            }
        });
    }
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(shared.refcount(), 1);
}

TEST(ExceptionTest, CarriesMessageAndDeletesThroughRoot)
{
    pt::exception* e = new pt::exception("boom");
    const pt::sharedstring m = e->getmessage();
    EXPECT_STREQ(m.c_str(), "boom");
    // getmessage() shares the exception's block rather than copying the text, so the count is 2.
    EXPECT_EQ(m.refcount(), 2);
    pt::unknown* root = e;
    // Deleting through pt::unknown must still release the message, which drops the count back to
    // 1.
    delete root;
    EXPECT_EQ(m.refcount(), 1);
    EXPECT_STREQ(m.c_str(), "boom");

    const pt::sharedstring text("from string");
    pt::exception f(text);
    // Constructing from a sharedstring shares its block, so both give the same pointer.
    EXPECT_EQ(f.getmessage().c_str(), text.c_str());
}

}  // namespace
