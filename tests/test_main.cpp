// Test entry: the framework is initialised once per test process, as the
// application does, so that logging and the main-thread identity are real.
#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    wxInitializer framework;
    if (!framework.IsOk())
        return 2;
    return RUN_ALL_TESTS();
}
