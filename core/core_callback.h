// CoreCallback: the callback handed to every plugin in its LoadRequest.
//
// Posts `message` (a BusMessage) on the bus of the process's one Core and
// fills `response` (a PostResult). Any thread. Nothing thrown inside
// crosses it; once the core is gone it answers 2 (a plugin's own thread may
// outlive the core when its library stays mapped after a call that never
// returned). The Core sets itself as the one core while it lives; nothing
// outside core/ sees which core that is.
#pragma once

#include <cstdint>

extern "C" int32_t CoreCallback(void* message, void* response);
