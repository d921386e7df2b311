// Lines of the bridge for the operator, prefixed "mqtt-bridge: ". A plugin
// has no logging interface of the core's: say() writes what the bridge
// does to standard output, like the example plugins; complain() writes
// faults (bad configuration, an unreachable broker) to standard error.
// Any thread; each line is written whole.
#pragma once

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
