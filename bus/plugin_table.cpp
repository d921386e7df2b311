/*
 * Reorders the records for stop, with the lock held exclusively.
 */
#include "bus/plugin_table.h"

#include <algorithm>

void PluginTable::sortForClosing()
{
    pt::exclusive_lock guard(lock);
    std::sort(table.begin(), table.end(), closeOrder);
}
