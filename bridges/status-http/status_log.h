// Lines of the status plugin for the operator, prefixed "status-http: ".
// say() writes to standard output what the plugin does (its address),
// complain() to standard error what keeps it from working. Any thread.
#pragma once

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
