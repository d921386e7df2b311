// The broker's receipt of a QoS 2 publish (PUBREC), read from
// libmosquitto's log: the library has no callback for it, only the debug
// line "Client <id> received PUBREC (Mid: <mid>)". Called on the network
// thread, from libmosquitto's log callback; pure.
#pragma once

// The mid of a receipt line, or 0 when `line` is not one (any other line,
// a malformed number, a mid outside 1..65535). Cheap for other lines: one
// pass over the line's end.
int receiptMidOfLog(const char* line);
