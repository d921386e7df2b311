/* The link between the fixture plugins and the test program that loads
 * them. A fixture forwards every entry-point call to the test program's
 * exported orvFixtureHost, named by its own file name, so that each test
 * decides in C++ what the plugin does and records what it saw. Loaded by a
 * program without that symbol (the real orvserver), a fixture falls back to
 * a default behaviour and prints one line per call. */
#ifndef ORV_FIXTURE_HOST_H
#define ORV_FIXTURE_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORV_FIXTURE_HOST_SYMBOL "orvFixtureHost"

/* entry: "Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL" */
typedef int32_t (*FixtureHostFn)(const char* fileName, const char* entry,
                                 void* request, void* response);

#ifdef __cplusplus
}
#endif

#endif
