/*
 * Checks that pt::fatalerror reports through the installed hook and then exits with the code's
 * lowest byte, so 0xC0029 exits with 41 (0x29). Also checks that the safe allocation wrappers map
 * zero sizes to null and map exhausted memory to code 0xC0005. Each fatal call runs inside
 * EXPECT_EXIT, so a hook changed there dies with the child process and the parent's hook stays as
 * it was.
 */
#include "pt/fatal_error.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "pt/safe_alloc.h"

// An impossible allocation must reach our own "Not enough memory" path
// rather than the sanitizer allocators' own abort.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using ::testing::ExitedWithCode;

// Writes the code in unpadded lower-case hex with no newlines, so its output can be told apart
// from the default report's bracketed form.
void markinghook(int code, const char* msg)
{
    std::fprintf(stderr, "hook:%x:%s", static_cast<unsigned>(code), msg);
}

TEST(FatalErrorTest, DefaultReporterWritesCodeAndMessageAndExitsWithCode)
{
    // The stderr matcher compares the whole output, so the leading and trailing newlines of the
    // default report are part of the expected text.
    EXPECT_EXIT(pt::fatalerror(0xC0005, "Not enough memory"), ExitedWithCode(5),
                ::testing::Eq(std::string("\nInternal [c0005]: Not enough memory\n")));
    EXPECT_EXIT(pt::fatalerror(0xC0029, "Trigger failed"), ExitedWithCode(41),
                ::testing::Eq(std::string("\nInternal [c0029]: Trigger failed\n")));
}

TEST(FatalErrorTest, ShortCodesArePaddedToFourHexDigits)
{
    // The exit status is still the code's lowest byte: 0x2a gives 42.
    EXPECT_EXIT(pt::fatalerror(0x2a, "x"), ExitedWithCode(42),
                ::testing::Eq(std::string("\nInternal [002a]: x\n")));
}

TEST(FatalErrorTest, NullHookPrintsNothingButStillExits)
{
    EXPECT_EXIT(
        {
            pt::setfatalhook(nullptr);
            pt::fatalerror(0xC0030, "Can not waitfor() on an autofree thread");
        },
        ExitedWithCode(48), ::testing::Eq(std::string()));
}

TEST(FatalErrorTest, SetHookReturnsPreviousAndIsCalled)
{
    const pt::fatalhookproc original = pt::getfatalhook();
    ASSERT_NE(original, nullptr);
    // The original hook is restored before the death test below, so the tests that follow still
    // see the default reporter.
    EXPECT_EQ(pt::setfatalhook(&markinghook), original);
    EXPECT_EQ(pt::getfatalhook(), &markinghook);
    EXPECT_EQ(pt::setfatalhook(original), &markinghook);
    EXPECT_EQ(pt::getfatalhook(), original);

    EXPECT_EXIT(
        {
            pt::setfatalhook(&markinghook);
            pt::fatalerror(0xC0015, "String overflow");
        },
        ExitedWithCode(21), ::testing::Eq(std::string("hook:c0015:String overflow")));
}

TEST(SafeAllocTest, ZeroSizeGivesNull)
{
    EXPECT_EQ(pt::safealloc(0), nullptr);
    pt::safefree(nullptr);  // must be harmless
}

TEST(SafeAllocTest, ReallocKeepsContentsAndZeroSizeFrees)
{
    char* p = static_cast<char*>(pt::saferealloc(nullptr, 4));  // acts as safealloc
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 4);
    // Growing to 100000 bytes checks that the first 4 bytes, terminator included, carry over to
    // the new block.
    p = static_cast<char*>(pt::saferealloc(p, 100000));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    // The sanitizer leak check catches a block that is not really freed here.
    EXPECT_EQ(pt::saferealloc(p, 0), nullptr);
    EXPECT_EQ(pt::saferealloc(nullptr, 0), nullptr);

    void* q = pt::safealloc(1);
    ASSERT_NE(q, nullptr);
    pt::safefree(q);
}

TEST(SafeAllocTest, ExhaustedMemoryIsFatal)
{
    // The expected texts here are regular expressions, hence the escaped brackets.
    EXPECT_EXIT(pt::safealloc(SIZE_MAX), ExitedWithCode(5),
                "\nInternal \\[c0005\\]: Not enough memory\n");
    EXPECT_EXIT(
        {
            void* p = pt::safealloc(16);
            pt::saferealloc(p, SIZE_MAX);
        },
        ExitedWithCode(5), "\nInternal \\[c0005\\]: Not enough memory\n");
}

}  // namespace
