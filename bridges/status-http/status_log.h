// Lines of the status plugin for the operator, prefixed "status-http: ".
// statusSay() writes to standard output what the plugin does (its address),
// statusComplain() to standard error what keeps it from working. Any thread.
#pragma once

void statusSay(const char* format, ...) __attribute__((format(printf, 1, 2)));
void statusComplain(const char* format, ...) __attribute__((format(printf, 1, 2)));
