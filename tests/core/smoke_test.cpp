/*
 * Starts a core over one plugin, stops it, and checks that the plugin saw Load, Open, Close and
 * Unload in that order.
 */
#include <gtest/gtest.h>

#include "core/core.h"
#include "support/plugin_world.h"

TEST(CoreSmoke, LoadsOpensClosesUnloads)
{
    PluginWorld world;
    world.add("a.so", 5);
    Core core(world.exePath());
    ASSERT_TRUE(core.start());
    core.stop();
    EXPECT_EQ((std::vector<std::string>{"Load", "Open", "Close", "Unload"}), world.entriesOf("a.so"));
}
